/*
 * Makes ClientHello bytes in two ways: by running an OpenSSL client against memory buffers with no
 * peer, and by joining fields by hand. The hand-built parts nest from the inside out: an extension
 * goes into a body, the body into a handshake message, and the message into records. Each layer
 * computes its own length prefix from the data it is given.
 */
#include "support/client_hello_bytes.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>

namespace brindlow::test {

namespace {
// Writes the high byte first, as TLS lengths require. Bits above the low 16 are dropped, so
// callers must keep values at 65535 or less.
void Put16(std::string& out, std::size_t v) {
  out += static_cast<char>(v >> 8 & 0xff);
  out += static_cast<char>(v & 0xff);
}
}  // namespace

std::string RealClientHello(const char* server_name) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) throw std::runtime_error("SSL_new failed");
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both now
  if (server_name != nullptr) SSL_set_tlsext_host_name(ssl.get(), server_name);
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());  // stops waiting for the server: the ClientHello is out
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  if (n <= 0) throw std::runtime_error("no ClientHello written");
  // The data pointer refers to memory of the BIO, which is freed with the SSL on return, so the
  // bytes are copied out here.
  return std::string(data, static_cast<std::size_t>(n));
}

// An empty extension list still writes a zero block length. With with_extensions false the body
// ends after the compression field, with no length at all.
std::string HelloBody(const std::vector<std::pair<std::uint16_t, std::string>>& extensions, bool with_extensions) {
  std::string body;
  body += "\x03\x03";
  body += std::string(32, '\x42');  // random
  body += '\0';                      // no session id
  body += std::string("\x00\x02\x13\x01", 4);  // TLS_AES_128_GCM_SHA256
  body += std::string("\x01\x00", 2);          // null compression
  if (!with_extensions) return body;
  std::string block;
  for (const auto& [type, data] : extensions) {
    Put16(block, type);
    Put16(block, data.size());
    block += data;
  }
  Put16(body, block.size());
  return body + block;
}

// For one entry of type 0 and name "a.com", the entry takes 1 + 2 + 5 = 8 bytes, so the list
// length is 8 and the extension data is 10 bytes long.
std::pair<std::uint16_t, std::string> ServerNameExtension(
    const std::vector<std::pair<std::uint8_t, std::string>>& names) {
  std::string list;
  for (const auto& [type, name] : names) {
    list += static_cast<char>(type);
    Put16(list, name.size());
    list += name;
  }
  std::string data;
  Put16(data, list.size());
  return {0, data + list};
}

// The length is split into its top byte and a 16-bit rest: a body of 300 bytes gives 00 01 2c.
std::string HandshakeMessage(const std::string& body) {
  std::string m = "\x01";
  m += static_cast<char>(body.size() >> 16 & 0xff);
  Put16(m, body.size() & 0xffff);
  return m + body;
}

// A message of 100 bytes in fragments of 40 gives records of 40, 40 and 20 bytes, each behind a
// 5-byte header. An empty message gives no record. The fragment size must be above zero, or the
// loop would not advance.
std::string Records(const std::string& message, std::size_t fragment) {
  std::string out;
  for (std::size_t pos = 0; pos < message.size(); pos += fragment) {
    const std::string part = message.substr(pos, fragment);
    out += std::string("\x16\x03\x01", 3);
    Put16(out, part.size());
    out += part;
  }
  return out;
}

}  // namespace brindlow::test
