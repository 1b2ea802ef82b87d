/*
 * Checks logging from the formatted call down to the bytes that reach a sink, the console or a
 * rotating file. The first group installs a sink that keeps finished lines in memory and compares
 * their text, level tag and prefixes. The console tests swap the process's standard output for a
 * pipe, since colours show only in the raw bytes. The file tests drive rotation with a fake clock
 * in a scratch directory. Sink and level are shared by the whole process, so a test that installs
 * its own sink has to replace it before it ends.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_file.h"
#include "base/time.h"
#include "base/xlog.h"
#include "support/run.h"

namespace brindlow::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects finished lines instead of writing them anywhere.
class CaptureSink : public Sink {
 public:
  // The view is copied into an owned string, so a test can still read the line after the logging
  // call has returned.
  void Write(Level, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Gives each test an empty sink at level Info. TearDown swaps in a fresh sink, so lines logged
// later do not land in the one this test looked at.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    SetSink(sink);
    // TearDown leaves the level alone, so it is set here: one test ends at Error and another at
    // Trace, which would otherwise carry over.
    SetLevel(Level::Info);
  }
  void TearDown() override { SetSink(std::make_shared<CaptureSink>()); }
  // The message part of the only captured line, after time, tag and caller.
  std::string Message(std::size_t i = 0) {
    // The dot does not match a newline, so the pattern also demands that a message is one line
    // closed by exactly one newline.
    static const std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[TDIWE]\] \[[^\]]+\] (.*)\n$)");
    std::smatch m;
    // A mismatch is recorded but does not stop the test. The match is then empty, and the function
    // returns an empty string.
    EXPECT_TRUE(std::regex_match(sink->lines.at(i), m, re)) << sink->lines.at(i);
    return m[1];
  }
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(LogTest, LineFormatHasTimeTagCallerAndMessage) {
  const auto before = std::chrono::system_clock::now();
  // Must stay directly above the Infof call, because the expected caller position is this line
  // plus one.
  const int line = __LINE__ + 1;
  Infof("hello %s %d", "world", 42);
  ASSERT_EQ(sink->lines.size(), 1u);
  const auto& text = sink->lines[0];
  // The timestamp is 23 characters: 10 for the date, a space, 8 for the time, a dot and 3 for
  // milliseconds. That puts the dot at index 19, and the first 16 characters end with the minute.
  EXPECT_EQ(text.substr(23), " [I] [base/log_test.cpp:" + std::to_string(line) + "] hello world 42\n");
  // The time is local time to the millisecond, close to now.
  const auto t0 = TimeText(before).substr(0, 16);
  EXPECT_EQ(text.substr(0, 16), t0);
  EXPECT_EQ(text[19], '.');
}

TEST_F(LogTest, FormattingRules) {
  struct Case {
    // Each row passes different argument types, so the call is wrapped in a lambda and made later
    // by the loop. In the spacing row, a space goes only between two operands that are both not
    // strings: 1 and 2 get one, 2 and "x" do not. In the last row, %l is a length modifier with no
    // verb after it, so 2 is left over and reported as extra.
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {[] { Warnf("100%d done"); }, "100%d done"},                 // no arguments: unchanged
      {[] { Warnf("", "plain text"); }, "plain text"},            // empty format: printed plainly
      {[] { Warnf("", 1, 2, "x", 3); }, "1 2x3"},                 // Go's Sprint spacing
      {[] { Warnf("%v and %t", 7, true); }, "7 and true"},        // Go verbs
      {[] { Warnf("err: %v", Error::New("bad")); }, "err: bad"},  // errors print their text
      {[] { Warnf("%s %s", "only one"); }, "only one %!s(MISSING)"},  // Go's marks for a broken format
      {[] { Warnf("%d", 1, "x"); }, "1%!(EXTRA string=x)"},
      {[] { Warnf("[%5s|%-4d|%03d|%x|%.2f|%q]", "ab", 7, 5, 255, 1.5, "a\"b"); }, R"([   ab|7   |005|ff|1.50|"a\"b"])"},
      // C length modifiers are accepted and change nothing.
      {[] { Warnf("after %lld ms", static_cast<long long>(-500)); }, "after -500 ms"},
      {[] { Warnf("%zu|%lu|%hhd|%5ld|%llx|%jd", std::size_t{3}, 4ul, 5, 6l, 255ull, std::intmax_t{7}); }, "3|4|5|    6|ff|7"},
      {[] { Warnf("%d%%|%l", 1, 2); }, "1%|%!(NOVERB)%!(EXTRA int=2)"},
  };
  for (auto& c : cases) {
    // Message() reads index 0, so the previous row's line has to go first.
    sink->lines.clear();
    c.log();
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(Message(), c.want);
  }
}

// Counts how often it is formatted.
struct Costly {
  // A pointer, because the formatter receives a const object and still has to count in the test's
  // own variable.
  int* formatted;
};
}  // namespace
}  // namespace brindlow::log

// A specialization of a fmt template cannot be declared inside brindlow::log, so both namespaces
// are closed before it and reopened after it. The base class supplies the parsing of the format
// spec.
template <>
struct fmt::formatter<brindlow::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const brindlow::log::Costly& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace brindlow::log {
namespace {

TEST_F(LogTest, LevelsFilterBeforeFormatting) {
  int formatted = 0;
  Tracef("%v", Costly{&formatted});
  Debugf("%v", Costly{&formatted});
  EXPECT_TRUE(sink->lines.empty());
  EXPECT_EQ(formatted, 0);
  Infof("%v", Costly{&formatted});
  EXPECT_EQ(formatted, 1);

  struct {
    const char* text;
    Level want;
  } parse[] = {{"WARN", Level::Warn}, {"verbose", Level::Info}, {"", Level::Info}, {"Trace", Level::Trace},
               {"error", Level::Error}};
  // Names match in either case, and an unknown or empty one falls back to Info.
  for (auto& p : parse) EXPECT_EQ(ParseLevel(p.text), p.want) << p.text;
  EXPECT_EQ(LevelName(static_cast<Level>(9)), "Level(9)");
  EXPECT_EQ(LevelName(Level::Debug), "debug");

  SetLevel(Level::Error);
  Warnf("dropped");
  Errorf("kept");
  // Two lines, because the Infof above already left one at index 0. Only the Errorf line is added
  // after the level was raised.
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[1].find(" [E] "), std::string::npos);
}

// Prefixes print in ascending priority, and equal priorities keep the order they were added in.
// "p1" with 1 therefore moves ahead of "run-1" with 10, while "zero", stored as 10, stays behind
// it. The spawned logger starts with its parent's prefixes, and what it adds later does not show
// up in the parent's lines.
TEST_F(LogTest, SessionPrefixes) {
  auto service = xlog::New();
  service->AddPrefix("runID", "run-1", 10);
  service->AddPrefix("runID", "run-2", 10);  // the first value stays
  auto proxy = service->Spawn();
  proxy->AppendPrefix("web");
  proxy->AddPrefix("early", "zero", 0);  // 0 is stored as 10: after the earlier ones
  proxy->AddPrefix("first", "p1", 1);
  proxy->Infof("dial %s", "ok");
  service->Infof("no args 100%");
  proxy->Infof("%d%% done", 50);
  auto odd = xlog::New();
  // The prefix holds a verb on purpose: it must be printed as it is and must not consume the
  // argument 1.
  odd->AppendPrefix("50%s");
  odd->Infof("x=%d", 1);
  ASSERT_EQ(sink->lines.size(), 4u);
  EXPECT_EQ(Message(0), "[p1] [run-1] [web] [zero] dial ok");
  EXPECT_EQ(Message(1), "[run-1] no args 100%");
  EXPECT_EQ(Message(2), "[p1] [run-1] [web] [zero] 50% done");
  EXPECT_EQ(Message(3), "[50%s] x=1");
  EXPECT_EQ(*service->PrefixText(), "[run-1] ");

  auto ctx = xlog::NewContext(Background(), proxy);
  EXPECT_EQ(xlog::FromContextSafe(ctx), proxy);
  // A context without a logger still yields a usable one with no prefixes, so the result can be
  // dereferenced directly.
  EXPECT_TRUE(xlog::FromContextSafe(Background())->Prefixes().empty());
}

TEST_F(LogTest, Writers) {
  SetLevel(Level::Trace);
  auto l = xlog::New();
  l->AppendPrefix("mux");
  auto w = xlog::NewTraceWriter(l);
  // The count returned is the full input, 2 + 13 + 1 + 1 = 17, although the logged message is
  // trimmed. A writer that returned less would be reporting a short write.
  EXPECT_EQ(w.Write("  stream opened \n"), 17u);
  auto wl = NewWriteLogger(Level::Warn);
  EXPECT_EQ(wl.Write("http: TLS handshake error\n\n"), 27u);
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(Message(0), "[mux] stream opened");
  EXPECT_NE(sink->lines[0].find(" [T] "), std::string::npos);
  EXPECT_EQ(Message(1), "http: TLS handshake error");
  EXPECT_NE(sink->lines[1].find(" [W] "), std::string::npos);
}

// Runs fn with standard output redirected into a pipe and returns what it wrote.
std::string CaptureStdout(const std::function<void()>& fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Text already buffered belongs to the real standard output. Without this flush it could come
  // out in the pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  // The pipe is read only after fn returns, so fn's output has to fit in the pipe's buffer. It
  // also has to be flushed by then, because the descriptor is switched back next.
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The read reaches end of file only because both copies of the write end are gone: the one on
  // standard output was replaced and fds[1] was closed.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(InitLogger, ConsoleColoursByLevel) {
  auto out = CaptureStdout([] {
    InitLogger("console", "TRACE", 3, false);
    Tracef("t");
    Debugf("d");
    Infof("i");
    Warnf("w");
    Errorf("e");
  });
  // The reset code follows the newline, so the colour spans the whole line. The tag class leaves
  // out T, because trace lines carry no colour, and each match pairs a colour with its tag.
  const std::regex line(R"(\x1b\[(1;3[1346])m\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[([DIWE])\] \[base/log_test\.cpp:\d+\] [diwe]\n\x1b\[0m)");
  std::vector<std::pair<std::string, std::string>> got;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) got.emplace_back((*it)[1], (*it)[2]);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"1;36", "D"}, {"1;34", "I"}, {"1;33", "W"}, {"1;31", "E"}};
  EXPECT_EQ(got, want) << out;
  // rfind with position 0 can match only at the very start, so this says that the output does not
  // begin with an escape.
  EXPECT_EQ(out.rfind("\x1b", 0), std::string::npos) << "the trace line comes first and is not coloured";
  EXPECT_NE(out.find("[T] "), std::string::npos);

  auto plain = CaptureStdout([] {
    InitLogger("console", "bogus", 3, true);  // unknown level: info
    Debugf("hidden");
    Infof("shown");
  });
  EXPECT_EQ(plain.find("hidden"), std::string::npos);
  EXPECT_NE(plain.find("[I] "), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // This test has no fixture, so it removes the console sink itself.
  SetSink(std::make_shared<CaptureSink>());
}

TEST(ConsoleColourWanted, OnlyOnATerminalWithoutNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;
    bool want;
  };
  // A null pointer stands for an unset variable. NO_COLOR can only switch colour off, never on
  // without a terminal.
  const Case cases[] = {
      {true, nullptr, true},
      {true, "", true},  // an empty NO_COLOR does not count
      {true, "1", false},
      {false, nullptr, false},
      {false, "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleColourWanted(c.terminal, c.no_color), c.want)
        << "terminal " << c.terminal << ", NO_COLOR " << (c.no_color ? c.no_color : "(unset)");
  }
}

// ---------------------------------------------------------------- rotating file

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rotation goes by local time while At() builds UTC times. With UTC as the zone, At(2026, 12,
    // 15, 0, 0, 0) is local midnight on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // Process id and test name keep parallel runs apart, and leftovers under the same name are
    // removed before the test.
    dir = fs::temp_directory_path() / ("brindlow-log-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  static Clock::TimePoint At(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // Years count from 1900 and months from 0, so December 2026 is stored as 126 and 11.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  static std::string Read(const fs::path& p) {
    // A missing file also reads as an empty string, so a test that expects empty content checks
    // existence separately.
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(RotatingFileTest, RotatesAtMidnightAndRemovesExpiredBackups) {
  FakeClock clock(At(2026, 12, 14, 22, 30, 0));
  const auto path = (dir / "logs" / "ryxc.log").string();
  auto file = std::make_shared<RotatingFile>(path, 3, clock);
  file->Write(Level::Info, "first day\n");
  EXPECT_EQ(fs::status(dir / "logs").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));

  // Backups of earlier days: one four days old (expired), one two days old (kept),
  // and a file that only looks similar.
  std::ofstream(dir / "logs" / "ryxc.20261210-000000.log") << "old";
  // Three days back from the rotation at 15 December 00:00 is 12 December, which lies between the
  // two dated backups.
  std::ofstream(dir / "logs" / "ryxc.20261213-000000.log") << "recent";
  std::ofstream(dir / "logs" / "ryxc.notadate.log") << "other";

  asio::io_context io;
  auto task = Task::Start(io.get_executor(), Background(), "rotation",
                          [&](ContextPtr ctx) -> Awaitable<void> { co_await file->RunRotation(ctx); });
  test::RunAsync(io, [&]() -> Awaitable<void> {
    while (clock.Sleepers() == 0) co_await Sleep(1ms);
    // The clock moves only once the rotation task is asleep on it. Moving it earlier could let the
    // task work out its first wait from the new time.
    clock.Set(At(2026, 12, 14, 23, 0, 0));  // a full hour that is not midnight
    while (clock.Sleepers() == 0) co_await Sleep(1ms);
    EXPECT_TRUE(fs::exists(path));
    // The task is asleep again by now, so it has already handled 23:00 and chosen not to rotate.
    EXPECT_FALSE(fs::exists(dir / "logs" / "ryxc.20261214-230000.log"));
    clock.Set(At(2026, 12, 15, 0, 0, 0));  // local midnight
    while (!fs::exists(dir / "logs" / "ryxc.20261215-000000.log")) co_await Sleep(1ms);
    while (clock.Sleepers() == 0) co_await Sleep(1ms);  // the one-minute pause after rotating
    task.Stop();
    // Joining ensures that the task has finished with the files before they are checked below.
    co_await task.Join();
  });

  EXPECT_EQ(Read(dir / "logs" / "ryxc.20261215-000000.log"), "first day\n");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(Read(path), "");  // the new file starts empty
  EXPECT_FALSE(fs::exists(dir / "logs" / "ryxc.20261210-000000.log"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "ryxc.20261213-000000.log"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "ryxc.notadate.log"));
  // This has to reach the newly opened file, not the one that was renamed to the backup.
  file->Write(Level::Info, "second day\n");
  EXPECT_EQ(Read(path), "second day\n");
}

TEST_F(RotatingFileTest, BackupNames) {
  // The stamp goes before the extension, or at the end if there is none. Only a dot in the last
  // path component counts, so the one in "log.d" is ignored.
  const auto t = At(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(RotatingFile::BackupName("/var/log/ryxc.log", t), "/var/log/ryxc.20260102-030405.log");
  EXPECT_EQ(RotatingFile::BackupName("/var/log/ryxc", t), "/var/log/ryxc.20260102-030405");
  EXPECT_EQ(RotatingFile::BackupName("/var/log.d/ryxc", t), "/var/log.d/ryxc.20260102-030405");
}

TEST_F(RotatingFileTest, ReplacedWriterNeverRotatesAgain) {
  FakeClock clock(At(2026, 12, 14, 23, 59, 0));
  const auto path = (dir / "ryxc.log").string();
  auto old_file = std::make_shared<RotatingFile>(path, 1, clock);
  // Both writers share one path, and the second appends to what the first wrote.
  auto new_file = std::make_shared<RotatingFile>(path, 1, clock);
  old_file->Write(Level::Info, "old\n");
  SetSink(old_file);
  SetSink(new_file);  // the old writer is retired
  new_file->Write(Level::Info, "new\n");

  clock.Set(At(2026, 12, 15, 0, 0, 0));
  // False means no error, which a successful rotation would return as well. The missing backup on
  // the next line is what proves that nothing happened.
  EXPECT_FALSE(old_file->Rotate());  // a retired writer does nothing
  EXPECT_FALSE(fs::exists(dir / "ryxc.20261215-000000.log"));
  old_file->Write(Level::Info, "lost\n");
  EXPECT_EQ(Read(path), "old\nnew\n");
  ASSERT_FALSE(new_file->Rotate());
  EXPECT_EQ(Read(dir / "ryxc.20261215-000000.log"), "old\nnew\n");
  SetSink(std::make_shared<CaptureSink>());
}

TEST_F(RotatingFileTest, UnwritableDirectoryIsReported) {
  FakeClock clock(At(2026, 12, 14, 12, 0, 0));
  fs::create_directories(dir);
  // A regular file in the place of a parent directory makes opening fail even for root, which
  // permission bits would not.
  std::ofstream(dir / "blocker") << "a file where a directory should be";
  RotatingFile file((dir / "blocker" / "ryxc.log").string(), 3, clock);
  file.Write(Level::Info, "x\n");  // must not crash; the failure goes to standard error
  // Write returns nothing, so Rotate is where the caller gets the failure as a value.
  auto err = file.Rotate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "get stat of logfile error: Not a directory");
}

}  // namespace
}  // namespace brindlow::log
