/*
 * Maps messages to and from their kind codes, and their bodies to and from JSON. The variant does
 * the dispatch: a kind byte picks the alternative for a new empty record, and visiting that record
 * then selects the type the JSON codec fills. Binary content takes an extra step through the
 * Base64 functions here, called from the WriteJSON and ReadJSON overloads for Bytes.
 */
#include "msg/msg.h"

#include <array>

#include "msg/msg_json.h"

namespace brindlow::msg {

namespace {

template <std::size_t I = 0>
std::optional<Message> NewByKind(char kind) {
  if constexpr (I == std::variant_size_v<Message>) {
    return std::nullopt;
  } else {
    using T = std::variant_alternative_t<I, Message>;
    // Alternatives are tried in order, so the first one with a matching code wins; the index then
    // builds exactly that alternative.
    if (T::kKind == kind) return Message{std::in_place_index<I>};
    return NewByKind<I + 1>(kind);
  }
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' also lands here, so padding anywhere but at the end of the last group makes DecodeBase64
  // fail.
  return -1;
}

}  // namespace

char KindOf(const Message& m) {
  return std::visit([](const auto& r) { return std::remove_cvref_t<decltype(r)>::kKind; }, m);
}

std::optional<Message> NewMessageByKind(char kind) { return NewByKind(kind); }

std::string EncodeBase64(std::string_view data) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                      static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The one or two bytes left go to the top of the 24 bits: "A" gives 0x410000 and so "QQ==".
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Line breaks are ignored, as the standard decoder of the server side does.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = DecodeChar(clean[i + k]);
        if (d < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(d);
    }
    // Bits below the last encoded byte must be zero (canonical form).
    if (pad == 1 && (n & 0xff) != 0) return std::nullopt;
    // "QR==" yields 0x411000, whose low 16 bits are not zero, so it is refused; "QQ==" yields
    // 0x410000 and decodes to "A".
    if (pad == 2 && (n & 0xffff) != 0) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

void WriteJSON(json::Writer& w, const Bytes& b) { w.String(EncodeBase64(b.data)); }

Error ReadJSON(const json::Value& v, Bytes& b, json::DecodeState& st) {
  if (v.is_null()) {
    b.data.clear();
    return {};
  }
  if (!v.is_string()) return json::TypeError(v, "[]uint8", st);
  auto decoded = DecodeBase64(v.get_ref<const std::string&>());
  if (!decoded) return Error::New("illegal base64 data in JSON string");
  // Assigned only after a full decode, so a bad string leaves the old content in place.
  b.data = std::move(*decoded);
  return {};
}

std::string MarshalBody(const Message& m) {
  return std::visit([](const auto& r) { return json::Marshal(r); }, m);
}

// The alternative already in m decides how the body is read; decoding does not switch it to
// another type.
Error UnmarshalBody(std::string_view body, Message& m) {
  return std::visit([&](auto& r) { return json::Unmarshal(body, r); }, m);
}

}  // namespace brindlow::msg
