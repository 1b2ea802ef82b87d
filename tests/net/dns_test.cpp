/*
 * Tests the choice of DNS server against servers on loopback UDP ports. FakeDnsServer runs on the
 * same io_context as the test, answering while a dial or lookup is suspended, and records the
 * names it was asked for so a test can tell whether a lookup went through it. The server address
 * is set by a free function and not passed to DialTcp or ResolveTcp, so it stays in force for
 * later calls until it is set again.
 */
#include "net/dns.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/time.h"
#include "net/tcp.h"
#include "support/co_assert.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using asio::ip::udp;
using test::RunAsync;

// A DNS server on a loopback UDP port that knows one name: A records of
// "brindlow.test" point at 127.0.0.1, AAAA queries get an empty answer, every other
// name is unknown (NXDOMAIN). It notes the names asked for.

class FakeDnsServer {
 public:
  // Binds to a free port, then starts the serving loop detached. The loop uses this object's
  // members, and nothing joins it; closing the socket is what ends it.
  explicit FakeDnsServer(const Executor& ex) : socket_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, Serve(), asio::detached);
  }
  ~FakeDnsServer() {
    ErrorCode ignored;
    socket_.close(ignored);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
  const std::vector<std::string>& questions() const { return questions_; }

 private:
  Awaitable<void> Serve() {
    std::array<unsigned char, 512> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, kUseTuple);
      // The abort check comes first: after the destructor has closed the socket the pending
      // receive resumes with this error, and the short circuit leaves without touching socket_
      // again.
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      // A DNS header is 12 bytes, and Answer starts reading right behind it.
      if (ec || n < 12) continue;
      auto reply = Answer(std::vector<unsigned char>(buf.begin(), buf.begin() + n));
      if (!reply.empty()) co_await socket_.async_send_to(asio::buffer(reply), from, kUseTuple);
    }
  }

  // Turns a query into its reply, or returns an empty vector for a truncated one, which Serve then
  // leaves unanswered.
  std::vector<unsigned char> Answer(const std::vector<unsigned char>& q) {
    std::size_t pos = 12;
    std::string name;
    // The name is a run of labels, each a length byte and its text, closed by a zero byte. For
    // brindlow.test the length 8 sits at offset 12, the length 4 at 21 and the zero at 26, giving
    // the two labels joined by a dot.
    while (pos < q.size() && q[pos] != 0) {
      const std::size_t len = q[pos];
      if (pos + 1 + len > q.size()) return {};
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[pos + 1]), len);
      pos += 1 + len;
    }
    pos += 1;
    // Two bytes of type and two of class must follow the name. In the example they take offsets 27
    // to 30, so pos ends at 31.
    if (pos + 4 > q.size()) return {};
    const int qtype = q[pos] << 8 | q[pos + 1];
    pos += 4;
    // Recorded before the name is judged, so unknown names are noted too.
    questions_.push_back(name);

    const bool known = name == "brindlow.test";
    const bool with_record = known && qtype == 1;
    // Copying the query keeps its ID, by which the resolver matches the reply. Anything behind the
    // question is cut off, so the record counts below have to be cleared to match.
    std::vector<unsigned char> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(pos));  // header + question
    r[2] = 0x81;                              // response, recursion desired
    r[3] = known ? 0x80 : 0x83;               // recursion available; NXDOMAIN when unknown
    r[6] = 0;
    r[7] = with_record ? 1 : 0;               // answers
    r[8] = r[9] = r[10] = r[11] = 0;          // no authority or additional records
    // Must agree with the answer count in r[7]: a record is appended exactly when that count is 1.
    if (with_record) {
      const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      r.insert(r.end(), std::begin(answer), std::end(answer));
    }
    return r;
  }

  udp::socket socket_;
  std::vector<std::string> questions_;
};

struct JoinCase {
  const char* in;
  const char* want;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class DnsAddressTest : public testing::TestWithParam<JoinCase> {};

TEST_P(DnsAddressTest, AddsPort53WhenMissing) {
  SetDefaultDNSAddress(GetParam().in);
  EXPECT_EQ(DefaultDNSAddress(), GetParam().want);
}

// A bare IPv6 address gains brackets along with the port, since its own colons would otherwise run
// into the port's. Surrounding blanks are trimmed, and a port already given is kept.
INSTANTIATE_TEST_SUITE_P(Cases, DnsAddressTest,
                         testing::Values(JoinCase{"8.8.8.8", "8.8.8.8:53"}, JoinCase{" 10.0.0.1:5353 ", "10.0.0.1:5353"},
                                         JoinCase{"::1", "[::1]:53"}, JoinCase{"[::1]:5353", "[::1]:5353"},
                                         JoinCase{"", ""}, JoinCase{" \t ", ""}));

TEST(DefaultDns, EveryTcpDialAsksTheChosenServerAndBlankRestoresTheSystemResolver) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeDnsServer dns(ex);
    auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());

    SetDefaultDNSAddress(dns.Address());
    auto conn = co_await DialTcp("brindlow.test", listener->Port());
    CO_ASSERT_OK(conn);
    // Accepting after the dial has finished works because the kernel completes the connection in
    // the listen backlog.
    auto accepted = co_await listener->Accept();
    EXPECT_TRUE(accepted.ok());
    EXPECT_EQ((*conn)->RemoteAddr().address, "127.0.0.1:" + std::to_string(listener->Port()));
    // Searches the list instead of comparing it whole, since one dial may ask several questions,
    // such as A and AAAA.
    EXPECT_NE(std::find(dns.questions().begin(), dns.questions().end(), "brindlow.test"), dns.questions().end());

    auto unknown = co_await DialTcp("nowhere.brindlow.test", listener->Port());
    CO_ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().text().find("lookup nowhere.brindlow.test"), std::string::npos) << unknown.error().text();

    // Back on the system resolver the fake server hears nothing more; names from the
    // hosts file still resolve.
    SetDefaultDNSAddress(" ");
    // Counted after the switch, so that an equal count at the end shows neither the lookup nor the
    // dial reached the fake server.
    const auto asked = dns.questions().size();
    auto [ec, results] = co_await ResolveTcp("localhost", "80");
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(results.empty());
    auto again = co_await DialTcp("127.0.0.1", listener->Port());
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(dns.questions().size(), asked);
  });
}

TEST(DefaultDns, CancelledLookupEndsPromptly) {
  asio::io_context io;
  // A server that never answers: the lookup would wait for c-ares' retries.
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The socket is bound but never read. Queries are therefore swallowed, whereas an unbound port
  // could be reported as unreachable and end the lookup early.
  SetDefaultDNSAddress("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  RunAsync(io, [&]() -> Awaitable<void> {
    // The 100 ms limit must cancel the lookup itself and come back as a timeout error, not as a
    // failed resolution.
    auto r = co_await with_timeout(ResolveTcp("slow.brindlow.test", "80"), std::chrono::milliseconds(100));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(errkind::kTimeout));
  }, std::chrono::seconds(3));  // c-ares alone would retry for 6 s
  SetDefaultDNSAddress("");
}

}  // namespace
}  // namespace brindlow::net
