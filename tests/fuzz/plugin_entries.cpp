#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>

#include "base/context.h"
#include "client/plugin/http_proxy.h"
#include "client/plugin/socks5_server.h"
#include "fuzz_entries.h"
#include "net/pipe.h"

namespace brindlow::fuzz {

namespace {

// Nothing leaves the process: every host the input names refuses.
plugin::TcpDialer Refusing() {
  return [](std::string, std::uint16_t) -> Awaitable<Result<net::ConnPtr>> {
    co_return Error::FromCode(asio::error::connection_refused);
  };
}

// Writes the input from the client end, half-closes, and reads the answer to its end.
void Exchange(asio::io_context& io, net::Conn& client, const std::uint8_t* data, std::size_t size, std::string& answer,
              bool& read_all) {
  asio::co_spawn(io, [&client, data, size]() -> Awaitable<void> {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(data, size), kUseTuple);
    (void)n;
    if (!ec) client.CloseWrite();
  }, asio::detached);
  asio::co_spawn(io, [&client, &answer, &read_all]() -> Awaitable<void> {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kUseTuple);
      answer.append(buf, n);
      if (ec) break;
    }
    read_all = true;
  }, asio::detached);
}

template <class Done>
bool RunUntil(asio::io_context& io, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(10));
    if (io.stopped()) io.restart();
  }
  return done();
}

}  // namespace

void FuzzHttpProxyRequest(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto proxy = plugin::NewHTTPProxy("u", "p", Refusing());
  auto [server, client] = net::Pipe(io.get_executor());
  bool handled = false, read_all = false;
  std::string answer;
  asio::co_spawn(io, [&, conn = std::move(server)]() mutable -> Awaitable<void> {
    plugin::ConnectionInfo info;
    info.UnderlyingConn = conn.get();
    info.Conn = std::move(conn);
    auto handle = proxy->Handle(Background(), std::move(info));
    co_await std::move(handle);
    handled = true;
  }, asio::detached);
  Exchange(io, *client, data, size, answer, read_all);
  if (!RunUntil(io, [&] { return handled && read_all; })) __builtin_trap();  // a connection that never ends
  // Closing ends the server's tasks; run_for returns once nothing is left to run.
  proxy->Close();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (answer.empty()) return;
  // Every host refuses, so the answer is a refusal (after a "100 Continue" at most).
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) __builtin_trap();
  const int status = std::stoi(answer.substr(9, 3));
  if (status != 100 && status != 400 && status != 407 && status != 500) __builtin_trap();
}

void FuzzSocks5Server(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The first byte chooses whether the one user is required.
  const bool with_user = data[0] & 1;
  ++data;
  --size;
  asio::io_context io;
  auto [server, client] = net::Pipe(io.get_executor());
  bool served = false, read_all = false;
  std::string answer;
  asio::co_spawn(io, [&, conn = std::move(server)]() mutable -> Awaitable<void> {
    auto serve = plugin::ServeSocks5(*conn, with_user ? "u" : "", with_user ? "p" : "", Refusing());
    co_await std::move(serve);
    conn->Close();
    served = true;
  }, asio::detached);
  Exchange(io, *client, data, size, answer, read_all);
  if (!RunUntil(io, [&] { return served && read_all; })) __builtin_trap();
  // The answer is a method choice, then (with the user) the login's verdict, then
  // one refusal: nothing is ever granted, since every host refuses.
  const auto* out = reinterpret_cast<const unsigned char*>(answer.data());
  std::size_t at = 0;
  if (answer.empty()) return;
  if (answer.size() < 2 || out[0] != 5) __builtin_trap();
  const unsigned method = out[1];
  if (method != (with_user ? 2u : 0u) && method != 0xffu) __builtin_trap();
  at = 2;
  if (method == 0xff) {
    if (answer.size() != at) __builtin_trap();
    return;
  }
  if (with_user && answer.size() > at) {
    if (answer.size() < at + 2 || out[at] != 1 || out[at + 1] > 1) __builtin_trap();
    const bool refused = out[at + 1] == 1;
    at += 2;
    if (refused) {
      if (answer.size() != at) __builtin_trap();
      return;
    }
  }
  if (answer.size() == at) return;
  if (answer.size() != at + 10 || out[at] != 5 || (out[at + 1] != 5 && out[at + 1] != 7 && out[at + 1] != 8))
    __builtin_trap();
}

}  // namespace brindlow::fuzz
