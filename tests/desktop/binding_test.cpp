#include "desktop/binding.h"

#include <gtest/gtest.h>

#include <optional>

#include "desktop/page_prepare.h"
#include "desktop/view_state.h"

namespace brindlow::desktop {
namespace {

// Calls a binding and gives the answer it has given by the time it returns.
std::optional<BindingResult> Call(const BindingHandler& binding, const std::string& args) {
  std::optional<BindingResult> got;
  binding(args, [&](BindingResult r) { got = std::move(r); });
  return got;
}

TEST(BindingTest, ArgumentsAreDecodedByPosition) {
  std::string gotA, gotP;
  bool gotR = false;
  auto login = MakeBinding<std::string, std::string, bool>([&](const std::string& a, const std::string& p, bool r) {
    gotA = a;
    gotP = p;
    gotR = r;
    return Error{};
  });
  auto r = *Call(login, R"(["张三","p\"w",true])");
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
    auto r = *Call(login, c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.json, c.wantRejection) << c.args;
  }
  EXPECT_EQ(calls, 1);  // only the call with matching arguments reached the operation
}

TEST(BindingTest, ResultsResolve) {
  int stops = 0;
  auto stop = MakeBinding<>([&] { ++stops; });
  EXPECT_EQ(Call(stop, "[]")->json, "null");
  EXPECT_TRUE(Call(stop, "[]")->ok);
  EXPECT_FALSE(Call(stop, "[1]")->ok);
  EXPECT_EQ(stops, 2);

  auto snapshot = MakeBinding<>([] {
    viewState s;
    s.Phase = "idle";
    return s;
  });
  auto r = *Call(snapshot, "[]");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json.rfind(R"({"phase":"idle",)", 0), 0u) << r.json;

  auto logout = MakeBinding<>([] { return Error{}; });
  EXPECT_EQ(Call(logout, "[]")->json, "null");
}

TEST(BindingTest, AsynchronousBindingsAnswerWhenTheOperationCallsBack) {
  ErrorCallback pending;
  std::string gotName;
  auto forget = MakeAsyncBinding<std::string>([&](const std::string& name, ErrorCallback done) {
    gotName = name;
    pending = std::move(done);
  });
  std::optional<BindingResult> answer;
  forget(R"(["bob"])", [&](BindingResult r) { answer = std::move(r); });
  EXPECT_EQ(gotName, "bob");
  EXPECT_FALSE(answer);  // no answer until the operation ends
  pending(Error::New("钥匙串 <locked>"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"("钥匙串 \u003clocked\u003e")");

  answer.reset();
  forget(R"(["bob"])", [&](BindingResult r) { answer = std::move(r); });
  pending(Error{});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, "null");

  // Wrong arguments are refused without calling the operation.
  gotName.clear();
  auto refused = Call(forget, "[]");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->json, R"("function arguments mismatch")");
  EXPECT_EQ(gotName, "");
}

TEST(PreparePageTest, PlaceholdersAreReplaced) {
  const std::string png("\x89PNG\r\n\x1a\n\x00\xff", 10);
  std::string page = PreparePage(R"(<img src="BRAND_DATA"><b>APP_VERSION</b><i>APP_VERSION</i>)", png,
                                 R"(v1<&>'")");
  EXPECT_EQ(page, R"(<img src="data:image/png;base64,iVBORw0KGgoA/w=="><b>v1&lt;&amp;&gt;&#39;&#34;</b>)"
                  R"(<i>v1&lt;&amp;&gt;&#39;&#34;</i>)");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
}

}  // namespace
}  // namespace brindlow::desktop
