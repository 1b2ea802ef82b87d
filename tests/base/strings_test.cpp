#include "base/strings.h"

#include <gtest/gtest.h>

namespace brindlow {
namespace {

TEST(Strings, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  alice \t\n", "alice"},
      {"\xe3\x80\x80" "账号" "\xe3\x80\x80", "账号"},           // U+3000 ideographic space
      {"\xc2\xa0x\xe2\x80\x83", "x"},                             // U+00A0, U+2003
      {"\xe2\x80\xa8" "a b" "\xe2\x81\x9f", "a b"},               // U+2028, U+205F; inner space stays
      {"\xe2\x80\x8b" "z", "\xe2\x80\x8b" "z"},                   // U+200B is not white space
      {"", ""},
      {" \xe3\x80\x80 ", ""},
      {"x\xe3\x80", "x\xe3\x80"},                                 // a cut-off sequence is kept
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, CaseFolding) {
  EXPECT_TRUE(EqualFold("ServerAddr", "serveraddr"));
  EXPECT_FALSE(EqualFold("port", "ports"));
  EXPECT_EQ(ToLower("TOKEN Oidc"), "token oidc");
}

}  // namespace
}  // namespace brindlow

namespace brindlow {
namespace {

TEST(ReplaceAll, EveryOccurrenceOnceLeftToRight) {
  struct Case {
    std::string_view s, from, to, want;
  };
  const Case cases[] = {
      {"pw and pw", "pw", "[x]", "[x] and [x]"},
      {"aaaa", "aa", "b", "bb"},            // non-overlapping, from the left
      {"secret", "secret", "secret!", "secret!"},  // what was put in is not looked at again
      {"nothing here", "pw", "x", "nothing here"},
      {"keep", "", "x", "keep"},            // an empty pattern replaces nothing
      {"", "pw", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s << " / " << c.from;
}

}  // namespace
}  // namespace brindlow
