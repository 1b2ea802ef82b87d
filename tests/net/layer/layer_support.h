// Helpers for the stream layer tests: whole-stream reads and writes, a connection
// that records its write calls, files and peer programs.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/conn.h"

namespace brindlow::test {

using ByteVec = std::vector<unsigned char>;

struct ReadOutcome {
  ByteVec data;
  ErrorCode ec;  // the error that ended the stream (eof for a clean end)
};

// Reads until the stream fails, `chunk` bytes per read call.
inline Awaitable<ReadOutcome> ReadToEnd(net::Conn& c, std::size_t chunk = 16 * 1024) {
  ReadOutcome out;
  ByteVec buf(chunk);
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      out.ec = ec;
      co_return out;
    }
  }
}

inline Awaitable<ErrorCode> WriteAll(net::Conn& c, std::span<const unsigned char> data) {
  auto [ec, n] = co_await asio::async_write(c, asio::buffer(data.data(), data.size()), kUseTuple);
  co_return ec;
}

inline ByteVec RandomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  ByteVec b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

inline ByteVec TextLike(std::size_t n) {
  static const std::string words = "a tunnel joins a local service to a server; bytes flow both ways. ";
  ByteVec b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(words[(i * 7 + i / 13) % words.size()]);
  return b;
}

inline ByteVec ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

// A connection that keeps every write call it gets, and serves reads from a script.
class RecordingConn final : public net::Conn {
 public:
  explicit RecordingConn(Executor ex) : ex_(std::move(ex)) {}
  std::vector<ByteVec> writes;
  ByteVec wire() const {
    ByteVec all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  int closes = 0;
  ErrorCode write_error;  // when set, writes fail with it

  executor_type get_executor() override { return ex_; }
  net::Addr LocalAddr() const override { return {"pipe", "recording"}; }
  net::Addr RemoteAddr() const override { return {"pipe", "nowhere"}; }

 protected:
  void DoClose() override { ++closes; }
  void DoCloseWrite() override {}
  void DoRead(net::MutableBuffers, net::IoHandler h) override {
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::eof, 0); });
  }
  // One recorded entry per call, however many buffers it gathers.
  void DoWrite(net::ConstBuffers bufs, net::IoHandler h) override {
    auto ec = write_error;
    std::size_t n = 0;
    if (!ec) {
      ByteVec call;
      for (const auto& b : bufs) {
        auto* p = static_cast<const unsigned char*>(b.data());
        call.insert(call.end(), p, p + b.size());
      }
      n = call.size();
      writes.push_back(std::move(call));
    }
    asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

 private:
  Executor ex_;
};

// A unique scratch file path for this test.
inline std::filesystem::path ScratchPath(const std::string& name) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("brindlow-layer-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  std::filesystem::create_directories(dir);
  return dir / name;
}

inline void WriteFile(const std::filesystem::path& p, std::span<const unsigned char> data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline ByteVec ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return ByteVec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a shell command; returns its exit status and what it wrote to stderr.
struct CommandResult {
  int status;
  std::string stderr_text;
};
inline CommandResult RunCommand(const std::string& cmd) {
  auto err = ScratchPath("stderr.txt");
  int rc = std::system((cmd + " 2>" + err.string()).c_str());
  auto text = ReadFile(err);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, std::string(text.begin(), text.end())};
}

}  // namespace brindlow::test
