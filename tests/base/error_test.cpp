/*
 * Checks how an Error carries its text, kinds and cause through layers of wrapping, and how a
 * Result holds either a value or such an Error. Errors are built from the root outwards; queries
 * start at the layer they are asked of and look down the chain, so added context does not hide
 * what went wrong. Boost and standard error codes enter through FromCode, which also picks a kind
 * for them.
 */
#include "base/error.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace brindlow {
namespace {

inline constexpr ErrorKind kRetryable{"retryable"};
inline constexpr ErrorKind kAuth{"authentication"};

struct HttpFailure {
  int status;
};

TEST(Error, WrappingKeepsTextAndChain) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(none.Is(kRetryable));

  auto root = Error::New("connection reset", &kRetryable);
  auto mid = Error::Wrap("fetch configuration", root);
  auto top = Error::Wrap("bootstrap", mid, &kAuth);
  EXPECT_EQ(top.text(), "bootstrap: fetch configuration: connection reset");
  EXPECT_TRUE(top.Is(kRetryable));  // found anywhere in the chain
  EXPECT_TRUE(top.Is(kAuth));
  EXPECT_FALSE(mid.Is(kAuth));      // never upwards
  EXPECT_EQ(top.cause().text(), mid.text());

  // Unlike Wrap, WithCause takes its text as the whole message and adds nothing from the cause,
  // yet the cause's kind is still found.
  auto custom = Error::WithCause("proxy web (see log)", root);
  EXPECT_EQ(custom.text(), "proxy web (see log)");
  EXPECT_TRUE(custom.Is(kRetryable));
}

TEST(Error, SentinelsAndTypedDetails) {
  static const Error kNotApplied = Error::New("snapshot not applied");
  auto wrapped = Error::Wrap("apply", kNotApplied);
  EXPECT_TRUE(wrapped.IsSame(kNotApplied));
  EXPECT_FALSE(Error::New("snapshot not applied").IsSame(kNotApplied));  // equal text is not the same error

  // The detail is looked up by kind and stored type together, and one Wrap above it does not hide
  // it.
  auto e = Error::WithDetail("status 503", &kRetryable, HttpFailure{503});
  auto outer = Error::Wrap("poll", e);
  ASSERT_NE(outer.As<HttpFailure>(kRetryable), nullptr);
  EXPECT_EQ(outer.As<HttpFailure>(kRetryable)->status, 503);
  EXPECT_EQ(outer.As<HttpFailure>(kAuth), nullptr);
  EXPECT_EQ(outer.As<int>(kRetryable), nullptr);  // the kind matches, the type does not
}

TEST(Error, FromErrorCode) {
  struct Case {
    boost::system::error_code ec;
    const ErrorKind* kind;
  } cases[] = {
      {boost::asio::error::operation_aborted, &errkind::kCanceled},
      {boost::asio::error::eof, &errkind::kEOF},
      {boost::asio::error::timed_out, &errkind::kTimeout},
      {boost::asio::error::connection_refused, &errkind::kSystem},
  };
  // The kind depends on the code: a refused connection falls under kSystem, while eof has its own.
  // The original code stays readable through a Wrap.
  for (const auto& c : cases) {
    auto e = Error::FromCode(c.ec);
    EXPECT_EQ(e.text(), c.ec.message());
    EXPECT_TRUE(e.Is(*c.kind)) << c.ec.message();
    EXPECT_EQ(Error::Wrap("dial", e).code(), c.ec);
  }
  // A success code gives an ok Error. In a condition an Error is true when it holds a failure, the
  // reverse of ok().
  EXPECT_TRUE(Error::FromCode(boost::system::error_code()).ok());
  EXPECT_TRUE(Error::FromCode(std::make_error_code(std::errc::connection_refused)));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error::New("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace brindlow
