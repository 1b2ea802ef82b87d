#include "net/layer/aes_ni.h"

#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRINDLOW_AESNI 1
#endif

namespace brindlow::net::aesni {

#if BRINDLOW_AESNI

#define BRINDLOW_AES_TARGET __attribute__((target("aes,sse2")))

namespace {

// One step of the AES-128 key schedule (FIPS-197 5.2): the previous round key
// folded over itself, XORed with SubWord(RotWord(last word)) ^ rcon.
template <int kRcon>
BRINDLOW_AES_TARGET inline __m128i ExpandStep(__m128i prev) {
  const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev, kRcon), 0xff);
  __m128i k = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, t);
}

struct Schedule {
  __m128i k[11];
};

BRINDLOW_AES_TARGET inline Schedule Load(const unsigned char* rk) {
  Schedule s;
  for (int i = 0; i < 11; ++i) s.k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
  return s;
}

BRINDLOW_AES_TARGET inline __m128i Encrypt(const Schedule& s, __m128i x) {
  x = _mm_xor_si128(x, s.k[0]);
  for (int i = 1; i < 10; ++i) x = _mm_aesenc_si128(x, s.k[i]);
  return _mm_aesenclast_si128(x, s.k[10]);
}

}  // namespace

bool Available() {
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return has;
}

BRINDLOW_AES_TARGET void ExpandKey(const unsigned char key[16], unsigned char round_keys[kRoundKeyBytes]) {
  __m128i k[11];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = ExpandStep<0x01>(k[0]);
  k[2] = ExpandStep<0x02>(k[1]);
  k[3] = ExpandStep<0x04>(k[2]);
  k[4] = ExpandStep<0x08>(k[3]);
  k[5] = ExpandStep<0x10>(k[4]);
  k[6] = ExpandStep<0x20>(k[5]);
  k[7] = ExpandStep<0x40>(k[6]);
  k[8] = ExpandStep<0x80>(k[7]);
  k[9] = ExpandStep<0x1b>(k[8]);
  k[10] = ExpandStep<0x36>(k[9]);
  for (int i = 0; i < 11; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(round_keys + 16 * i), k[i]);
}

BRINDLOW_AES_TARGET void EncryptOne(const unsigned char* round_keys, const unsigned char in[16], unsigned char out[16]) {
  const Schedule s = Load(round_keys);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Encrypt(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in))));
}

// C[i] = AES(C[i-1]) ^ P[i]: each block needs the one before, so this runs at the
// latency of one AES per block; all it can save is everything around it.
BRINDLOW_AES_TARGET void EncryptBlocks(const unsigned char* round_keys, unsigned char feedback[16],
                                       const unsigned char* in, unsigned char* out, std::size_t blocks) {
  const Schedule s = Load(round_keys);
  // The chain carries y = C ^ K0, the next block's first round already applied:
  //   y[i] = AESENCLAST(rounds 1..9 of y[i-1], K10 ^ P[i] ^ K0)
  // since the last round ends with an XOR. The XORs with P[i] and K0 thereby leave
  // the dependency chain, which is then the ten AES rounds alone.
  const __m128i k0_k10 = _mm_xor_si128(s.k[0], s.k[10]);
  __m128i y = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(feedback)), s.k[0]);
  for (std::size_t i = 0; i < blocks; ++i) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    const __m128i last = _mm_xor_si128(k0_k10, p);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) y = _mm_aesenc_si128(y, s.k[r]);
    y = _mm_aesenclast_si128(y, last);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(y, s.k[0]));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(feedback), _mm_xor_si128(y, s.k[0]));
}

// P[i] = AES(C[i-1]) ^ C[i]: the inputs are all known up front, so eight blocks go
// through the AES unit's pipeline together. Each ciphertext block is read before
// the plaintext that takes its place is stored, which keeps in-place use exact.
BRINDLOW_AES_TARGET void DecryptBlocks(const unsigned char* round_keys, unsigned char feedback[16],
                                       const unsigned char* in, unsigned char* out, std::size_t blocks) {
  const Schedule s = Load(round_keys);
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(feedback));
  std::size_t i = 0;
  constexpr int kLanes = 8;
  auto block = [&](std::size_t k) BRINDLOW_AES_TARGET {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
  };
  for (; i + kLanes <= blocks; i += kLanes) {
    // Only the lanes and the round keys live in registers; the ciphertext is read
    // again from `in` for the XOR, each block before its own plaintext is stored.
    __m128i x[kLanes];
    x[0] = _mm_xor_si128(prev, s.k[0]);
#pragma GCC unroll 8
    for (int j = 1; j < kLanes; ++j) x[j] = _mm_xor_si128(block(i + j - 1), s.k[0]);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
#pragma GCC unroll 8
      for (int j = 0; j < kLanes; ++j) x[j] = _mm_aesenc_si128(x[j], s.k[r]);
    }
    prev = block(i + kLanes - 1);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) {
      x[j] = _mm_xor_si128(_mm_aesenclast_si128(x[j], s.k[10]), j == kLanes - 1 ? prev : block(i + j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), x[j]);
    }
  }
  for (; i < blocks; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(Encrypt(s, prev), c));
    prev = c;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(feedback), prev);
}

#else  // no AES instructions on this architecture: AesCfb keeps to OpenSSL

bool Available() { return false; }
[[noreturn]] static void Unavailable() { throw std::logic_error("AES instructions are not available"); }
void ExpandKey(const unsigned char*, unsigned char*) { Unavailable(); }
void EncryptOne(const unsigned char*, const unsigned char*, unsigned char*) { Unavailable(); }
void EncryptBlocks(const unsigned char*, unsigned char*, const unsigned char*, unsigned char*, std::size_t) {
  Unavailable();
}
void DecryptBlocks(const unsigned char*, unsigned char*, const unsigned char*, unsigned char*, std::size_t) {
  Unavailable();
}

#endif

}  // namespace brindlow::net::aesni
