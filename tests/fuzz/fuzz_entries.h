// Fuzz entry points shared by the libFuzzer programs and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindlow::fuzz {

// Loads a configuration text strictly and leniently, completes and validates it,
// and writes every record back out.
void FuzzConfigLoad(const std::uint8_t* data, std::size_t size);

// Decodes a message body as every kind of message and writes it back.
void FuzzMsgBody(const std::uint8_t* data, std::size_t size);

// Parses a run of yamux frames and checks that each accepted header encodes back to
// its own bytes.
void FuzzYamuxFrames(const std::uint8_t* data, std::size_t size);
// Proxy handshake readers: SOCKS5 replies, the head of an HTTP CONNECT answer,
// and an NTLM challenge (answered with an authenticate message).
void FuzzSocks5Reply(const std::uint8_t* data, std::size_t size);
void FuzzHttpConnectResponse(const std::uint8_t* data, std::size_t size);
void FuzzNtlmChallenge(const std::uint8_t* data, std::size_t size);

}  // namespace brindlow::fuzz
