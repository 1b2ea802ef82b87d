/*
 * Checks the message codec without a connection: the table of kind codes, the JSON bodies of the
 * records, and base64. The body cases pair a record with its exact text and run in both
 * directions, with NewMessageByKind supplying an empty record of the right type for UnmarshalBody
 * to fill. Key order, omitted fields and escaping are therefore all pinned down.
 */
#include <set>

#include <gtest/gtest.h>

#include "msg/msg_json.h"

namespace brindlow::msg {
namespace {

TEST(MsgKinds, TheTableHasEighteenDistinctCodes) {
  const std::string codes = "o1p2cwrsv3h4uinm56";
  std::set<char> seen;
  for (char c : codes) {
    auto m = NewMessageByKind(c);
    ASSERT_TRUE(m.has_value()) << c;
    // Going from code to record and back must give the same code. The size checks below tie the
    // list to the variant, so a new record type fails here until the test is extended.
    EXPECT_EQ(KindOf(*m), c);
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 18u);
  EXPECT_EQ(std::variant_size_v<Message>, 18u);
  // The length of 12 is given so that the final zero byte is tried as well.
  for (char c : std::string("xX0789aAz{ \0", 12)) EXPECT_FALSE(NewMessageByKind(c).has_value()) << int(c);
  EXPECT_EQ(KindOf(Message{Login{}}), 'o');
  EXPECT_EQ(KindOf(Message{NatHoleReport{}}), '6');
  EXPECT_EQ(kTypeNameNatHoleResp, "NatHoleResp");
}

TEST(MsgBodies, EmptyFieldsAreLeftOutExceptNestedRecords) {
  // Map entries come out sorted by key, so metas given as b, a are expected as a, b. In the packet
  // case the bytes 68 69 ff regroup into the sextets 26, 6, 39, 63, which spell aGn/.
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {ReqWorkConn{}, "{}"},
      {Ping{}, "{}"},
      {Pong{}, "{}"},
      {Login{}, R"({"client_spec":{}})"},
      {NatHoleResp{}, R"({"detect_behavior":{}})"},
      {Login{"1.4.1", "", "linux", "amd64", "alice", "key", 1700000000, "", {{"b", "2"}, {"a", "1"}}, "cap",
             ClientSpec{"desktop", true}, 2},
       R"({"version":"1.4.1","os":"linux","arch":"amd64","user":"alice","privilege_key":"key",)"
       R"("timestamp":1700000000,"metas":{"a":"1","b":"2"},"credential":"cap",)"
       R"("client_spec":{"type":"desktop","always_auth_pass":true},"pool_count":2})"},
      {LoginResp{"1.0", "run", "refused <bad>"}, R"({"version":"1.0","run_id":"run","error":"refused \u003cbad\u003e"})"},
      {NewProxyResp{"p", "", ""}, R"({"proxy_name":"p"})"},
      {CloseProxy{"p"}, R"({"proxy_name":"p"})"},
      {NewWorkConn{"r", "k", 5}, R"({"run_id":"r","privilege_key":"k","timestamp":5})"},
      {StartWorkConn{"p", "1.2.3.4", "", 65535, 0, ""}, R"({"proxy_name":"p","src_addr":"1.2.3.4","src_port":65535})"},
      {NewVisitorConn{"r", "p", "s", 9, false, true},
       R"({"run_id":"r","proxy_name":"p","sign_key":"s","timestamp":9,"use_compression":true})"},
      {NewVisitorConnResp{"p", "e"}, R"({"proxy_name":"p","error":"e"})"},
      {UDPPacket{Bytes{"hi\xff"}, UDPAddr{"::1", 53, "eth0"}, UDPAddr{"10.0.0.1", 0, ""}},
       R"({"c":"aGn/","l":{"IP":"::1","Port":53,"Zone":"eth0"},"r":{"IP":"10.0.0.1","Port":0,"Zone":""}})"},
      {NatHoleVisitor{"t", "p", true, "quic", "s", 1, {"1.1.1.1:1"}, {}},
       R"({"transaction_id":"t","proxy_name":"p","pre_check":true,"protocol":"quic","sign_key":"s",)"
       R"("timestamp":1,"mapped_addrs":["1.1.1.1:1"]})"},
      {NatHoleClient{"t", "p", "sid", {}, {"192.168.1.2:3"}},
       R"({"transaction_id":"t","proxy_name":"p","sid":"sid","assisted_addrs":["192.168.1.2:3"]})"},
      {NatHoleResp{"t", "s", "kcp", {"a"}, {}, NatHoleDetectBehavior{"sender", 1, 64, 0, 3000, {{1000, 2000}}, 0, 5}, ""},
       R"({"transaction_id":"t","sid":"s","protocol":"kcp","candidate_addrs":["a"],)"
       R"("detect_behavior":{"role":"sender","mode":1,"ttl":64,"read_timeout":3000,)"
       R"("candidate_ports":[{"from":1000,"to":2000}],"listen_random_ports":5}})"},
      {NatHoleSid{"t", "s", true, "n"}, R"({"transaction_id":"t","sid":"s","response":true,"nonce":"n"})"},
      {NatHoleReport{"s", true}, R"({"sid":"s","success":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalBody(c.m), c.want) << KindOf(c.m);
    // And back: the body decodes to an equal record.
    auto back = NewMessageByKind(KindOf(c.m));
    ASSERT_TRUE(back.has_value());
    // Decodes the expected text, not the encoder's output, so a mistake shared by both directions
    // cannot pass. Keys left out of the text keep the defaults of the fresh record, which is why
    // empty fields compare equal again.
    Error err = UnmarshalBody(c.want, *back);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(*back == c.m) << KindOf(c.m);
  }
}

TEST(MsgBodies, NewProxyWritesFieldsInOrder) {
  NewProxy p;
  p.ProxyName = "alice.web";
  p.ProxyType = "http";
  p.UseEncryption = true;
  p.BandwidthLimit = "1MB";
  p.LocalPort = 80;
  p.CustomDomains = {"a.com"};
  p.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  p.Multiplexer = "httpconnect";
  EXPECT_EQ(MarshalBody(p),
            R"({"proxy_name":"alice.web","proxy_type":"http","use_encryption":true,"bandwidth_limit":"1MB",)"
            R"("local_port":80,"custom_domains":["a.com"],"headers":{"X-A":"1","X-B":"2"},"multiplexer":"httpconnect"})");
}

TEST(MsgBodies, DecodingIgnoresUnknownKeysAndMatchesCase) {
  Message m = LoginResp{};
  ASSERT_FALSE(UnmarshalBody(R"({"RUN_ID":"r","Version":"2","extra":[1,2]})", m));
  EXPECT_EQ(std::get<LoginResp>(m), (LoginResp{"2", "r", ""}));

  Message bad = StartWorkConn{};
  // The port field is 16 bits wide, so 70000 must be refused, not wrapped to 4464.
  Error err = UnmarshalBody(R"({"src_port":70000})", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number 70000 into Go struct field StartWorkConn.src_port of type uint16");
  Message empty = Ping{};
  EXPECT_TRUE(UnmarshalBody("", empty));  // an empty body is not JSON
}

TEST(MsgBase64, StandardAlphabetWithStrictPadding) {
  // The last pair starts with a zero byte, hence the explicit length, and its sextets 0, 15, 63,
  // 62 reach the symbols / and +.
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.raw), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.raw);
  }
  // Zh== has the right shape but is refused: h is 33, binary 100001, and its low four bits fall
  // outside the single decoded byte. In Zg== those bits are zero. The others break the padding,
  // the alphabet or the order of the two.
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!A==", "=Zm9", "Zg==Zg=="})
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;

  Message m = UDPPacket{};
  Error err = UnmarshalBody(R"({"c":"not base64"})", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "illegal base64 data in JSON string");
}

}  // namespace
}  // namespace brindlow::msg
