// Errors are values: an exact text, an optional kind, and the wrapped cause.
// Decisions are taken on kinds found anywhere in the chain, never on texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/system/error_code.hpp>

namespace brindlow {

// An error kind is identified by the address of one static instance. Packages
// declare their own kinds (`inline constexpr ErrorKind kRetryable{"retryable"};`).
struct ErrorKind {
  std::string_view name;
};

namespace errkind {
inline constexpr ErrorKind kCanceled{"canceled"};            // a context or operation was cancelled
inline constexpr ErrorKind kDeadlineExceeded{"deadline"};    // a context deadline passed
inline constexpr ErrorKind kTimeout{"timeout"};              // an i/o time-out (with_timeout)
inline constexpr ErrorKind kEOF{"eof"};                      // the peer closed the stream
inline constexpr ErrorKind kClosed{"closed"};                // use of a closed connection or channel
inline constexpr ErrorKind kSystem{"system"};                // an error_code from the OS or Asio
}  // namespace errkind

class Error {
 public:
  Error() = default;  // no error

  // A new error with exactly this text.
  static Error New(std::string text, const ErrorKind* kind = nullptr);
  // "prefix: cause" — the cause stays reachable for Is/As.
  static Error Wrap(std::string_view prefix, const Error& cause, const ErrorKind* kind = nullptr);
  // An error whose text is given whole (for formats that do not end in ": %w") while
  // the cause stays reachable.
  static Error WithCause(std::string text, const Error& cause, const ErrorKind* kind = nullptr);
  // An error carrying a typed detail, retrievable with As<T>(kind).
  template <class T>
  static Error WithDetail(std::string text, const ErrorKind* kind, T detail, const Error& cause = {});
  // Bridge from error_code: text is the code's message; operation_aborted maps to
  // kCanceled, eof to kEOF, timed_out to kTimeout; the code is kept.
  static Error FromCode(const boost::system::error_code& ec);
  static Error FromCode(const std::error_code& ec);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The exact text ("" when there is no error).
  const std::string& text() const noexcept;
  // The kind of this link only (nullptr when none).
  const ErrorKind* kind() const noexcept;
  // The wrapped cause (no error when none).
  Error cause() const;
  // The error_code this error or one in its chain was made from (empty when none).
  boost::system::error_code code() const noexcept;

  // True when this error or any cause carries `kind`.
  bool Is(const ErrorKind& kind) const noexcept;
  // True when this error or any cause is the very same error value (sentinels).
  bool IsSame(const Error& sentinel) const noexcept;
  // The typed detail of the first link with `kind` and a detail of type T.
  template <class T>
  const T* As(const ErrorKind& kind) const noexcept;

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Node> cause;
    boost::system::error_code code;
    std::shared_ptr<const void> detail;
    const void* detail_type = nullptr;  // address of TypeTag<T>::id
  };
  template <class T>
  struct TypeTag {
    static constexpr char id = 0;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
Error Error::WithDetail(std::string text, const ErrorKind* kind, T detail, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  n->cause = cause.node_;
  n->detail = std::make_shared<const T>(std::move(detail));
  n->detail_type = &TypeTag<T>::id;
  return Error(std::move(n));
}

template <class T>
const T* Error::As(const ErrorKind& kind) const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == &kind && n->detail_type == &TypeTag<T>::id) return static_cast<const T*>(n->detail.get());
  }
  return nullptr;
}

// A value or an error (C++20 has no std::expected).
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return err_.ok(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace brindlow

namespace brindlow {

// The one value-or-error type for an operation producing T: void and Error give
// Error, Result<X> stays Result<X>, anything else becomes Result<T>. Helpers that
// wrap an operation (time-outs, the blocking pool) use it so that a wrapped
// Result-returning operation never yields a Result of a Result.
template <class T>
struct FlatResultOf {
  using type = Result<T>;
};
template <>
struct FlatResultOf<void> {
  using type = Error;
};
template <>
struct FlatResultOf<Error> {
  using type = Error;
};
template <class X>
struct FlatResultOf<Result<X>> {
  using type = Result<X>;
};
template <class T>
using FlatResult = typename FlatResultOf<T>::type;

}  // namespace brindlow
