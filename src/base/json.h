// Go-compatible JSON codec over nlohmann::json.
//
// Output matches the standard Go encoder byte for byte: record fields in declared
// order, omit-empty per field, map keys sorted, "<" ">" "&" and U+2028/U+2029
// escaped, invalid UTF-8 written as \ufffd. Input keys match record fields without
// regard to case (exact match preferred); unknown keys are ignored, or rejected
// in strict mode with "json: unknown field \"key\"".
//
// A record opts in with a field table:
//
//   template <> struct brindlow::json::Record<Node> {
//     static constexpr std::string_view name = "Node";
//     static constexpr auto fields = std::make_tuple(
//         json::field("name", &Node::Name),
//         json::field("tunnels", &Node::Tunnels, json::kOmitEmpty),
//         json::embed<NodeBase>());   // flattened like a Go embedded struct
//   };
//
// Other types plug in through ADL functions in their own namespace:
//   void WriteJSON(json::Writer&, const T&);
//   Error ReadJSON(const json::Value&, T&, json::DecodeState&);
//   bool IsEmptyJSON(const T&);   // for kOmitEmpty (records are never empty otherwise)
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"

namespace brindlow::json {

using Value = nlohmann::json;

// ---------------------------------------------------------------- writing

// Appends s as a quoted JSON string with Go's escaping (HTML characters escaped
// unless escape_html is false).
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);
// Appends a float64 the way Go's encoder formats it.
void AppendFloat(std::string& out, double v);
// Replaces every invalid UTF-8 byte with U+FFFD.
std::string SanitizeUTF8(std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out, bool escape_html = true) : out_(out), escape_html_(escape_html) {}

  void BeginObject();
  void EndObject();
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Bool(bool b);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float(double v);
  void Null();
  // Writes already-encoded JSON text as the next value.
  void RawValue(std::string_view text);
  // Writes a generic tree; object keys come out sorted as Go sorts map keys.
  void Tree(const Value& v);

 private:
  void Separator();
  std::string& out_;
  bool escape_html_;
  // One entry per open container: true while nothing has been written into it.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Raw JSON kept as text (Go's json.RawMessage). Empty text = absent, encodes as null.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// ---------------------------------------------------------------- field tables

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,      // leave the key out when the value is empty (Go ",omitempty")
  kNullWhenEmpty = 1u << 1,  // write an empty list or map as null (a Go nil slice)
};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class Base>
struct Embedded {};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = kNoFlags) {
  return {name, member, flags};
}

template <class Base>
constexpr Embedded<Base> embed() {
  return {};
}

template <class T>
struct Record;  // specialised per record type

template <class T>
concept IsRecord = requires { Record<T>::fields; };

// Calls f(name, flags, member&) for every field of obj, embedded fields flattened in place.
template <class T, class F>
  requires IsRecord<std::remove_const_t<T>>
void ForEachField(T& obj, F&& f);

template <class T>
struct FieldVisitor {
  template <class Obj, class F, class M, class C>
  static void Visit(Obj& obj, F& f, const Field<C, M>& fd) {
    f(fd.name, fd.flags, obj.*(fd.member));
  }
  template <class Obj, class F, class Base>
  static void Visit(Obj& obj, F& f, const Embedded<Base>&) {
    using B = std::conditional_t<std::is_const_v<Obj>, const Base, Base>;
    ForEachField(static_cast<B&>(obj), f);
  }
};

template <class T, class F>
  requires IsRecord<std::remove_const_t<T>>
void ForEachField(T& obj, F&& f) {
  using R = Record<std::remove_const_t<T>>;
  std::apply([&](const auto&... fd) { (FieldVisitor<T>::Visit(obj, f, fd), ...); }, R::fields);
}

// ---------------------------------------------------------------- type names (for messages)

template <class T>
std::string TypeName();

// ---------------------------------------------------------------- encoding

template <class T>
void Write(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (requires { IsEmptyJSON(v); }) {
    return IsEmptyJSON(v);
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records and other values are never empty, as in Go
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (requires { WriteJSON(w, v); }) {
    WriteJSON(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) w.Null(); else w.RawValue(v.text);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Tree(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) Write(w, *v); else w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (IsRecord<T>) {
    w.BeginObject();
    ForEachField(v, [&](std::string_view name, unsigned flags, const auto& m) {
      if ((flags & kOmitEmpty) && IsEmpty(m)) return;
      w.Key(name);
      if constexpr (requires { m.empty(); } && (IsVector<std::remove_cvref_t<decltype(m)>>::value ||
                                                IsStringMap<std::remove_cvref_t<decltype(m)>>::value)) {
        if ((flags & kNullWhenEmpty) && m.empty()) {
          w.Null();
          return;
        }
      }
      Write(w, m);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Writer w(out);
  Write(w, v);
  return out;
}

// ---------------------------------------------------------------- decoding

struct DecodeOptions {
  bool strict = false;  // unknown keys are errors
};

// Where the decoder stands, for Go-style messages such as
// "json: cannot unmarshal string into Go struct field ClientCommonConfig.auth.token of type string".
struct DecodeState {
  DecodeOptions opts;
  std::string_view record;         // innermost record type being filled
  std::vector<std::string> path;   // JSON keys from the top
  int depth = 0;
};

// "string", "number", "bool", "object", "array" — the kind word of Go's messages.
std::string_view KindWord(const Value& v);
Error TypeError(const Value& v, std::string_view type_name, const DecodeState& st);
Error TypeErrorDesc(std::string_view value_desc, std::string_view type_name, const DecodeState& st);
Error UnknownFieldError(std::string_view key);

inline constexpr int kMaxDepth = 10000;

template <class T>
Error Decode(const Value& v, T& out, DecodeState& st);

namespace detail {
template <class T>
Error DecodeInteger(const Value& v, T& out, DecodeState& st) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return TypeErrorDesc("number " + std::to_string(u), TypeName<T>(), st);
      out = static_cast<T>(u);
      return {};
    }
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return TypeErrorDesc("number " + std::to_string(i), TypeName<T>(), st);
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return TypeErrorDesc("number " + std::to_string(i), TypeName<T>(), st);
    }
    out = static_cast<T>(i);
    return {};
  }
  if (v.is_number_float()) {
    std::string lit;
    AppendFloat(lit, v.get<double>());
    return TypeErrorDesc("number " + lit, TypeName<T>(), st);
  }
  return TypeError(v, TypeName<T>(), st);
}

// Finds the field for a key: exact name first, then without regard to case.
template <class T>
bool DecodeField(const std::string& key, const Value& v, T& out, DecodeState& st, Error& err) {
  bool found = false;
  auto try_match = [&](bool fold) {
    ForEachField(out, [&](std::string_view name, unsigned, auto& m) {
      if (found) return;
      if (fold ? EqualFold(name, key) : name == key) {
        found = true;
        auto saved_record = st.record;
        st.path.emplace_back(name);
        err = Decode(v, m, st);
        st.path.pop_back();
        st.record = saved_record;
      }
    });
  };
  try_match(false);
  if (!found) try_match(true);
  return found;
}
}  // namespace detail

template <class T>
Error Decode(const Value& v, T& out, DecodeState& st) {
  if (st.depth > kMaxDepth) return Error::New("json: exceeded max depth");
  struct DepthGuard {
    DecodeState& s;
    explicit DepthGuard(DecodeState& st) : s(st) { ++s.depth; }
    ~DepthGuard() { --s.depth; }
  } guard(st);

  if constexpr (requires { ReadJSON(v, out, st); }) {
    return ReadJSON(v, out, st);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text.clear();
    Writer w(out.text);
    w.Tree(v);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Decode(v, *out, st);
  } else {
    if (v.is_null()) return {};  // Go leaves the target unchanged for null
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return TypeError(v, TypeName<T>(), st);
      out = v.get<bool>();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return detail::DecodeInteger(v, out, st);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError(v, TypeName<T>(), st);
      out = v.get<double>();
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, TypeName<T>(), st);
      out = v.get_ref<const std::string&>();
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(v, TypeName<T>(), st);
      out.clear();
      out.resize(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (auto err = Decode(v[i], out[i], st)) return err;
      }
      return {};
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return TypeError(v, TypeName<T>(), st);
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename T::mapped_type e{};
        if (auto err = Decode(it.value(), e, st)) return err;
        out[it.key()] = std::move(e);
      }
      return {};
    } else if constexpr (IsRecord<T>) {
      if (!v.is_object()) return TypeError(v, TypeName<T>(), st);
      st.record = Record<T>::name;
      for (auto it = v.begin(); it != v.end(); ++it) {
        Error err;
        if (!detail::DecodeField(it.key(), it.value(), out, st, err)) {
          if (st.opts.strict) return UnknownFieldError(it.key());
          continue;
        }
        if (err) return err;
        st.record = Record<T>::name;
      }
      return {};
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON decoding");
    }
  }
}

// Parses JSON text (invalid UTF-8 inside strings becomes U+FFFD, nesting is bounded).
Result<Value> Parse(std::string_view text);

template <class T>
Error FromValue(const Value& v, T& out, DecodeOptions opts = {}) {
  DecodeState st;
  st.opts = opts;
  return Decode(v, out, st);
}

template <class T>
Error Unmarshal(std::string_view text, T& out, DecodeOptions opts = {}) {
  auto v = Parse(text);
  if (!v) return v.error();
  return FromValue(*v, out, opts);
}

// ---------------------------------------------------------------- type names

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, unsigned long long>) return "uint64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsOptional<T>::value) return "*" + TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsStringMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else if constexpr (requires { Record<T>::type_name; }) return std::string(Record<T>::type_name);
  else if constexpr (IsRecord<T>) return std::string(Record<T>::name);
  else if constexpr (requires { T::kJSONTypeName; }) return std::string(T::kJSONTypeName);
  else return "value";
}

}  // namespace brindlow::json
