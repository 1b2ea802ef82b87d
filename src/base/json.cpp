/*
 * Writes JSON text piece by piece and turns JSON text into a value tree. Writer appends to a
 * string owned by its caller, and Separator decides before each key or value whether a comma is
 * due. Parse checks nesting, repairs the UTF-8 and then leaves the grammar to nlohmann::json,
 * reporting bad input as an Error. The message builders take the record name and key path from the
 * DecodeState that the decoder keeps up to date.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace brindlow::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i] the way Go's utf8.DecodeRuneInString does.
// Returns the code point and its width; an invalid byte gives (-1, 1).
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Includes the bounds check, so a sequence cut off by the end of the text counts as invalid. It
  // must succeed before at(k), which does not check.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 could only begin overlong forms, so they drop to the invalid return at the end, like
  // stray continuation bytes. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, width 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {((b0 & 0x1F) << 6) | (at(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {-1, 1};
    if (b0 == 0xE0 && at(1) < 0xA0) return {-1, 1};   // overlong
    if (b0 == 0xED && at(1) >= 0xA0) return {-1, 1};  // surrogate
    return {((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {-1, 1};
    if (b0 == 0xF0 && at(1) < 0x90) return {-1, 1};   // overlong
    if (b0 == 0xF4 && at(1) >= 0x90) return {-1, 1};  // above U+10FFFF
    return {((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F), 4};
  }
  return {-1, 1};
}

// Largest nesting depth of arrays and objects outside strings.
int NestingDepth(std::string_view s) {
  int depth = 0, max_depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') max_depth = std::max(max_depth, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  // The peak, not the final depth: [[],[[]]] gives 3.
  return max_depth;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  // Copies the pending run from start up to end in one piece. Bytes that need no escape only move
  // i; after an escape, start must be set past the replaced bytes or they would be written twice.
  auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && (!escape_html || (b != '<' && b != '>' && b != '&'));
      if (safe) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    if (r < 0) {
      flush(i);
      out += "\\ufffd";
      // The width is 1 here, so a truncated sequence such as E2 82 yields two replacements, one
      // per byte.
      start = i += width;
      continue;
    }
    // Escaped even when escape_html is false.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += width;
      continue;
    }
    i += width;
  }
  flush(s.size());
  out.push_back('"');
}

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {  // Go refuses these; null keeps the output valid JSON
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is below 1e-6 but must stay in fixed form. 1e20 is written out in full, 1e21 as 1e+21.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // Positive exponents start at 21 here, so only negative ones can have a leading zero: 1.5e-07
  // loses it, 1e-10 has none.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 becomes e-7, as Go writes it
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s, i);
    // An invalid byte grows to three, so the result can exceed the reserved size.
    if (r < 0) out += "\xEF\xBF\xBD";
    else out.append(s.data() + i, width);
    i += width;
  }
  return out;
}

// ---------------------------------------------------------------- Writer

void Writer::Separator() {
  // The key has already placed the comma, so its value only uses up the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level no container is open and no comma is written. For {"a":1,"b":2}, Key("a") clears
  // the first-entry mark, Int(1) consumes after_key_, and Key("b") adds the comma.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separator();
  out_.push_back('{');
  // Pushed only after Separator has settled the comma in the enclosing container.
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  // Needs a matching Begin call, since pop_back on an empty vector is undefined.
  first_.pop_back();
}

void Writer::Key(std::string_view key) {
  Separator();
  AppendQuoted(out_, key, escape_html_);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::BeginArray() {
  Separator();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::String(std::string_view s) {
  Separator();
  AppendQuoted(out_, s, escape_html_);
}

void Writer::Bool(bool b) {
  Separator();
  out_ += b ? "true" : "false";
}

void Writer::Int(std::int64_t v) {
  Separator();
  // The longest int64 takes 20 characters including the sign, so to_chars has room enough.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(std::uint64_t v) {
  Separator();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Float(double v) {
  Separator();
  AppendFloat(out_, v);
}

void Writer::Null() {
  Separator();
  out_ += "null";
}

// The text is not checked: it must be one complete JSON value, or the surrounding output breaks.
void Writer::RawValue(std::string_view text) {
  Separator();
  out_ += text;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
void Writer::Tree(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      Null();
      break;
    case Value::value_t::boolean:
      Bool(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      Int(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      Uint(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      Float(v.get<double>());
      break;
    case Value::value_t::string:
      String(v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary:
      // Binary data has no JSON form; null keeps the key or array slot filled.
      Null();
      break;
    case Value::value_t::array:
      BeginArray();
      for (const auto& e : v) Tree(e);
      EndArray();
      break;
    case Value::value_t::object:
      // nlohmann::json keeps object keys in a std::map: already sorted bytewise, as Go sorts.
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Tree(it.value());
      }
      EndObject();
      break;
  }
}

// ---------------------------------------------------------------- decoding helpers

std::string_view KindWord(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    // Covers binary and discarded values as well as null.
    default: return "null";
  }
}

Error TypeErrorDesc(std::string_view value_desc, std::string_view type_name, const DecodeState& st) {
  std::string text = "json: cannot unmarshal ";
  text += value_desc;
  if (st.path.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += st.record;
    // The record is the innermost one while the path starts at the top: record Node with path
    // tunnels, name reads "Node.tunnels.name".
    for (const auto& p : st.path) {
      text += '.';
      text += p;
    }
    text += " of type ";
  }
  text += type_name;
  return Error::New(std::move(text));
}

Error TypeError(const Value& v, std::string_view type_name, const DecodeState& st) {
  return TypeErrorDesc(KindWord(v), type_name, st);
}

Error UnknownFieldError(std::string_view key) {
  std::string text = "json: unknown field ";
  // HTML escaping is off, so a key like <a> stays readable in the message.
  AppendQuoted(text, key, false);
  return Error::New(std::move(text));
}

Result<Value> Parse(std::string_view text) {
  // Scanned before any tree is built; exactly kMaxDepth levels still pass.
  if (NestingDepth(text) > kMaxDepth) return Error::New("json: exceeded max depth");
  // Repaired first because nlohmann::json rejects invalid UTF-8 in strings.
  std::string clean = SanitizeUTF8(text);
  Value v = Value::parse(clean, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (v.is_discarded()) {
    // Run once more with exceptions to obtain the parser's message.
    try {
      [[maybe_unused]] auto ignored = Value::parse(clean);
    } catch (const nlohmann::json::parse_error& e) {
      std::string msg = e.what();
      auto pos = msg.find("] ");
      // Cuts the library's bracketed exception tag; pos + 2 skips the bracket and the space,
      // leaving text that begins "parse error at".
      if (msg.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) msg = msg.substr(pos + 2);
      // The parser quotes the token it stopped at; a configuration text may hold a
      // token or password there, and this message travels into logs and reports.
      if (auto quoted = msg.find("; last read:"); quoted != std::string::npos) msg.resize(quoted);
      return Error::New(std::move(msg));
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    return Error::New("invalid JSON");
  }
  return v;
}

}  // namespace brindlow::json
