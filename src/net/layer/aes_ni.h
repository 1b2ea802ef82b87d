// AES-128 CFB-128 on the processor's AES instructions (x86-64 AES-NI), for the
// stream layer's hot path. OpenSSL's CFB goes through a generic mode loop that
// calls the block function through a pointer for every 16 bytes and decrypts
// serially; here encryption keeps the round keys in registers, and decryption,
// whose blocks do not depend on each other, runs eight blocks at once.
//
// Only whole blocks are handled here; the partial-block state lives in AesCfb.
#pragma once

#include <cstddef>

namespace brindlow::net::aesni {

// 11 round keys of 16 bytes.
constexpr std::size_t kRoundKeyBytes = 176;

// True when the processor has the AES instructions (checked once).
bool Available();

// Expands a 16-byte key into the 176-byte encryption schedule.
void ExpandKey(const unsigned char key[16], unsigned char round_keys[kRoundKeyBytes]);

// CFB over `blocks` whole 16-byte blocks. `feedback` holds the previous ciphertext
// block (the IV at the start) and is left holding the last ciphertext block.
// in == out is allowed; other overlaps are not.
void EncryptBlocks(const unsigned char* round_keys, unsigned char feedback[16], const unsigned char* in,
                   unsigned char* out, std::size_t blocks);
void DecryptBlocks(const unsigned char* round_keys, unsigned char feedback[16], const unsigned char* in,
                   unsigned char* out, std::size_t blocks);

// One block of the raw cipher: out = AES(in). in == out is allowed.
void EncryptOne(const unsigned char* round_keys, const unsigned char in[16], unsigned char out[16]);

}  // namespace brindlow::net::aesni
