// A Conn whose reads are served from a script, for the cases a well-behaved peer
// cannot produce: every split of a frame, a read that returns nothing, an end of
// stream at any byte. Each DoWrite call is recorded as one entry.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

#include "net/conn.h"

namespace brindlow::test {

class ScriptedConn final : public net::Conn {
 public:
  // Each read returns (at most) the next chunk; an empty chunk is a read that returns
  // no bytes and no error. After the last chunk, reads end with EOF.
  ScriptedConn(Executor ex, std::vector<std::string> chunks) : ex_(std::move(ex)), chunks_(chunks.begin(), chunks.end()) {}
  ~ScriptedConn() override { Close(); }

  executor_type get_executor() override { return ex_; }
  net::Addr LocalAddr() const override { return {"pipe", "script"}; }
  net::Addr RemoteAddr() const override { return {"pipe", "peer"}; }

  const std::vector<std::string>& writes() const { return writes_; }
  // Bytes the reader never asked for.
  std::string Unread() const {
    std::string out;
    for (const auto& c : chunks_) out += c;
    return out;
  }

 protected:
  void DoRead(net::MutableBuffers bufs, net::IoHandler h) override {
    if (chunks_.empty()) return Complete(std::move(h), asio::error::eof, 0);
    std::string& chunk = chunks_.front();
    std::size_t n = 0;
    for (const auto& b : bufs) {
      const std::size_t take = std::min(b.size(), chunk.size() - n);
      std::memcpy(b.data(), chunk.data() + n, take);
      n += take;
      if (n == chunk.size()) break;
    }
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    Complete(std::move(h), {}, n);
  }
  void DoWrite(net::ConstBuffers bufs, net::IoHandler h) override {
    std::string all;
    for (const auto& b : bufs) all.append(static_cast<const char*>(b.data()), b.size());
    writes_.push_back(all);
    Complete(std::move(h), {}, all.size());
  }
  void DoClose() override {}
  void DoCloseWrite() override {}

 private:
  void Complete(net::IoHandler h, ErrorCode ec, std::size_t n) {
    asio::post(ex_, asio::append(std::move(h), ec, n));
  }
  Executor ex_;
  std::deque<std::string> chunks_;
  std::vector<std::string> writes_;
};

}  // namespace brindlow::test
