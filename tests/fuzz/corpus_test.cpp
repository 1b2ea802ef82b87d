// Feeds every seed of the fuzz corpus to its entry point, so the seeds run under
// every preset (and clean under ASan+UBSan) without libFuzzer.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_entries.h"

namespace {

namespace fs = std::filesystem;

// Passes each regular file directly inside the named corpus folder to entry and gives the number
// of files run. Callers require more than zero, so an empty folder fails the test instead of
// passing unnoticed. Subfolders are neither entered nor counted.
std::size_t RunCorpus(const std::string& name, void (*entry)(const std::uint8_t*, std::size_t)) {
  std::size_t count = 0;
  for (const auto& f : fs::directory_iterator(fs::path(CORPUS_DIR) / name)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    // The extra parentheses around the first iterator stop this from being parsed as a function
    // declaration. An empty seed gives size 0 and possibly a null pointer, which entry has to
    // accept.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Names the seed in gtest failures raised while entry runs. A trap ends the process before
    // this text can be printed.
    SCOPED_TRACE(f.path().string());
    entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  return count;
}

TEST(FuzzCorpus, VnetLinkSeedsRunClean) {
  EXPECT_GT(RunCorpus("vnet_link", brindlow::fuzz::FuzzVnetLink), 0u);
}

// The entry returns nothing and asserts nothing, so the seed count is the one gtest check here.
TEST(FuzzCorpus, ConfigLoadSeedsRunClean) {
  EXPECT_GT(RunCorpus("config_load", brindlow::fuzz::FuzzConfigLoad), 0u);
}

TEST(FuzzCorpus, HttpProxyRequestSeedsRunClean) {
  EXPECT_GT(RunCorpus("http_proxy_request", brindlow::fuzz::FuzzHttpProxyRequest), 0u);
}

TEST(FuzzCorpus, Socks5ServerSeedsRunClean) {
  EXPECT_GT(RunCorpus("socks5_server", brindlow::fuzz::FuzzSocks5Server), 0u);
}

TEST(FuzzCorpus, MsgBodySeedsRunClean) {
  EXPECT_GT(RunCorpus("msg_body", brindlow::fuzz::FuzzMsgBody), 0u);
}

TEST(FuzzCorpus, UpdateManifestSeedsRunClean) {
  EXPECT_GT(RunCorpus("update_manifest", brindlow::fuzz::FuzzUpdateManifest), 0u);
}

TEST(FuzzCorpus, Socks5ReplySeedsRunClean) {
  EXPECT_GT(RunCorpus("socks5_reply", brindlow::fuzz::FuzzSocks5Reply), 0u);
}

TEST(FuzzCorpus, HttpConnectResponseSeedsRunClean) {
  EXPECT_GT(RunCorpus("http_connect_response", brindlow::fuzz::FuzzHttpConnectResponse), 0u);
}

TEST(FuzzCorpus, NtlmChallengeSeedsRunClean) {
  EXPECT_GT(RunCorpus("ntlm_challenge", brindlow::fuzz::FuzzNtlmChallenge), 0u);
}

TEST(FuzzCorpus, SnappyReaderSeedsRunClean) {
  EXPECT_GT(RunCorpus("snappy_reader", brindlow::fuzz::FuzzSnappyReader), 0u);
}

TEST(FuzzCorpus, MsgFrameSeedsRunClean) {
  EXPECT_GT(RunCorpus("msg_frame", brindlow::fuzz::FuzzMsgFrame), 0u);
}

TEST(FuzzCorpus, YamuxFrameSeedsRunClean) {
  EXPECT_GT(RunCorpus("yamux_frame", brindlow::fuzz::FuzzYamuxFrames), 0u);
}

// A seed shorter than two bytes holds no length prefix: it feeds no datagram but still counts.
TEST(FuzzCorpus, KcpDatagramSeedsRunClean) {
  EXPECT_GT(RunCorpus("kcp_datagram", brindlow::fuzz::FuzzKcpDatagrams), 0u);
}

TEST(FuzzCorpus, YamuxSessionSeedsRunClean) {
  EXPECT_GT(RunCorpus("yamux_session", brindlow::fuzz::FuzzYamuxSession), 0u);
}

TEST(FuzzCorpus, WebSocketFrameSeedsRunClean) {
  EXPECT_GT(RunCorpus("websocket_frame", brindlow::fuzz::FuzzWebSocketFrames), 0u);
}

// The entry traps on a broken rule, ending the whole test program. An exchange that never finishes
// takes about ten seconds to be noticed.
TEST(FuzzCorpus, AdminRequestSeedsRunClean) {
  EXPECT_GT(RunCorpus("admin_request", brindlow::fuzz::FuzzAdminRequests), 0u);
}

TEST(FuzzCorpus, UDPTunnelSeedsRunClean) {
  EXPECT_GT(RunCorpus("udp_tunnel", brindlow::fuzz::FuzzUDPTunnelStream), 0u);
}

TEST(FuzzCorpus, VisitorConnSeedsRunClean) {
  EXPECT_GT(RunCorpus("visitor_conn", brindlow::fuzz::FuzzVisitorConn), 0u);
}

}  // namespace
