/*
 * Feeds byte strings to the ClientHello reader and compares its outcome as one line of text: a
 * name with the bytes consumed, a request for more, or an error. Some inputs are a real client's
 * hello; others are built from the inside out, extensions into a body, body into a handshake
 * message, message into TLS records, so one layer can be damaged while the others stay well
 * formed.
 */
#include "ryxs/vhost/client_hello.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>

#include <gtest/gtest.h>

#include "support/client_hello_bytes.h"

namespace brindlow::ryxs::vhost {
namespace {

using test::HandshakeMessage;
using test::HelloBody;
using test::RealClientHello;
using test::Records;
using test::ServerNameExtension;

// The error is tested first, because the optional inside exists only on success; an empty optional
// means a good start that is still incomplete. A hello without a name gives "sni=" followed
// directly by a space.
std::string Parsed(std::string_view bytes) {
  auto r = ParseClientHello(bytes);
  if (!r.ok()) return "error: " + r.error().text();
  if (!r->has_value()) return "need more";
  return "sni=" + (*r)->server_name + " consumed=" + std::to_string((*r)->consumed);
}

TEST(ClientHelloTest, ReadsTheNameOfARealClientHello) {
  const std::string hello = RealClientHello("Secure.Example.com");
  EXPECT_EQ(Parsed(hello), "sni=secure.example.com consumed=" + std::to_string(hello.size()));
  // Bytes after the ClientHello (early data, a second flight) are not part of it.
  EXPECT_EQ(Parsed(hello + "\x17\x03\x03\x00\x01x"), "sni=secure.example.com consumed=" + std::to_string(hello.size()));
  const std::string anonymous = RealClientHello(nullptr);
  EXPECT_EQ(Parsed(anonymous), "sni= consumed=" + std::to_string(anonymous.size()));
}

TEST(ClientHelloTest, EveryShorterPrefixAsksForMore) {
  const std::string hello = RealClientHello("secure.example.com");
  // Starts at empty input and stops one byte short of the whole hello, the first length that may
  // give a name.
  for (std::size_t n = 0; n < hello.size(); ++n) {
    ASSERT_EQ(Parsed(std::string_view(hello).substr(0, n)), "need more") << "prefix of " << n << " bytes";
  }
}

TEST(ClientHelloTest, MessageSplitOverRecords) {
  const std::string message = HandshakeMessage(HelloBody({ServerNameExtension({{0, "split.example.com"}})}));
  // The handshake header is 4 bytes (type and a 3-byte length), so fragments of 1 to 3 split the
  // header itself and 4 ends a record exactly behind it. The consumed count includes the 5-byte
  // header of each record, not just the message.
  for (std::size_t fragment : {1u, 2u, 3u, 4u, 5u, 17u, 100u}) {
    const std::string bytes = Records(message, fragment);
    EXPECT_EQ(Parsed(bytes), "sni=split.example.com consumed=" + std::to_string(bytes.size())) << fragment;
    EXPECT_EQ(Parsed(std::string_view(bytes).substr(0, bytes.size() - 1)), "need more") << fragment;
  }
  // The same with a real client's message.
  const std::string real = RealClientHello("real.example.com");
  // Dropping the first 5 bytes removes the record header and leaves the bare handshake message,
  // which holds as long as the real hello came in one record.
  const std::string refragmented = Records(real.substr(5), 61);
  EXPECT_EQ(Parsed(refragmented), "sni=real.example.com consumed=" + std::to_string(refragmented.size()));
}

TEST(ClientHelloTest, NoServerName) {
  // No extensions at all; extensions without server_name; a server_name entry of another type.
  EXPECT_EQ(Parsed(Records(HandshakeMessage(HelloBody({}, false)))).substr(0, 5), "sni= ");
  EXPECT_EQ(Parsed(Records(HandshakeMessage(HelloBody({{0x000b, std::string("\x01\x00", 2)}})))).substr(0, 5), "sni= ");
  // Entry type 0 is a host name; type 7 is passed over, not refused.
  EXPECT_EQ(Parsed(Records(HandshakeMessage(HelloBody({ServerNameExtension({{7, "x"}})})))).substr(0, 5), "sni= ");
}

TEST(ClientHelloTest, RefusesWhatCannotBeAClientHello) {
  const std::string good_body = HelloBody({ServerNameExtension({{0, "a.example.com"}})});
  std::string big_record = Records(HandshakeMessage(good_body));
  // Bytes 3 and 4 are the record length. Far fewer bytes follow than announced, so the reader must
  // refuse on the header instead of asking for more.
  big_record[3] = '\x40';  // 16384 + 1 bytes announced
  big_record[4] = '\x01';
  std::string huge_message = HandshakeMessage(good_body);
  // Byte 1 is the top of the 3-byte message length. The case below passes only the 4 header bytes,
  // so the limit has to apply before any body arrives.
  huge_message[1] = '\x01';  // 65536 + bytes announced
  // The low byte of the extension block's length, just before its only extension.
  std::string extensions_too_long = good_body;
  // The extension is 4 bytes of type and length plus 18 of data, 22 in all, so the block length's
  // low byte goes from 22 to 23, one more than is there.
  extensions_too_long[good_body.size() - (4 + ServerNameExtension({{0, "a.example.com"}}).second.size()) - 1] += 1;

  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Literals with zero bytes carry an explicit length, since they would otherwise end at the first
  // zero. In "no cipher suites", 34 bytes fill version and random, then come an empty session id,
  // a zero suite length and one compression method. In "entry cut short", the 4-byte list holds a
  // name announced as 9 bytes with only 1 present.
  const Case cases[] = {
      {"plain http", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "error: not a TLS handshake"},
      {"sslv2 style", std::string("\x80\x2e\x01\x03\x01", 5), "error: not a TLS handshake"},
      {"record version", std::string("\x16\x02\x00\x00\x04", 5), "error: unsupported TLS record version"},
      {"empty record", std::string("\x16\x03\x01\x00\x00", 5), "error: malformed client hello: record length"},
      {"record too long", big_record, "error: malformed client hello: record length"},
      {"server hello", Records(std::string("\x02\x00\x00\x01x", 5)),
       "error: first handshake message is not a client hello"},
      {"message too long", Records(huge_message.substr(0, 4)), "error: client hello too large"},
      {"data after the message", Records(HandshakeMessage(good_body) + "x"),
       "error: malformed client hello: data after the message"},
      {"truncated body", Records(HandshakeMessage(good_body.substr(0, 20))), "error: malformed client hello: too short"},
      {"no cipher suites", Records(HandshakeMessage(std::string(34, '\3') + std::string("\0\0\0\1\0", 5))),
       "error: malformed client hello: cipher suites"},
      {"extensions length", Records(HandshakeMessage(extensions_too_long)),
       "error: malformed client hello: extensions length"},
      {"repeated extension",
       Records(HandshakeMessage(HelloBody({{0x000b, std::string("\x01\x00", 2)}, {0x000b, std::string("\x01\x00", 2)}}))),
       "error: malformed client hello: repeated extension"},
      {"two host names",
       Records(HandshakeMessage(HelloBody({ServerNameExtension({{0, "a.example.com"}, {0, "b.example.com"}})}))),
       "error: malformed client hello: more than one host name"},
      {"empty name list", Records(HandshakeMessage(HelloBody({{0, std::string("\0\0", 2)}}))),
       "error: malformed client hello: server name list"},
      {"name with space", Records(HandshakeMessage(HelloBody({ServerNameExtension({{0, "a b.com"}})}))),
       "error: malformed client hello: host name"},
      {"name with slash", Records(HandshakeMessage(HelloBody({ServerNameExtension({{0, "a.com/x"}})}))),
       "error: malformed client hello: host name"},
      {"trailing dot", Records(HandshakeMessage(HelloBody({ServerNameExtension({{0, "a.com."}})}))),
       "error: malformed client hello: host name"},
      {"entry cut short", Records(HandshakeMessage(HelloBody({{0, std::string("\0\4\0\0\x09" "a", 6)}}))),
       "error: malformed client hello: server name entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace brindlow::ryxs::vhost
