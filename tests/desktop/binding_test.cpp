#include "desktop/binding.h"

#include <gtest/gtest.h>

#include "desktop/page_prepare.h"
#include "desktop/view_state.h"

namespace brindlow::desktop {
namespace {

TEST(BindingTest, ArgumentsAreDecodedByPosition) {
  std::string gotA, gotP;
  bool gotR = false;
  auto login = MakeBinding<std::string, std::string, bool>([&](const std::string& a, const std::string& p, bool r) {
    gotA = a;
    gotP = p;
    gotR = r;
    return Error{};
  });
  BindingResult r = login(R"(["张三","p\"w",true])");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(gotA, "张三");
  EXPECT_EQ(gotP, "p\"w");
  EXPECT_TRUE(gotR);
}

TEST(BindingTest, Rejections) {
  int calls = 0;
  auto login = MakeBinding<std::string, std::string, bool>([&](const std::string&, const std::string&, bool) {
    ++calls;
    return Error::New("请输入账号和密码 <x>");
  });
  struct Case {
    std::string args, wantRejection;
  } cases[] = {
      {R"(["a","b"])", R"("function arguments mismatch")"},
      {R"(["a","b",true,1])", R"("function arguments mismatch")"},
      {R"({"a":1})", R"("function arguments mismatch")"},
      {R"(["a","b","yes"])",
       R"("json: cannot unmarshal string into Go value of type bool")"},
      {R"(["a","b",true])", R"("请输入账号和密码 \u003cx\u003e")"},
  };
  for (const auto& c : cases) {
    BindingResult r = login(c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.json, c.wantRejection) << c.args;
  }
  EXPECT_EQ(calls, 1);  // only the call with matching arguments reached the operation
}

TEST(BindingTest, ResultsResolve) {
  int stops = 0;
  auto stop = MakeBinding<>([&] { ++stops; });
  EXPECT_EQ(stop("[]").json, "null");
  EXPECT_TRUE(stop("[]").ok);
  EXPECT_FALSE(stop("[1]").ok);
  EXPECT_EQ(stops, 2);

  auto snapshot = MakeBinding<>([] {
    viewState s;
    s.Phase = "idle";
    return s;
  });
  BindingResult r = snapshot("[]");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json.rfind(R"({"phase":"idle",)", 0), 0u) << r.json;

  auto logout = MakeBinding<>([] { return Error{}; });
  EXPECT_EQ(logout("[]").json, "null");
}

TEST(PreparePageTest, PlaceholdersAreReplaced) {
  const std::string png("\x89PNG\r\n\x1a\n\x00\xff", 10);
  std::string page = preparePage(R"(<img src="BRAND_DATA"><b>APP_VERSION</b><i>APP_VERSION</i>)", png,
                                 R"(v1<&>'")");
  EXPECT_EQ(page, R"(<img src="data:image/png;base64,iVBORw0KGgoA/w=="><b>v1&lt;&amp;&gt;&#39;&#34;</b>)"
                  R"(<i>v1&lt;&amp;&gt;&#39;&#34;</i>)");
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("a"), "YQ==");
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  EXPECT_EQ(base64Encode("abc"), "YWJj");
}

}  // namespace
}  // namespace brindlow::desktop
