/*
 * Checks a JSON codec whose output and error wording follow Go's encoding/json. The Record
 * specialisations map structs to keys through member pointers and flags; Marshal writes fields in
 * that order, and Unmarshal uses the same table to find the member for an incoming key. Quoting
 * and number formatting are tested on their own first, then whole records in both directions. The
 * specialisations must stand before the tests, because a Marshal or Unmarshal call that came first
 * would instantiate the primary template instead.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace bj = brindlow::json;

namespace {

struct Node {
  std::string Name;
  std::string State;
  int Tunnels = 0;
  bool operator==(const Node&) const = default;
};

struct Base {
  std::string Type;
  std::optional<int> Weight;
};

struct View : Base {
  std::string Phase;
  bool Updating = false;
  std::string UpdateError;
  std::vector<std::string> Logs;
  std::vector<Node> Nodes;
  std::vector<int> Counts;
  std::map<std::string, std::string> Meta;
  bj::Raw Extra;
};

}  // namespace

// The name ends up in type errors: in Node.nodes.tunnels it is the innermost record, followed by
// the path of keys from the root. Renaming it changes those messages.
template <>
struct bj::Record<Node> {
  static constexpr std::string_view name = "Node";
  static constexpr auto fields = std::make_tuple(bj::field("name", &Node::Name), bj::field("state", &Node::State),
                                                 bj::field("tunnels", &Node::Tunnels));
};
template <>
struct bj::Record<Base> {
  static constexpr std::string_view name = "Base";
  static constexpr auto fields =
      std::make_tuple(bj::field("type", &Base::Type), bj::field("weight", &Base::Weight, bj::kOmitEmpty));
};
// Tuple order is output order. The embedded Base therefore puts type and weight between phase and
// updating, flat in the same object rather than nested under a key of their own.
template <>
struct bj::Record<View> {
  static constexpr std::string_view name = "View";
  static constexpr auto fields = std::make_tuple(
      bj::field("phase", &View::Phase), bj::embed<Base>(), bj::field("updating", &View::Updating, bj::kOmitEmpty),
      bj::field("updateError", &View::UpdateError, bj::kOmitEmpty),
      bj::field("logs", &View::Logs, bj::kNullWhenEmpty), bj::field("nodes", &View::Nodes, bj::kNullWhenEmpty),
      bj::field("counts", &View::Counts), bj::field("meta", &View::Meta, bj::kOmitEmpty),
      bj::field("extra", &View::Extra, bj::kOmitEmpty));
};

// Each byte that is not part of valid UTF-8 becomes its own U+FFFD escape, so a three-byte encoded
// surrogate gives three. The control character case passes a length of 4 because its literal
// starts with a NUL, which would otherwise leave the string empty. Byte 0x7f goes out unescaped.
TEST(JsonQuote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"\b\f\n\r\t\\", R"("\b\f\n\r\t\\")"},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong form
      {"trunc\xe4\xb8", R"("trunc\ufffd\ufffd")"},      // cut-off sequence
      {"中文 ok \xef\xbf\xbd", "\"中文 ok \xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    std::string out;
    bj::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The cases sit on both sides of the switch to exponents: 1e20 and 1e-6 are written out in full,
// 1e21 and 1e-7 are not. The exponent has no padding zero, so 1e-7 rather than 1e-07.
TEST(JsonFloat, FormatsLikeGo) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
               {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {123456789.125, "123456789.125"},
               {-3.2e-9, "-3.2e-9"}};
  for (const auto& c : cases) {
    std::string out;
    bj::AppendFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonRecord, FieldOrderOmitEmptyAndNullLists) {
  View v;
  v.Phase = "idle";
  v.Type = "tcp";
  // Empty fields flagged kOmitEmpty vanish and those flagged kNullWhenEmpty become null, while
  // counts has no flag and stays as [].
  EXPECT_EQ(bj::Marshal(v), R"({"phase":"idle","type":"tcp","logs":null,"nodes":null,"counts":[]})");

  v.Weight = 0;  // a present optional is not empty even when zero
  v.Updating = true;
  v.UpdateError = "x<y";
  v.Logs = {"a", "b&c"};
  v.Nodes = {{"n1", "online", 2}};
  v.Counts = {1, 2};
  // Inserted out of order on purpose: std::map sorts by byte value, so B (0x42) is written before
  // a (0x61) and z (0x7a).
  v.Meta = {{"z", "1"}, {"a", "2"}, {"B", "3"}};
  // Raw text goes out as a JSON value, not as a quoted string.
  v.Extra.text = R"({"k":[1,2]})";
  EXPECT_EQ(bj::Marshal(v),
            R"({"phase":"idle","type":"tcp","weight":0,"updating":true,"updateError":"x\u003cy",)"
            R"("logs":["a","b\u0026c"],"nodes":[{"name":"n1","state":"online","tunnels":2}],"counts":[1,2],)"
            R"("meta":{"B":"3","a":"2","z":"1"},"extra":{"k":[1,2]}})");
}

TEST(JsonDecode, CaseInsensitiveKeysAndUnknownKeys) {
  View v;
  auto err = bj::Unmarshal(R"({"PHASE":"x","Type":"udp","nodes":[{"NAME":"a","Tunnels":3}],"other":1,)"
                           R"("extra":{"b": [true, null, 1.5]},"phase":"exact"})",
                           v);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(v.Phase, "exact");  // keys are applied in order; the later key wins
  EXPECT_EQ(v.Type, "udp");
  ASSERT_EQ(v.Nodes.size(), 1u);
  // The input has no state for this node, so the member keeps its default.
  EXPECT_EQ(v.Nodes[0], (Node{"a", "", 3}));
  // Raw holds the value as compact JSON text: the spaces after the colon and commas are gone.
  EXPECT_EQ(v.Extra.text, R"({"b":[true,null,1.5]})");

  View strict;
  // Strictness reaches nested records: the unknown key sits inside a Node, not in View itself.
  err = bj::Unmarshal(R"({"phase":"x","nodes":[{"name":"a","colour":"red"}]})", strict, {.strict = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), R"(json: unknown field "colour")");
}

// A number that does not fit is refused, not cut down: 1.5 has a fraction, and 99999999999 is
// above 2147483647, the largest 32-bit int. A mismatch at the top level has no field to name, so
// that message gives the type View alone.
TEST(JsonDecode, TypeErrorsNameTheField) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"nodes":[{"tunnels":"3"}]})", "json: cannot unmarshal string into Go struct field Node.nodes.tunnels of type int"},
      {R"({"nodes":[{"tunnels":1.5}]})", "json: cannot unmarshal number 1.5 into Go struct field Node.nodes.tunnels of type int"},
      {R"({"nodes":[{"tunnels":99999999999}]})", "json: cannot unmarshal number 99999999999 into Go struct field Node.nodes.tunnels of type int"},
      {R"({"phase":true})", "json: cannot unmarshal bool into Go struct field View.phase of type string"},
      {R"({"logs":{}})", "json: cannot unmarshal object into Go struct field View.logs of type []string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type View"},
  };
  for (const auto& c : cases) {
    View v;
    auto err = bj::Unmarshal(c.in, v);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(JsonDecode, SyntaxErrorsAndBounds) {
  View v;
  EXPECT_TRUE(bj::Unmarshal("{\"phase\":", v));
  EXPECT_TRUE(bj::Unmarshal("", v));
  // None of these arrays is closed, and View is not an array either. The depth limit has to stop
  // the parse before either of those problems is reported.
  std::string deep(20000, '[');
  auto err = bj::Unmarshal(deep, v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: exceeded max depth");
  // Invalid UTF-8 inside a string is read as U+FFFD, as Go reads it.
  ASSERT_FALSE(bj::Unmarshal("{\"phase\":\"a\xff\"}", v));
  EXPECT_EQ(v.Phase, "a\xef\xbf\xbd");
}

// Parse errors end up in logs and status reports; the text being parsed may be a
// configuration holding a token, so the error must not quote it back.
TEST(JsonDecode, SyntaxErrorsDoNotQuoteTheInput) {
  // The inputs fail in three ways: a raw newline inside a string, a bare word as a value, and a
  // missing colon after a key. In each the marker stands close to the point of failure, where an
  // error message is most likely to quote its input.
  View v;
  for (const char* text : {"{\"token\":\"TOPSECRET\n\"}", "{\"token\": TOPSECRET}", "{\"TOPSECRET\" 1}"}) {
    auto err = bj::Unmarshal(text, v);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.text().find("TOPSECRET"), std::string::npos) << err.text();
    EXPECT_FALSE(err.text().empty());
  }
}

// A null leaves a plain member as it was, so a reused View keeps its old phase, but it clears an
// optional. Since weight belongs to Base, this also shows that decoding reaches embedded members.
TEST(JsonDecode, NullKeepsTargetAndResetsOptional) {
  View v;
  v.Phase = "keep";
  v.Weight = 4;
  ASSERT_FALSE(bj::Unmarshal(R"({"phase":null,"weight":null})", v));
  EXPECT_EQ(v.Phase, "keep");
  EXPECT_FALSE(v.Weight.has_value());
}
