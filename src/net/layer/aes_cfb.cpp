/*
 * Encrypts and decrypts byte streams with AES-128-CFB, and seals single messages behind a fresh
 * IV. The constructor picks one of two engines, and from then on a null ctx_ is what tells Apply
 * to use the AES-instruction path. That path keeps its place in the stream in reg_ and used_, so
 * calls must come in stream order, but may split the data anywhere. EncryptBlock and DecryptBlock
 * build a cipher for one message and discard it.
 */
#include "net/layer/aes_cfb.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "net/layer/aes_ni.h"

namespace brindlow::net {

Result<StreamIV> NewStreamIV() {
  StreamIV iv;
  // Only a return of 1 means the bytes were filled; otherwise the caller gets an error and no IV.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error::New(std::string("random source: ") + text);
  }
  return iv;
}

AesCfb::AesCfb(const StreamKey& key, const StreamIV& iv, Mode mode, Engine engine) : mode_(mode) {
  if (engine == Engine::kFastest && aesni::Available()) {
    aesni::ExpandKey(key.data(), round_keys_.data());
    std::copy(iv.begin(), iv.end(), reg_.begin());
    return;
  }
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr ||
      EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), mode == Mode::kEncrypt) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context is freed
    // here; freeing null does nothing.
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error("AES-128-CFB cipher setup failed");
  }
}

// The source's ctx_ becomes null so that only one object frees the context.
AesCfb::AesCfb(AesCfb&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), mode_(o.mode_), round_keys_(o.round_keys_), reg_(o.reg_), used_(o.used_) {}

AesCfb& AesCfb::operator=(AesCfb&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    mode_ = o.mode_;
    round_keys_ = o.round_keys_;
    reg_ = o.reg_;
    used_ = o.used_;
  }
  return *this;
}

AesCfb::~AesCfb() {
  EVP_CIPHER_CTX_free(ctx_);
  // OPENSSL_cleanse is used because a plain memset just before destruction could be optimised
  // away, leaving key material in memory.
  OPENSSL_cleanse(round_keys_.data(), round_keys_.size());
  OPENSSL_cleanse(reg_.data(), reg_.size());
}

void AesCfb::Apply(const unsigned char* in, unsigned char* out, std::size_t n) {
  if (ctx_ == nullptr) return ApplyNi(in, out, n);
  // CFB is a stream mode: EVP_CipherUpdate emits exactly as many bytes as it takes.
  while (n > 0) {
    // EVP_CipherUpdate takes its length as an int, so larger inputs go through in several steps;
    // the context carries the stream position between them.
    const int step = n > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(n);
    int produced = 0;
    if (EVP_CipherUpdate(ctx_, out, &produced, in, step) != 1 || produced != step) {
      throw std::runtime_error("AES-128-CFB update failed");
    }
    in += step;
    out += step;
    n -= static_cast<std::size_t>(step);
  }
}

// Works in three parts: the rest of a begun block, whole blocks, then a partial one. With used_ 5
// and n 40, 11 bytes finish the old block, one whole block takes 16, and the last 13 leave used_
// at 13.
void AesCfb::ApplyNi(const unsigned char* in, unsigned char* out, std::size_t n) {
  const bool enc = mode_ == Mode::kEncrypt;
  // Byte by byte through the rest of a block a previous call began; the register
  // takes each ciphertext byte in place of the key-stream byte it used.
  auto bytes = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // The ciphertext byte is saved before out[i] is stored, since when decrypting in place that
      // store overwrites it.
      const unsigned char c = enc ? static_cast<unsigned char>(in[i] ^ reg_[used_]) : in[i];
      out[i] = static_cast<unsigned char>(in[i] ^ reg_[used_]);
      reg_[used_] = c;
      ++used_;
    }
    in += count;
    out += count;
    n -= count;
    // A finished block takes used_ to 16, which wraps to 0: the register is then all ciphertext,
    // ready to be the next AES input.
    used_ &= 15;
  };
  if (used_ != 0) bytes(std::min<std::size_t>(n, 16 - used_));
  // A short call may end inside the block, for example used_ 5 and n 3 giving 8; the register must
  // then stay as it is.
  if (n == 0) return;
  // used_ is 0 here: the register holds the last ciphertext block.
  const std::size_t blocks = n / 16;
  if (blocks != 0) {
    if (enc) {
      aesni::EncryptBlocks(round_keys_.data(), reg_.data(), in, out, blocks);
    } else {
      aesni::DecryptBlocks(round_keys_.data(), reg_.data(), in, out, blocks);
    }
    in += blocks * 16;
    out += blocks * 16;
    n -= blocks * 16;
  }
  if (n != 0) {
    // CFB runs AES forwards in both modes, so decryption also makes its key stream with
    // EncryptOne.
    aesni::EncryptOne(round_keys_.data(), reg_.data(), reg_.data());
    bytes(n);
  }
}

Result<std::vector<unsigned char>> EncryptBlock(std::span<const unsigned char> message, std::string_view secret) {
  auto iv = NewStreamIV();
  if (!iv) return iv.error();
  // The IV travels in front, so a 100-byte message gives a 116-byte block.
  std::vector<unsigned char> block(iv->size() + message.size());
  std::copy(iv->begin(), iv->end(), block.begin());
  AesCfb cfb(DeriveStreamKey(secret), *iv, AesCfb::Mode::kEncrypt);
  cfb.Apply(message.data(), block.data() + iv->size(), message.size());
  return block;
}

Result<std::vector<unsigned char>> DecryptBlock(std::span<const unsigned char> block, std::string_view secret) {
  StreamIV iv;
  // Exactly 16 bytes is accepted and yields an empty message.
  if (block.size() < iv.size()) return Error::New("ciphertext too short");
  std::copy_n(block.begin(), iv.size(), iv.begin());
  std::vector<unsigned char> message(block.size() - iv.size());
  AesCfb cfb(DeriveStreamKey(secret), iv, AesCfb::Mode::kDecrypt);
  cfb.Apply(block.data() + iv.size(), message.data(), message.size());
  return message;
}

}  // namespace brindlow::net
