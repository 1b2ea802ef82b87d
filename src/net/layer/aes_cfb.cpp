#include "net/layer/aes_cfb.h"

#include <climits>
#include <stdexcept>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace brindlow::net {

Result<StreamIV> NewStreamIV() {
  StreamIV iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error::New(std::string("random source: ") + text);
  }
  return iv;
}

AesCfb::AesCfb(const StreamKey& key, const StreamIV& iv, Mode mode) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), mode == Mode::kEncrypt) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error("AES-128-CFB cipher setup failed");
  }
}

AesCfb::AesCfb(AesCfb&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

AesCfb& AesCfb::operator=(AesCfb&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

AesCfb::~AesCfb() { EVP_CIPHER_CTX_free(ctx_); }

void AesCfb::Apply(const unsigned char* in, unsigned char* out, std::size_t n) {
  // CFB is a stream mode: EVP_CipherUpdate emits exactly as many bytes as it takes.
  while (n > 0) {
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

Result<std::vector<unsigned char>> EncryptBlock(std::span<const unsigned char> message, std::string_view secret) {
  auto iv = NewStreamIV();
  if (!iv) return iv.error();
  std::vector<unsigned char> block(iv->size() + message.size());
  std::copy(iv->begin(), iv->end(), block.begin());
  AesCfb cfb(DeriveStreamKey(secret), *iv, AesCfb::Mode::kEncrypt);
  cfb.Apply(message.data(), block.data() + iv->size(), message.size());
  return block;
}

Result<std::vector<unsigned char>> DecryptBlock(std::span<const unsigned char> block, std::string_view secret) {
  StreamIV iv;
  if (block.size() < iv.size()) return Error::New("ciphertext too short");
  std::copy_n(block.begin(), iv.size(), iv.begin());
  std::vector<unsigned char> message(block.size() - iv.size());
  AesCfb cfb(DeriveStreamKey(secret), iv, AesCfb::Mode::kDecrypt);
  cfb.Apply(block.data() + iv.size(), message.data(), message.size());
  return message;
}

}  // namespace brindlow::net
