#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>

#include "client/admin/connection.h"
#include "client/admin/router.h"
#include "fuzz_entries.h"
#include "net/pipe.h"

namespace brindlow::fuzz {

namespace {

bool KnownStatus(int status) {
  for (int s : {200, 301, 400, 401, 404, 405, 413, 431}) {
    if (s == status) return true;
  }
  return false;
}

}  // namespace

void FuzzAdminRequests(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  config::v1::WebServerConfig cfg;
  cfg.User = "admin";
  cfg.Password = "s3cret";
  int stops = 0;
  admin::RouterHooks hooks;
  hooks.proxy_statuses = [] { return std::optional<std::vector<proxy::WorkingStatus>>(); };
  hooks.stop = [&stops] { ++stops; };
  // No delay after a failed authentication: the fuzzer would wait more than it runs.
  admin::Router router(cfg, std::move(hooks), std::chrono::milliseconds(0));
  admin::ConnectionLimits limits;
  limits.header_bytes = 4096;
  limits.body_bytes = 4096;

  auto [server, client] = net::Pipe(io.get_executor());
  bool served = false, read_all = false;
  std::string answer;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    co_await admin::ServeConnection(*server, router, limits);
    server->Close();
    served = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    auto [ec, n] = co_await asio::async_write(*client, asio::buffer(data, size), kUseTuple);
    (void)n;
    if (!ec) client->CloseWrite();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kUseTuple);
      answer.append(buf, n);
      if (ec) break;
    }
    read_all = true;
  }, asio::detached);
  // Everything is in memory: the exchange ends as soon as the input is used up.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(served && read_all) && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(10));
    if (io.stopped()) io.restart();
  }
  if (!served || !read_all) __builtin_trap();  // a connection that never ends
  if (answer.empty()) return;
  // The first answer is a well-formed status line with a status the routes give.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) __builtin_trap();
  if (!KnownStatus(std::stoi(answer.substr(9, 3)))) __builtin_trap();
  // Nothing stops without the credentials (base64 has one spelling for them).
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (stops > 0 && input.find("YWRtaW46czNjcmV0") == std::string_view::npos) __builtin_trap();
}

}  // namespace brindlow::fuzz
