/*
 * Reads HTTP requests one after another from a connection, hands each to a handler as an
 * AdminRequest and writes back the AdminResponse it yields. The router overload only wraps the
 * router in a handler; the loop is in the other one. Write picks the way out: WriteFile for an
 * answer that holds a file, otherwise a Beast message with the body, or its length alone for HEAD.
 * Reads and writes each get a deadline set just before they start. The loop ends on an error or
 * after an answer that does not keep the connection.
 */
#include "client/admin/connection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace brindlow::admin {

namespace http = boost::beast::http;

namespace {

template <class Body>
void FillHeader(http::response<Body>& res, const AdminResponse& r, bool keep_alive) {
  res.result(static_cast<unsigned>(r.status));
  // The version is set before keep_alive, which chooses the Connection field by it: in HTTP/1.1
  // false writes "close" and true needs no field.
  res.version(11);
  // set replaces a field of the same name, so of two equal names in headers the last one goes out.
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
}

// A file body goes out in pieces; the time limit is for each piece, so a large file
// on a slow link is not cut short while it moves.
Awaitable<ErrorCode> WriteFile(net::Conn& conn, const AdminResponse& r, bool head, bool keep_alive,
                               std::chrono::seconds timeout) {
  // Only the header is a Beast message. Its body type is empty while content_length promises the
  // file's size, and the bytes follow by hand below.
  http::response<http::empty_body> res;
  FillHeader(res, r, keep_alive);
  res.content_length(r.file->size);
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
  http::response_serializer<http::empty_body> sr(res);
  auto [hec, hn] = co_await http::async_write_header(conn, sr, kUseTuple);
  (void)hn;
  if (hec || head) {
    conn.SetWriteDeadline(net::Deadline{});
    co_return hec;
  }
  std::vector<char> buf(64 * 1024);
  std::uint64_t sent = 0;
  while (sent < r.file->size) {
    // The minimum is taken in 64 bits, before the cast to size_t. A file of 150000 bytes goes out
    // as 65536, 65536 and 18928 bytes; an empty one never enters the loop.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), r.file->size - sent));
    const auto n = ::pread(r.file->fd, buf.data(), want, static_cast<off_t>(sent));
    // Nothing was read and sent has not moved, so the next turn asks for the same piece.
    if (n < 0 && errno == EINTR) continue;
    // The file shrank or cannot be read: the promised length cannot be kept, so the
    // connection ends short of it and the client sees the answer is incomplete.
    if (n <= 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
    conn.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
    auto [wec, wn] = co_await asio::async_write(conn, asio::buffer(buf.data(), static_cast<std::size_t>(n)), kUseTuple);
    (void)wn;
    if (wec) co_return wec;
    // async_write ends either with an error or with the whole piece written, so n can be added in
    // full.
    sent += static_cast<std::uint64_t>(n);
  }
  conn.SetWriteDeadline(net::Deadline{});
  co_return ErrorCode{};
}

Awaitable<ErrorCode> Write(net::Conn& conn, const AdminResponse& r, bool head, bool keep_alive,
                           std::chrono::seconds timeout) {
  if (r.file) co_return co_await WriteFile(conn, r, head, keep_alive, timeout);
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
  ErrorCode ec;
  if (head) {
    // The answer to HEAD has the length of the body it leaves out.
    http::response<http::empty_body> res;
    FillHeader(res, r, keep_alive);
    res.content_length(r.body.size());
    auto [wec, n] = co_await http::async_write(conn, res, kUseTuple);
    (void)n;
    ec = wec;
  } else {
    http::response<http::string_body> res;
    FillHeader(res, r, keep_alive);
    res.body() = r.body;
    // Sets Content-Length from the body, so the body has to be in place first.
    res.prepare_payload();
    auto [wec, n] = co_await http::async_write(conn, res, kUseTuple);
    (void)n;
    ec = wec;
  }
  conn.SetWriteDeadline(net::Deadline{});
  co_return ec;
}

}  // namespace

Awaitable<void> ServeConnection(net::Conn& conn, Router& router, ConnectionLimits limits) {
  // The handler holds a reference, so the router must outlive the returned coroutine.
  return ServeConnection(conn, [&router](AdminRequest req) { return router.Handle(std::move(req)); }, limits);
}

Awaitable<void> ServeConnection(net::Conn& conn, RequestHandler handler, ConnectionLimits limits) {
  // Kept outside the loop: a read may take in the start of the next request, and those bytes must
  // still be there on the next turn. The parser serves one message only and is made anew.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    conn.SetReadDeadline(std::chrono::steady_clock::now() + limits.read_timeout);
    auto [ec, n] = co_await http::async_read(conn, buffer, parser, kUseTuple);
    (void)n;
    // The limit was for reading this request and must not run on while the handler works, which
    // may take long, as a CPU profile does.
    conn.SetReadDeadline(net::Deadline{});
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // What the client sent cannot be answered in step: say why and close.
      AdminResponse bad;
      // The two limits are tested before the category, since they belong to the same category as
      // bad_method and would otherwise end as 400. With the default limit of 1048576, a body of
      // 1048577 bytes gives 413.
      if (ec == http::error::header_limit) {
        bad = TextResponse(431, "431 Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        bad = TextResponse(413, "413 Request Entity Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        bad = TextResponse(400, "400 Bad Request");
      } else {
        co_return;  // the connection itself failed (reset, time-out)
      }
      auto wrote = Write(conn, bad, false, false, limits.write_timeout);
      co_await std::move(wrote);
      co_return;
    }
    auto& req = parser.get();
    const bool keep_alive = req.keep_alive();
    const bool head = req.method() == http::verb::head;
    // Filled by position, in the order of AdminRequest's fields. A header the client did not send
    // becomes an empty string.
    AdminRequest in{std::string(req.method_string()), std::string(req.target()),
                    std::string(req[http::field::authorization]), std::string(req[http::field::accept_encoding]),
                    std::move(req.body())};
    auto handled = handler(std::move(in));
    const AdminResponse out = co_await std::move(handled);
    auto wrote = Write(conn, out, head, keep_alive, limits.write_timeout);
    const ErrorCode wec = co_await std::move(wrote);
    // Runs before the write error is looked at, so a stop still happens when the client has gone
    // before its answer.
    if (out.after_write) out.after_write();
    if (wec || !keep_alive) co_return;
  }
}

}  // namespace brindlow::admin
