// AES-128 in CFB mode with full 128-bit feedback (NIST SP 800-38A CFB-128), as one
// continuous key stream: byte i of the output depends only on the key, the IV and
// bytes 0..i of the input, so any split of the input gives the same output.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/layer/stream_key.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace brindlow::net {

using StreamIV = std::array<unsigned char, 16>;

// 16 bytes from the system's cryptographic random source.
Result<StreamIV> NewStreamIV();

// One direction of the key stream. Move-only. On processors with AES instructions
// it runs its own CFB loop over them; elsewhere it owns an OpenSSL context.
class AesCfb {
 public:
  enum class Mode { kEncrypt, kDecrypt };
  // kOpenSsl forces OpenSSL's CFB (the two must agree byte for byte).
  enum class Engine { kFastest, kOpenSsl };
  AesCfb(const StreamKey& key, const StreamIV& iv, Mode mode, Engine engine = Engine::kFastest);
  AesCfb(AesCfb&& o) noexcept;
  AesCfb& operator=(AesCfb&& o) noexcept;
  AesCfb(const AesCfb&) = delete;
  AesCfb& operator=(const AesCfb&) = delete;
  ~AesCfb();

  // Transforms n bytes from in to out (in == out is allowed) and advances the stream.
  void Apply(const unsigned char* in, unsigned char* out, std::size_t n);
  void Apply(std::span<unsigned char> inout) { Apply(inout.data(), inout.data(), inout.size()); }

  // Where the key stream stands, to come back to after output that was not used (a
  // write that did not go out). Only on the AES-instruction path (Rewindable()).
  struct Position {
    std::array<unsigned char, 16> reg;
    unsigned used;
  };
  bool Rewindable() const { return ctx_ == nullptr; }
  Position Tell() const { return {reg_, used_}; }
  void Seek(const Position& p) {
    reg_ = p.reg;
    used_ = p.used;
  }

 private:
  void ApplyNi(const unsigned char* in, unsigned char* out, std::size_t n);

  EVP_CIPHER_CTX* ctx_ = nullptr;  // OpenSSL's CFB; null on the AES-instruction path
  Mode mode_;
  // AES-instruction path: the key schedule, and the CFB register as OpenSSL keeps it.
  // With used_ == 0 the register holds the last ciphertext block (the IV at first);
  // otherwise AES of it, of which the first used_ bytes have been replaced by
  // ciphertext as the key stream was used.
  alignas(16) std::array<unsigned char, 176> round_keys_{};
  std::array<unsigned char, 16> reg_{};
  unsigned used_ = 0;
};

// A sealed block: a fresh random IV followed by the CFB encryption of the message
// under DeriveStreamKey(secret). Used for small datagrams.
Result<std::vector<unsigned char>> EncryptBlock(std::span<const unsigned char> message, std::string_view secret);
// The inverse; fails with "ciphertext too short" below 16 bytes.
Result<std::vector<unsigned char>> DecryptBlock(std::span<const unsigned char> block, std::string_view secret);

}  // namespace brindlow::net
