/*
 * Represents an error as a shared node holding text, kind and an optional code, linked to the node
 * of its cause; no node means no error. New, WithCause and FromCode create nodes, and Wrap builds
 * its text and goes through WithCause. The queries Is, IsSame and code walk from the outermost
 * node down the causes, while text and kind look at the outermost one only.
 */
#include "base/error.h"

#include <boost/asio/error.hpp>

namespace brindlow {

namespace {
// text() returns a reference, so the no-error case needs a string that outlives the call.
const std::string kEmpty;

const ErrorKind* KindOfCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (ec == ae::operation_aborted) return &errkind::kCanceled;
  if (ec == ae::eof) return &errkind::kEOF;
  if (ec == ae::timed_out) return &errkind::kTimeout;
  if (ec == ae::bad_descriptor || ec == ae::not_connected || ec == ae::broken_pipe) return &errkind::kClosed;
  return &errkind::kSystem;
}
}  // namespace

Error Error::New(std::string text, const ErrorKind* kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view prefix, const Error& cause, const ErrorKind* kind) {
  std::string text(prefix);
  // Prefix "dial" over "timed out" gives "dial: timed out".
  text += ": ";
  text += cause.text();
  return WithCause(std::move(text), cause, kind);
}

Error Error::WithCause(std::string text, const Error& cause, const ErrorKind* kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  // Shares the cause's node instead of copying it, so IsSame can still find it by address.
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::FromCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  auto n = std::make_shared<Node>();
  n->text = ec.message();
  n->kind = KindOfCode(ec);
  n->code = ec;
  return Error(std::move(n));
}

Error Error::FromCode(const std::error_code& ec) {
  if (!ec) return {};
  return FromCode(boost::system::error_code(ec));
}

const std::string& Error::text() const noexcept { return node_ ? node_->text : kEmpty; }

const ErrorKind* Error::kind() const noexcept { return node_ ? node_->kind : nullptr; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

boost::system::error_code Error::code() const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return {};
}

bool Error::Is(const ErrorKind& kind) const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == &kind) return true;
  }
  return false;
}

bool Error::IsSame(const Error& sentinel) const noexcept {
  if (!sentinel.node_) return false;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares addresses, so two errors made separately from equal text differ.
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

}  // namespace brindlow
