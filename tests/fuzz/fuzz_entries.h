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

// Reads a release manifest and checks that it writes back (as published and as
// signed) to the same manifest.
void FuzzUpdateManifest(const std::uint8_t* data, std::size_t size);

// Proxy handshake readers: SOCKS5 replies, the head of an HTTP CONNECT answer,
// and an NTLM challenge (answered with an authenticate message).
void FuzzSocks5Reply(const std::uint8_t* data, std::size_t size);
void FuzzHttpConnectResponse(const std::uint8_t* data, std::size_t size);
void FuzzNtlmChallenge(const std::uint8_t* data, std::size_t size);
// Reads the input as a Snappy framing stream, whole and through the compression
// layer in uneven pieces (both must agree), and encodes it as data and back.
void FuzzSnappyReader(const std::uint8_t* data, std::size_t size);
// Reads frames from the front of the input as a connection reader would, and checks
// that each one re-encodes and reads back to the same message.
void FuzzMsgFrame(const std::uint8_t* data, std::size_t size);
// Parses a run of yamux frames and checks that each accepted header encodes back to
// its own bytes.
void FuzzYamuxFrames(const std::uint8_t* data, std::size_t size);
// Drives a whole server yamux session: the first byte chooses how the application
// and the client behave, the rest is what the client sends. The session must write
// only well-formed frames and, once closed, hold nothing.
void FuzzYamuxSession(const std::uint8_t* data, std::size_t size);
// Reads WebSocket frames (as a server or a client, by the first byte) whole and in
// small pieces into small buffers; both ways must give the same bytes, control
// frames and error.
void FuzzWebSocketFrames(const std::uint8_t* data, std::size_t size);
// Serves the input as the bytes of one client connection to the admin server (through
// Beast's parser on an in-memory pipe): the connection must end once the input is used
// up, and every answer must be well-formed.
void FuzzAdminRequests(const std::uint8_t* data, std::size_t size);

// Reads the input as the stream of a UDP tunnel's work connection: undecodable
// packets are dropped, every decoded packet writes back to the same payload and address.
void FuzzUDPTunnelStream(const std::uint8_t* data, std::size_t size);
// Decodes a NewVisitorConn body and checks it as the server does: nothing is accepted
// without the right sign key, a near timestamp and an allowed user.
void FuzzVisitorConn(const std::uint8_t* data, std::size_t size);
// The HTTP forward proxy plugin on one connection (the peek, a first CONNECT or the
// HTTP server's requests) and the SOCKS5 plugin's conversation (first byte: whether a
// user is required). Every host refuses, so only refusals may come back.
void FuzzHttpProxyRequest(const std::uint8_t* data, std::size_t size);
void FuzzSocks5Server(const std::uint8_t* data, std::size_t size);

// Reads the input as the stream of a virtual-network packet link: every frame read
// writes back to itself, its header parses within the packet, and the reader stops at
// the first malformed frame.
void FuzzVnetLink(const std::uint8_t* data, std::size_t size);

}  // namespace brindlow::fuzz

namespace brindlow::fuzz {
// Reads the input as datagrams (each a 2-byte little-endian length and its bytes) and
// feeds them through FEC rebuilding into a KCP engine: accepted segments must encode
// back to their own bytes, and the engine must never hold more than its window.
void FuzzKcpDatagrams(const std::uint8_t* data, std::size_t size);
}  // namespace brindlow::fuzz
