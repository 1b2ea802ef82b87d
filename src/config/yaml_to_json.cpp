// YAML text → JSON tree, with our own pass for "<<" merge keys (the YAML reader
// resolves anchors and aliases but leaves merge keys as ordinary keys).
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "config/load.h"
#include "config/v1/format.h"

namespace brindlow::config {

namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagMerge = "tag:yaml.org,2002:merge";

std::string Where(const YAML::Mark& m) {
  if (m.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s == o) return true;
  }
  return false;
}

bool AllDigits(std::string_view s, int base) {
  // An empty text is not a number, so a bare "+", "0x" or "0o" ends up as text in ResolvePlain.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "+" do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Integers as YAML writes them: decimal, 0x hexadecimal, 0o octal. Values beyond
// 64 bits fall back to a floating-point number, as a YAML-to-JSON conversion does.
std::optional<json::Value> ResolveInteger(std::string_view s) {
  // The sign comes off before the base prefix is looked for, so "-0x10" is read as base 16, digits
  // "10", and becomes -16. A leading zero alone does not change the base: "010" is ten.
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  if (!AllDigits(digits, base)) return std::nullopt;
  std::string text(digits);
  // strtoull reports overflow only by setting errno, so an older value must be cleared first.
  errno = 0;
  unsigned long long u = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE) {
    // Too large in hexadecimal or octal means no number at all: the text does not fit
    // IsFloatSyntax either, so ResolvePlain keeps it as a string.
    if (base != 10) return std::nullopt;
    double d = std::strtod(std::string(s).c_str(), nullptr);
    return json::Value(d);
  }
  if (!negative) {
    // The unsigned form is used only above INT64_MAX, that is from 9223372036854775808 to
    // 18446744073709551615.
    if (u <= static_cast<unsigned long long>(INT64_MAX)) return json::Value(static_cast<std::int64_t>(u));
    return json::Value(static_cast<std::uint64_t>(u));
  }
  if (u <= static_cast<unsigned long long>(INT64_MAX)) return json::Value(-static_cast<std::int64_t>(u));
  // The magnitude of INT64_MIN is one more than INT64_MAX and cannot be cast and then negated, so
  // this value is given directly. Anything further below becomes a floating-point number.
  if (u == static_cast<unsigned long long>(INT64_MAX) + 1ULL) return json::Value(INT64_MIN);
  return json::Value(-static_cast<double>(u));
}

// A plain (unquoted, untagged) scalar typed the way YAML resolves it.
Result<json::Value> ResolvePlain(const std::string& s, const YAML::Mark& mark) {
  if (IsOneOf(s, {"", "~", "null", "Null", "NULL"})) return json::Value(nullptr);
  if (IsOneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return json::Value(true);
  if (IsOneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return json::Value(false);
  // Integers are tried before floats because "12" fits both syntaxes; the other order would round
  // large values such as 9007199254740993 to a double.
  if (auto i = ResolveInteger(s)) return *i;
  if (IsFloatSyntax(s)) {
    double d = std::strtod(s.c_str(), nullptr);
    // strtod turns "1e999" into infinity, which JSON cannot express, so it is refused here.
    if (!std::isfinite(d)) return Error::New(Where(mark) + "unsupported value: " + s);
    return json::Value(d);
  }
  // These spellings are YAML numbers without a JSON form. Without this check they would pass
  // silently as strings.
  if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"}))
    return Error::New(Where(mark) + "unsupported value: " + s);
  return json::Value(s);
}

// Walks the node tree and builds the JSON value. The counters run over the whole document, so one
// instance serves one conversion. An aliased node is converted again at each place it is used and
// counts each time, which is what bounds a small text that expands to a huge tree.
class Converter {
 public:
  Error Convert(const YAML::Node& n, json::Value& out, int depth) {
    if (depth > kMaxNesting) return Error::New(Where(n.Mark()) + "nesting is too deep");
    // The count goes up once per call, whatever the node type, so exactly kMaxYAMLValues nodes get
    // through and the next one fails.
    if (values_++ >= kMaxYAMLValues) return Error::New("yaml: the document expands to too many values");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = nullptr;
        return {};
      case YAML::NodeType::Scalar: {
        // Quoted and block scalars carry the non-specific tag "!": always text.
        if (auto err = CountBytes(n.Scalar().size())) return err;
        if (n.Tag() == "!" || n.Tag() == kTagStr) {
          out = n.Scalar();
          return {};
        }
        // Other tags are not looked at; the text alone decides the type. A plain yes becomes true
        // here, while a quoted "yes" was already kept as text above.
        auto v = ResolvePlain(n.Scalar(), n.Mark());
        if (!v) return v.error();
        out = std::move(*v);
        return {};
      }
      case YAML::NodeType::Sequence:
        out = json::Value::array();
        for (const auto& item : n) {
          json::Value child;
          if (auto err = Convert(item, child, depth + 1)) return err;
          out.push_back(std::move(child));
        }
        return {};
      case YAML::NodeType::Map:
        return ConvertMap(n, out, depth);
    }
    return Error::New(Where(n.Mark()) + "unsupported node");
  }

 private:
  // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!", so a quoted "<<" stays an
  // ordinary key.
  static bool IsMergeKey(const YAML::Node& k) {
    return k.IsScalar() && k.Scalar() == "<<" && (k.Tag() == "?" || k.Tag() == kTagMerge);
  }

  // Adds the keys of a merged mapping that the target does not have yet.
  Error MergeInto(const YAML::Node& src, json::Value& out, int depth, const YAML::Mark& at) {
    if (!src.IsMap()) return Error::New(Where(at) + "map merge requires map or sequence of maps as the value");
    // The source is converted into a value of its own first, so merge keys inside it are already
    // resolved when its keys are copied over.
    json::Value merged;
    if (auto err = Convert(src, merged, depth + 1)) return err;
    for (auto& [key, value] : merged.items()) {
      if (!out.contains(key)) out[key] = value;
    }
    return {};
  }

  Error ConvertMap(const YAML::Node& n, json::Value& out, int depth) {
    out = json::Value::object();
    // Merges are put aside until all explicit keys are in, so the place of "<<" in the mapping
    // does not matter: {<<: {a: 1, b: 2}, a: 3} gives a = 3 and b = 2.
    std::vector<std::pair<YAML::Node, YAML::Mark>> merges;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // Copies: the iterator hands out a temporary pair of node handles.
      YAML::Node k = it->first;
      YAML::Node value = it->second;
      if (IsMergeKey(k)) {
        merges.emplace_back(value, k.Mark());
        continue;
      }
      std::string key;
      if (k.IsScalar()) {
        if (auto err = CountBytes(k.Scalar().size())) return err;
        key = k.Scalar();
      } else if (k.IsNull()) {
        // A null key shares its name with a key written as "null" in quotes; having both in one
        // mapping is a duplicate.
        key = "null";
      } else {
        return Error::New(Where(k.Mark()) + "a mapping key must be a scalar");
      }
      // Keys are compared as text, so 1 and "1" collide too. A duplicate is an error instead of
      // the last one winning.
      if (out.contains(key)) return Error::New(Where(k.Mark()) + "key " + v1::Quote(key) + " already set in map");
      json::Value child;
      if (auto err = Convert(value, child, depth + 1)) return err;
      out[key] = std::move(child);
    }
    // Explicit keys win over merged ones; among merged mappings the first wins.
    for (const auto& [value, mark] : merges) {
      if (value.IsSequence()) {
        for (const auto& item : value) {
          if (auto err = MergeInto(item, out, depth, mark)) return err;
        }
      } else {
        if (auto err = MergeInto(value, out, depth, mark)) return err;
      }
    }
    return {};
  }

  // Adds up the text of scalars and keys, again for each use of an alias.
  Error CountBytes(std::size_t n) {
    bytes_ += n;
    if (bytes_ > kMaxYAMLExpandedBytes) return Error::New("yaml: the document expands to too many bytes");
    return {};
  }

  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

Result<json::Value> YAMLToValue(std::string_view content) {
  try {
    // An empty document loads as a null node and so converts to JSON null.
    YAML::Node root = YAML::Load(std::string(content));
    json::Value out;
    Converter c;
    if (auto err = c.Convert(root, out, 0)) return err;
    return out;
  } catch (const YAML::DeepRecursion& e) {
    return Error::New(Where(e.mark) + "nesting is too deep");
  } catch (const YAML::Exception& e) {
    return Error::New(Where(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

}  // namespace brindlow::config
