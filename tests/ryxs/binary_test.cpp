// The ryxs program itself: configuration file, ready line, a client on the port
// it names, and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "msg/io.h"
#include "net/layer/crypto_conn.h"
#include "net/yamux/frame.h"
#include "ryxs/harness.h"
#include "support/co_assert.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "version/client_version.h"

// Runs the ryxs executable as a child process and judges it from outside: by the JSON event lines
// on its standard output, its exit status, its network port and its memory figures in /proc.
// RyxsProcess owns the child and the read end of the pipe. The server tests write a configuration
// with bindPort 0, start the child, and must read the ready line first, since that is where the
// chosen port is found. They then connect over loopback and end with StopWith, after which the
// output still in the pipe can be read.
extern char** environ;

namespace {

// ryxs started with its standard output on a pipe we read line by line.
class RyxsProcess {
 public:
  explicit RyxsProcess(const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe descriptors out of the child. The copy that adddup2 makes on
    // standard output does not inherit the flag, so it is the one write end the child holds.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_s = {RYXS_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // argv points into the strings of argv_s, so argv_s must be complete before the pointers are
    // taken and must outlive the spawn call. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, RYXS_PATH, &fa, nullptr, argv.data(), environ);
    // The parent must give up its own write end, or ReadLine would never see the end of the output
    // after the child has exited.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " RYXS_PATH);
  }
  // Covers a test that leaves early through a failed ASSERT: the child is killed and reaped, so
  // none outlives its test. After StopWith pid_ is -1 and just the pipe is closed.
  ~RyxsProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // The next line of standard output ("" at its end).
  std::string ReadLine() {
    // One read may bring several lines or part of one, so the rest waits in buf_: after "a\nb" the
    // call returns "a" and keeps "b". At the end of the output an unterminated rest is returned
    // once, then "". The read blocks for as long as the child is silent but still running.
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char b[512];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::exchange(buf_, {});
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  pid_t pid() const { return pid_; }
  // Sends sig and returns the exit status (-1 when it did not exit normally).
  int StopWith(int sig) {
    ::kill(pid_, sig);
    // Signal 0 delivers nothing, so StopWith(0) merely waits for a program that ends by itself.
    // The wait has no time limit.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped and its number may be reused, so the destructor must not signal it
    // again.
    pid_ = -1;
    // A child that dies of the signal itself gives -1, so a status of 0 after SIGTERM shows that
    // the program handled it and exited normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(RyxsProgram, PrintsTheReadyLineServesAndStopsCleanlyOnSigterm) {
  brindlow::test::TempDir dir;
  const auto config = dir.Write("ryxs.toml", R"(
bindAddr = "127.0.0.1"
bindPort = 0
[auth]
token = "do-not-print-me"
)");
  RyxsProcess ryxs({"-c", config});
  const auto line = ryxs.ReadLine();
  auto ready = brindlow::json::Parse(line);
  ASSERT_TRUE(ready.ok()) << line;
  EXPECT_EQ((*ready)["event"], "ready");
  const int port = (*ready)["bind_port"].get<int>();
  ASSERT_GT(port, 0);
  EXPECT_EQ(line.find("do-not-print-me"), std::string::npos);

  // Something listens there.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  EXPECT_FALSE(ec) << ec.message();
  s.close();

  EXPECT_EQ(ryxs.StopWith(SIGTERM), 0);
  EXPECT_EQ(ryxs.ReadLine(), "");  // nothing after the stop but the end of the output
}

TEST(RyxsProgram, StopsWithALiveSessionAndReportsItsProxyClosed) {
  using namespace brindlow;
  brindlow::test::TempDir dir;
  const auto config = dir.Write("ryxs.toml", R"(
bindAddr = "127.0.0.1"
bindPort = 0
[auth]
token = "s3cret"
[transport]
tcpMux = false
)");
  RyxsProcess ryxs({"-c", config});
  auto ready = json::Parse(ryxs.ReadLine());
  ASSERT_TRUE(ready.ok());
  const auto port = static_cast<std::uint16_t>((*ready)["bind_port"].get<int>());

  asio::io_context io;
  // Declared outside the coroutine so that the connection is still open when SIGTERM is sent, and
  // after io so that it is destroyed before it.
  net::ConnPtr control;
  // Not empty at first, so a coroutine that gives up before the reply fails the check below.
  std::string proxy_error = "no answer";
  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto login = ryxs::test::LoginRaw(port, ryxs::test::SignedLogin("s3cret", now));
    auto r = co_await std::move(login);
    CO_ASSERT_OK(r);
    CO_ASSERT_TRUE(r->resp.Error.empty());
    // After the login the control connection is used through the encrypting stream, keyed with the
    // configured token. It takes over r->conn, so messages from here on go through control.
    auto enc = net::EncryptStream(std::move(r->conn), "s3cret");
    CO_ASSERT_OK(enc);
    control = std::move(enc).value();
    msg::NewProxy p;
    p.ProxyName = "web";
    p.ProxyType = "tcp";
    auto send = ryxs::test::Send(*control, msg::Message{p});
    const Error sent = co_await std::move(send);
    CO_ASSERT_FALSE(sent);
    // Other messages may arrive before the reply and are skipped; a read error ends the coroutine.
    for (;;) {
      auto m = co_await msg::ReadMsg(*control);
      CO_ASSERT_OK(m);
      if (auto* resp = std::get_if<msg::NewProxyResp>(&m.value())) {
        proxy_error = resp->Error;
        break;
      }
    }
  });
  EXPECT_EQ(proxy_error, "");
  auto started = json::Parse(ryxs.ReadLine());
  ASSERT_TRUE(started.ok());
  EXPECT_EQ((*started)["event"], "proxy_started");
  EXPECT_EQ((*started)["name"], "web");
  EXPECT_GT((*started)["remote_port"].get<int>(), 0);

  EXPECT_EQ(ryxs.StopWith(SIGTERM), 0);
  // The child has already exited, but the pipe keeps what it wrote before that.
  auto closed = json::Parse(ryxs.ReadLine());
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ((*closed)["event"], "proxy_closed");
  EXPECT_EQ((*closed)["name"], "web");
  if (control) control->Close();
}

// A field of /proc/<pid>/status in KiB (-1 when absent).
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches at the start of the line with the colon included. stol then skips the blanks before
    // the number and stops at the unit behind it.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A client that opens streams of a yamux session without end, before any login, and
// reads what comes back only a little at a time: the server ends the session, and
// its memory stays near where it was.
TEST(RyxsProgram, StreamFloodBeforeALoginNeitherLastsNorGrowsTheServer) {
  using namespace brindlow::net::yamux;
  brindlow::test::TempDir dir;
  const auto config = dir.Write("ryxs.toml", R"(
bindAddr = "127.0.0.1"
bindPort = 0
sessionLoginTimeout = 3
[auth]
token = "s3cret"
)");
  RyxsProcess ryxs({"-c", config});
  auto ready = brindlow::json::Parse(ryxs.ReadLine());
  ASSERT_TRUE(ready.ok());
  const auto port = static_cast<std::uint16_t>((*ready)["bind_port"].get<int>());
  const long rss_before = StatusKiB(ryxs.pid(), "VmRSS");
  // Also rules out the -1 of a failed lookup, which would distort the growth computed later.
  ASSERT_GT(rss_before, 0);

  constexpr std::size_t kSyns = 50000;
  std::vector<std::uint8_t> syns(kSyns * kHeaderSize);
  // Each header opens one stream. Clients use odd yamux stream ids, so i = 0, 1, 2 gives 1, 3, 5
  // and the last id is 99999.
  for (std::size_t i = 0; i < kSyns; ++i) {
    EncodeHeader(Header{FrameType::kWindowUpdate, kFlagSYN, static_cast<std::uint32_t>(2 * i + 1), 0},
                 std::span<std::uint8_t, kHeaderSize>(syns.data() + i * kHeaderSize, kHeaderSize));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // Writes as fast as the server takes and reads 2 KiB every 50 ms, for 5 s (past the
  // session login timeout); then reads what is left until the end, for at most 10 s.
  std::size_t sent = 0;
  bool ended = false;
  const auto start = std::chrono::steady_clock::now();
  auto next_read = start;
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    // Once all is sent no event is asked for, and the poll serves as a 10 ms pause instead of a
    // busy loop.
    pollfd p{fd, static_cast<short>(sent < syns.size() ? POLLOUT : 0), 0};
    ::poll(&p, 1, 10);
    if (sent < syns.size() && (p.revents & POLLOUT)) {
      // Without MSG_NOSIGNAL, a send after the server has closed would raise SIGPIPE and end the
      // test program.
      const ssize_t n = ::send(fd, syns.data() + sent, syns.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
    }
    if (std::chrono::steady_clock::now() >= next_read) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
      next_read = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    }
  }
  // VmHWM is the peak resident size, so memory that was taken and given back in the meantime
  // counts too. It has to be read while the child is alive.
  const long peak_growth = StatusKiB(ryxs.pid(), "VmHWM") - rss_before;
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the session still runs after " << sent / kHeaderSize << " SYNs";
  // Far below what the unbounded parking of streams took (some 60 MiB for this flood).
  EXPECT_LT(peak_growth, 16 * 1024) << "KiB";
  EXPECT_EQ(ryxs.StopWith(SIGTERM), 0);
}

TEST(RyxsProgram, VersionFlagPrintsTheVersionAndExitsZero) {
  RyxsProcess ryxs({"--version"});
  EXPECT_EQ(ryxs.ReadLine(), std::string("ryxs ") + std::string(brindlow::ClientVersion()));
  EXPECT_EQ(ryxs.StopWith(0), 0);
}

TEST(RyxsProgram, BadConfigurationExitsWithStatusOne) {
  brindlow::test::TempDir dir;
  const auto config = dir.Write("ryxs.toml", "bindPort = \"seven\"\n");
  RyxsProcess ryxs({"-c", config});
  EXPECT_EQ(ryxs.ReadLine(), "");  // no ready line
  // The empty line above came from the end of the output, so the wait just collects the status.
  EXPECT_EQ(ryxs.StopWith(0), 1);
}

}  // namespace
