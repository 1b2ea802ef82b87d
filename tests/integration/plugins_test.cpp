// Client plugins at the end of a real tunnel: ryxs and `ryxc run` as processes, the
// plugin served to real clients (curl as HTTP and SOCKS5 client, Python for the
// replies curl never provokes) and a Python origin server behind it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "support/curl.h"
#include "support/fixture.h"

namespace brindlow::itest {
namespace {

// An origin server: answers every request with what it saw (method, path, body size
// and digest, a few headers), "/size/N" with N bytes of a pattern, "/eof/N" with N
// bytes ended by closing the connection (no length). Over TLS when given a
// certificate and key. Prints its port first.
constexpr const char* kOriginScript = R"PY(
import hashlib, http.server, socketserver, ssl, sys

def pattern(n):
    unit = bytes(range(256)) * 16
    return (unit * (n // len(unit) + 1))[:n]

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))
    def answer(self):
        print("request", self.path, flush=True)
        body = self.read_body()
        if self.path.startswith("/size/") or self.path.startswith("/eof/"):
            out = pattern(int(self.path.rsplit("/", 1)[1]))
            self.send_response(200)
            if self.path.startswith("/size/"):
                self.send_header("Content-Length", str(len(out)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(out)
            return
        seen = [self.command, self.path, "len=%d" % len(body), "sha=" + hashlib.sha256(body).hexdigest()]
        for h in ("Host", "Proxy-Authorization", "Proxy-Connection", "Expect", "X-Forwarded-For",
                  "X-Forwarded-Host", "X-Forwarded-Proto", "Forwarded"):
            seen.append("%s=%s" % (h, self.headers.get(h, "-").replace(" ", "_")))
        seen.append("names=" + ",".join(k for k in self.headers.keys() if k.lower().startswith("x-set")))
        out = (" ".join(seen) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("X-Origin", "one")
        self.send_header("X-Origin", "two")
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args):
        pass

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 512

srv = S(("127.0.0.1", 0), H)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("port", srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

class PluginEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    ASSERT_STRNE(CURL_PATH, "") << "curl is not installed";
    dir_.Write("origin.py", kOriginScript);
  }

  // A Python origin server; over TLS with the localhost certificate when tls.
  std::uint16_t StartOrigin(bool tls = false) {
    std::vector<std::string> argv{"/usr/bin/env", "python3", dir_.Path("origin.py")};
    if (tls) {
      auto [cert, key] = WriteLocalhostCert(dir_);
      cert_ = cert;
      argv.push_back(cert);
      argv.push_back(key);
    }
    origins_.push_back(std::make_unique<Process>("origin", argv));
    Watch(*origins_.back());
    auto line = origins_.back()->WaitLine(Stream::kOut, "port ");
    if (!line) return 0;
    return static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }

  // ryxc with one tcp proxy ending in the plugin (its TOML keys after "type"); the
  // remote port once the tunnel is running.
  std::uint16_t StartPlugin(const std::string& type, const std::string& plugin_keys = "",
                            const std::string& proxy_keys = "") {
    auto& server = StartServer({});
    ClientOptions co;
    co.server_port = server.bind_port();
    co.log_level = "debug";
    // localPort leads nowhere: with a plugin no local connection is made.
    co.proxies = {TcpProxy("plug", 1, 0, proxy_keys + "[proxies.plugin]\ntype = \"" + type + "\"\n" + plugin_keys)};
    client_ = &StartClient({co});
    const auto remote = server.WaitProxyStarted("plug");
    if (remote == 0 || !client_->WaitProxyRunning("plug")) return 0;
    return remote;
  }

  std::string ProxyUrl(std::uint16_t port, const std::string& credentials = "") const {
    return "http://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port);
  }

  // A Python snippet run to its end; its standard output lines.
  std::vector<std::string> RunPython(const std::string& code) {
    static int n = 0;
    const std::string path = dir_.Path("client" + std::to_string(++n) + ".py");
    dir_.Write("client" + std::to_string(n) + ".py", code);
    Process p("python client", {"/usr/bin/env", "python3", path});
    EXPECT_TRUE(p.WaitExit(30s).has_value()) << "the python client did not finish";
    p.WaitLine(Stream::kOut, "done", 5s);
    auto lines = p.Lines(Stream::kOut);
    if (HasFailure() || lines.empty() || lines.back() != "done") ADD_FAILURE() << p.Tail();
    return lines;
  }

  std::vector<std::unique_ptr<Process>> origins_;
  std::string cert_;
  Client* client_ = nullptr;
};

TEST_F(PluginEndToEnd, HttpProxyForwardsPlainRequestsAndTunnels) {
  const auto origin = StartOrigin();
  const auto tls_origin = StartOrigin(true);
  ASSERT_NE(origin, 0);
  ASSERT_NE(tls_origin, 0);
  const auto proxy = StartPlugin("http_proxy");
  ASSERT_NE(proxy, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(origin);
  const std::string post_body = Pattern(300 * 1024);
  dir_.Write("post.bin", post_body);
  const std::string post_sha = Sha256Hex(post_body);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body_contains;
  };
  const std::vector<Case> cases = {
      {"GET with a query", {"-x", ProxyUrl(proxy), base + "/a/b?x=1"}, 200,
       "GET /a/b?x=1 len=0 sha=" + Sha256Hex("") + " Host=127.0.0.1:" + std::to_string(origin) +
           " Proxy-Authorization=- Proxy-Connection=- Expect=-"},
      // curl asks for "100 Continue" first for a body this size; the body reaches the
      // origin whole, without the expectation.
      {"POST with a body", {"-x", ProxyUrl(proxy), "--data-binary", "@" + dir_.Path("post.bin"), base + "/post"}, 200,
       "POST /post len=" + std::to_string(post_body.size()) + " sha=" + post_sha},
      {"chunked POST",
       {"-x", ProxyUrl(proxy), "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir_.Path("post.bin"),
        base + "/chunked"},
       200, "POST /chunked len=" + std::to_string(post_body.size()) + " sha=" + post_sha},
      {"CONNECT to an HTTPS origin",
       {"-x", ProxyUrl(proxy), "--cacert", cert_, "https://localhost:" + std::to_string(tls_origin) + "/secure"}, 200,
       "GET /secure len=0"},
      {"CONNECT for plain HTTP",
       {"-p", "-x", ProxyUrl(proxy), base + "/tunnelled"}, 200, "GET /tunnelled len=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Curl(dir_, c.args);
    EXPECT_EQ(a.status, c.status) << a.error << a.headers;
    EXPECT_NE(a.body.find(c.body_contains), std::string::npos) << a.body;
  }

  // Every response header is copied, repeated ones too; a body that the origin ends
  // by closing arrives whole.
  const auto headers = Curl(dir_, {"-x", ProxyUrl(proxy), base + "/h"});
  EXPECT_NE(headers.headers.find("X-Origin: one\r\nX-Origin: two\r\n"), std::string::npos) << headers.headers;
  const auto eof = Curl(dir_, {"-x", ProxyUrl(proxy), base + "/eof/100000"});
  EXPECT_EQ(eof.status, 200) << eof.error;
  EXPECT_EQ(eof.body, Pattern(100000));

  // Several requests on one kept-alive connection to the proxy.
  const auto two = Curl(dir_, {"-x", ProxyUrl(proxy), base + "/one", "-o", dir_.Path("second"), base + "/two"});
  EXPECT_EQ(two.status, 200) << two.error;
  EXPECT_NE(ReadFile(dir_.Path("second")).find("GET /two "), std::string::npos);

  // Targets that cannot be reached: 500 with the error for a plain request, 400 for CONNECT.
  const ClosedPort nobody;
  ASSERT_NE(nobody.port(), 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(nobody.port());
  const auto plain_fail = Curl(dir_, {"-x", ProxyUrl(proxy), closed + "/x"});
  EXPECT_EQ(plain_fail.status, 500) << plain_fail.error;
  EXPECT_NE(plain_fail.body.find("refused"), std::string::npos) << plain_fail.body;
  const auto tunnel_fail = Curl(dir_, {"-p", "-x", ProxyUrl(proxy), closed + "/x"});
  EXPECT_NE(tunnel_fail.error.find("400"), std::string::npos) << tunnel_fail.error;

  ASSERT_TRUE(client_->process().WaitLine(Stream::kOut, "handle by plugin: http_proxy"));
  EXPECT_TRUE(client_->process().WaitLine(Stream::kOut, "handle by plugin finished"));
  // The proxy's localPort is never dialled while a plugin takes the connections.
  EXPECT_EQ(client_->process().Count(Stream::kOut, "connect to local service"), 0u);
}

TEST_F(PluginEndToEnd, HttpProxyConnectOnAKeptAliveConnectionAndLowerCaseMethod) {
  const auto origin = StartOrigin();
  ASSERT_NE(origin, 0);
  const auto proxy = StartPlugin("http_proxy");
  ASSERT_NE(proxy, 0);
  // A plain request first, then CONNECT on the same connection (served by the HTTP
  // server); then a connection that opens with "connect" in lower case.
  const auto lines = RunPython(R"PY(
import socket
def read_head(s, buf=b""):
    while b"\r\n\r\n" not in buf:
        d = s.recv(4096)
        if not d: break
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head.decode(), rest
origin = )PY" + std::to_string(origin) + R"PY(
proxy = )PY" + std::to_string(proxy) + R"PY(
s = socket.create_connection(("127.0.0.1", proxy), timeout=10)
s.sendall(b"GET http://127.0.0.1:%d/first HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (origin, origin))
head, rest = read_head(s)
length = int([l.split(":")[1] for l in head.split("\r\n") if l.lower().startswith("content-length")][0])
while len(rest) < length: rest += s.recv(4096)
print(head.split("\r\n")[0], rest[:length].decode().split()[1])
# CONNECT with the tunnelled request in the same segment.
s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\nGET /inside HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % origin)
data = b""
while True:
    d = s.recv(4096)
    if not d: break
    data += d
print(repr(data[:19]))
print("inside" if b"GET /inside len=0" in data else "missing")
t = socket.create_connection(("127.0.0.1", proxy), timeout=10)
t.sendall(b"connect 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin)
head, _ = read_head(t)
print(head)
print("done")
)PY");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "HTTP/1.1 200 OK /first");
  EXPECT_EQ(lines[1], "b'HTTP/1.1 200 OK\\r\\n\\r\\n'");
  EXPECT_EQ(lines[2], "inside");
  EXPECT_EQ(lines[3], "HTTP/1.1 200 OK");
}

TEST_F(PluginEndToEnd, HttpProxyAuthentication) {
  const auto origin = StartOrigin();
  ASSERT_NE(origin, 0);
  const auto proxy = StartPlugin("http_proxy", "httpUser = \"alice\"\nhttpPassword = \"wonder\"\n");
  ASSERT_NE(proxy, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin) + "/auth";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    bool delayed;
    std::string connection;  // the Connection header of the answer
  };
  const std::vector<Case> cases = {
      {"right credentials", {"-x", ProxyUrl(proxy, "alice:wonder"), url}, 200, false, ""},
      {"no credentials", {"-x", ProxyUrl(proxy), url}, 407, false, ""},
      {"wrong password", {"-x", ProxyUrl(proxy, "alice:nope"), url}, 407, true, ""},
      {"wrong user", {"-x", ProxyUrl(proxy, "bob:wonder"), url}, 407, true, ""},
      {"not Base64", {"-x", ProxyUrl(proxy), "-H", "Proxy-Authorization: Basic %%%", url}, 407, false, ""},
      {"no colon", {"-x", ProxyUrl(proxy), "-H", "Proxy-Authorization: Basic YWxpY2U=", url}, 407, false, ""},
      // The scheme word is not looked at.
      {"any scheme word", {"-x", ProxyUrl(proxy), "-H", "Proxy-Authorization: Foo YWxpY2U6d29uZGVy", url}, 200,
       false, ""},
      {"CONNECT with credentials", {"-p", "-x", ProxyUrl(proxy, "alice:wonder"), url}, 200, false, ""},
      {"CONNECT with a wrong password", {"-p", "-x", ProxyUrl(proxy, "alice:nope"), url}, 407, true, "close"},
      {"CONNECT without credentials", {"-p", "-x", ProxyUrl(proxy), url}, 407, false, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Curl(dir_, c.args);
    // A refused tunnel has no HTTP answer of its own: curl shows the CONNECT's.
    if (c.connection.empty()) {
      EXPECT_EQ(a.status, c.status) << a.error << a.headers;
    }
    if (c.status == 407) {
      EXPECT_EQ(a.Header("Proxy-Authenticate"), "Basic") << a.headers;
      if (!c.connection.empty()) {
        EXPECT_NE(a.headers.find("HTTP/1.1 407 Not authorized\r\n"), std::string::npos) << a.headers;
        EXPECT_EQ(a.Header("Connection"), c.connection) << a.headers;
      }
    } else {
      // Credentials for the proxy never travel on.
      EXPECT_NE(a.body.find("Proxy-Authorization=-"), std::string::npos) << a.body;
    }
    if (c.delayed) EXPECT_GE(a.seconds, 0.2);
  }
}

TEST_F(PluginEndToEnd, HttpProxyCarriesManyDownloadsAtOnce) {
  const auto origin = StartOrigin();
  ASSERT_NE(origin, 0);
  const auto proxy = StartPlugin("http_proxy");
  ASSERT_NE(proxy, 0);
  // 200 downloads in flight together from one curl, each of its own size.
  constexpr int kDownloads = 200;
  std::vector<std::string> argv{CURL_PATH, "-sS", "--max-time", "60", "-x", ProxyUrl(proxy), "--parallel",
                                "--parallel-max", std::to_string(kDownloads)};
  for (int i = 0; i < kDownloads; ++i) {
    argv.push_back("-o");
    argv.push_back(dir_.Path("dl" + std::to_string(i)));
    argv.push_back("http://127.0.0.1:" + std::to_string(origin) + "/size/" + std::to_string(20000 + i * 97));
  }
  Process curl("curl", argv);
  const auto status = curl.WaitExit(90s);
  ASSERT_TRUE(status.has_value()) << "curl did not finish";
  EXPECT_EQ(*status, 0) << curl.Tail();
  int good = 0;
  for (int i = 0; i < kDownloads; ++i) good += ReadFile(dir_.Path("dl" + std::to_string(i))) == Pattern(20000 + i * 97);
  EXPECT_EQ(good, kDownloads);
}

TEST_F(PluginEndToEnd, Socks5WithoutCredentials) {
  const auto origin = StartOrigin();
  ASSERT_NE(origin, 0);
  const auto proxy = StartPlugin("socks5");
  ASSERT_NE(proxy, 0);
  const auto a = Curl(dir_, {"--socks5-hostname", "127.0.0.1:" + std::to_string(proxy),
                             "http://localhost:" + std::to_string(origin) + "/via-socks"});
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_NE(a.body.find("GET /via-socks len=0"), std::string::npos) << a.body;
  // A client that offers only user/password is turned away when none is configured.
  const auto lines = RunPython(R"PY(
import socket
s = socket.create_connection(("127.0.0.1", )PY" + std::to_string(proxy) + R"PY(), timeout=10)
s.sendall(b"\x05\x01\x02")
print(s.recv(16).hex())
print("done")
)PY");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "05ff");
}

TEST_F(PluginEndToEnd, Socks5WithCredentialsAndEveryRefusal) {
  const auto origin = StartOrigin();
  ASSERT_NE(origin, 0);
  const auto proxy = StartPlugin("socks5", "username = \"sam\"\npassword = \"pw1\"\n");
  ASSERT_NE(proxy, 0);
  const std::string url = "http://localhost:" + std::to_string(origin) + "/socks-auth";
  const auto good = Curl(dir_, {"--proxy", "socks5h://sam:pw1@127.0.0.1:" + std::to_string(proxy), url});
  EXPECT_EQ(good.status, 200) << good.error;
  EXPECT_NE(good.body.find("GET /socks-auth len=0"), std::string::npos) << good.body;
  const auto bad = Curl(dir_, {"--proxy", "socks5h://sam:nope@127.0.0.1:" + std::to_string(proxy), url});
  EXPECT_EQ(bad.status, 0);
  EXPECT_NE(bad.error, "");

  const std::string closed_port = std::to_string(FreePort());
  const auto lines = RunPython(R"PY(
import socket, struct
proxy = )PY" + std::to_string(proxy) + R"PY(
def session(greeting, auth=None, request=None):
    s = socket.create_connection(("127.0.0.1", proxy), timeout=10)
    s.sendall(greeting)
    out = [s.recv(2).hex()]
    if auth is not None:
        s.sendall(auth)
        out.append(s.recv(2).hex())
    if request is not None:
        s.sendall(request)
        out.append(s.recv(64).hex())
    rest = s.recv(16)  # the server closes after a refusal
    out.append("closed" if rest == b"" else "open:" + rest.hex())
    return " ".join(out)
login = b"\x01\x03sam\x03pw1"
def connect(atyp_and_addr, port, cmd=1):
    return bytes([5, cmd, 0]) + atyp_and_addr + struct.pack(">H", port)
ipv4 = b"\x01\x7f\x00\x00\x01"
print(session(b"\x05\x01\x00"))
print(session(b"\x05\x01\x02", b"\x01\x03sam\x03bad"))
print(session(b"\x05\x02\x00\x02", login, connect(ipv4, )PY" + closed_port + R"PY()))
print(session(b"\x05\x01\x02", login, connect(ipv4, 80, cmd=2)))
print(session(b"\x05\x01\x02", login, b"\x05\x01\x00\x09"))
s = socket.create_connection(("127.0.0.1", proxy), timeout=10)
s.sendall(b"\x05\x01\x02" + login + connect(b"\x03\x09localhost", )PY" + std::to_string(origin) + R"PY())
head = s.recv(2) + s.recv(2)
reply = s.recv(16)
print(head.hex(), reply[:2].hex(), reply[3], len(reply))
print("done")
)PY");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "05ff closed") << "no acceptable method";
  EXPECT_EQ(lines[1], "0502 0101 closed") << "wrong password";
  EXPECT_EQ(lines[2], "0502 0100 05050001000000000000 closed") << "connection refused";
  EXPECT_EQ(lines[3], "0502 0100 05070001000000000000 closed") << "command not supported";
  EXPECT_EQ(lines[4], "0502 0100 05080001000000000000 closed") << "address type not supported";
  // Granted: the reply carries the IPv4 address and port the server dialled from.
  EXPECT_EQ(lines[5], "05020100 0500 1 10");
}

TEST_F(PluginEndToEnd, StaticFileServesOnlyItsFolder) {
  // site/ is served; secret.txt beside it must never come out, also not through the
  // links inside site/ that point out.
  namespace fs = std::filesystem;
  const std::string site = dir_.Path("site");
  fs::create_directories(site + "/sub");
  dir_.Write("site/a.txt", "file a\n");
  dir_.Write("site/sub/b.txt", "file b\n");
  dir_.Write("site/sub/<odd> & name.txt", "odd\n");
  std::string script;
  for (int i = 0; i < 300; ++i) script += "console.log('line " + std::to_string(i % 5) + "');\n";
  dir_.Write("site/app.js", script);
  dir_.Write("secret.txt", "TOP SECRET\n");
  // Larger than what the server reads whole: it goes out from the file in pieces.
  const std::string big = Pattern((40u << 20) + 123);
  dir_.Write("site/big.bin", big);
  fs::create_directory_symlink(dir_.Path(""), site + "/out");
  fs::create_symlink(dir_.Path("secret.txt"), site + "/secret_link");
  fs::create_symlink(site + "/a.txt", site + "/a_link");

  const auto port = StartPlugin("static_file", "localPath = \"" + site +
                                                   "\"\nstripPrefix = \"files\"\nhttpUser = \"u\"\nhttpPassword = \"p\"\n");
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;  // exact, unless empty
    std::string header, value;
  };
  const std::vector<Case> cases = {
      {"a file below the prefix", {"-u", "u:p", base + "/files/a.txt"}, 200, "file a\n", "", ""},
      {"a file with a query", {"-u", "u:p", base + "/files/a.txt?v=2"}, 200, "file a\n", "", ""},
      {"a link inside the folder", {"-u", "u:p", base + "/files/a_link"}, 200, "file a\n", "", ""},
      {"outside the prefix", {"-u", "u:p", base + "/a.txt"}, 404, "", "", ""},
      {"POST gets no file", {"-u", "u:p", "-X", "POST", base + "/files/a.txt"}, 405, "", "", ""},
      {"no credentials", {base + "/files/a.txt"}, 401, "Unauthorized\n", "WWW-Authenticate", "Basic realm=\"Restricted\""},
      {"wrong password", {"-u", "u:x", base + "/files/a.txt"}, 401, "Unauthorized\n", "", ""},
      {"listing of a folder", {"-u", "u:p", base + "/files/sub/"}, 200,
       "<pre>\n<a href=\"%3Codd%3E%20%26%20name.txt\">&lt;odd&gt; &amp; name.txt</a>\n<a href=\"b.txt\">b.txt</a>\n"
       "</pre>\n",
       "Content-Type", "text/html; charset=utf-8"},
      {"a folder without its slash", {"-u", "u:p", base + "/files/sub"}, 301, "", "Location", "sub/"},
      {"compressed", {"-u", "u:p", "--compressed", base + "/files/app.js"}, 200, script, "Content-Encoding", "gzip"},
      {"not compressed unasked", {"-u", "u:p", base + "/files/app.js"}, 200, script, "Content-Encoding", ""},
      {"a large file", {"-u", "u:p", "--compressed", base + "/files/big.bin"}, 200, big, "Content-Length",
       std::to_string(big.size())},
      {"dot-dot", {"-u", "u:p", "--path-as-is", base + "/files/../secret.txt"}, 404, "", "", ""},
      {"dot-dot twice", {"-u", "u:p", "--path-as-is", base + "/files/sub/../../secret.txt"}, 404, "", "", ""},
      {"encoded dot-dot", {"-u", "u:p", "--path-as-is", base + "/files/%2e%2e/secret.txt"}, 404, "", "", ""},
      {"encoded slashes", {"-u", "u:p", "--path-as-is", base + "/files/..%2f..%2fsecret.txt"}, 404, "", "", ""},
      {"encoded backslashes", {"-u", "u:p", "--path-as-is", base + "/files/..%5csecret.txt"}, 404, "", "", ""},
      {"folder link pointing out", {"-u", "u:p", base + "/files/out/secret.txt"}, 404, "", "", ""},
      {"file link pointing out", {"-u", "u:p", base + "/files/secret_link"}, 404, "", "", ""},
      {"listing through a link pointing out", {"-u", "u:p", base + "/files/out/"}, 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Curl(dir_, c.args);
    EXPECT_EQ(a.status, c.status) << a.error << a.headers;
    if (!c.body.empty()) EXPECT_TRUE(a.body == c.body) << "the body differs: " << a.body.size() << " bytes";
    EXPECT_EQ(a.body.find("TOP SECRET"), std::string::npos);
    if (!c.header.empty()) EXPECT_EQ(a.Header(c.header), c.value) << a.headers;
    if (c.name == "wrong password") EXPECT_GE(a.seconds, 0.2);
  }
  // The compressed form really is what went over the wire.
  const auto raw = Curl(dir_, {"-u", "u:p", "-H", "Accept-Encoding: gzip", base + "/files/app.js"});
  EXPECT_LT(raw.body.size(), script.size() / 4);
}

TEST_F(PluginEndToEnd, StaticFileWithoutPrefixOrCredentials) {
  const std::string site = dir_.Path("site");
  std::filesystem::create_directories(site);
  dir_.Write("site/index.html", "<h1>home</h1>");
  const auto port = StartPlugin("static_file", "localPath = \"" + site + "\"\n");
  ASSERT_NE(port, 0);
  const auto a = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "<h1>home</h1>");
}

TEST_F(PluginEndToEnd, UnixDomainSocketBridgesBytes) {
  const std::string path = dir_.Path("echo.sock");
  Process socat("socat", {"/usr/bin/socat", "UNIX-LISTEN:" + path + ",fork", "EXEC:/bin/cat"});
  Watch(socat);
  for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
  const auto port = StartPlugin("unix_domain_socket", "unixPath = \"" + path + "\"\n");
  ASSERT_NE(port, 0);
  auto s = Socket::Connect(port);
  ASSERT_TRUE(s);
  EXPECT_EQ(EchoRoundTrip(*s, Pattern(200 * 1024)), "");
}

TEST_F(PluginEndToEnd, UnixDomainSocketSendsTheProxyHeaderFirst) {
  ASSERT_STRNE(HAPROXY_PATH, "") << "haproxy is not installed (scripts/install-deps installs it)";
  // haproxy reads the header on its Unix socket (accept-proxy) and passes what it
  // understood on as its own v1 line (send-proxy).
  LocalService backend(ServiceKind::kProxyLine);
  const std::string path = dir_.Path("haproxy.sock");
  const std::string cfg = dir_.Write(
      "haproxy.cfg", "global\n  log stderr format raw local0\n"
                     "defaults\n  mode tcp\n  log global\n"
                     "  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                     "frontend fe\n  bind unix@" + path + " accept-proxy\n  default_backend be\n"
                     "backend be\n  server s1 127.0.0.1:" + std::to_string(backend.port()) + " send-proxy\n");
  Process haproxy("haproxy", {HAPROXY_PATH, "-f", cfg, "-db"});
  Watch(haproxy);
  for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
  const auto port = StartPlugin("unix_domain_socket", "unixPath = \"" + path + "\"\n",
                                "transport.proxyProtocolVersion = \"v2\"\n");
  ASSERT_NE(port, 0);
  auto user = Socket::Connect(port, "127.0.0.2");
  ASSERT_TRUE(user);
  ASSERT_EQ(EchoRoundTrip(*user, "through a unix socket"), "");
  const auto lines = backend.ProxyLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("PROXY TCP4 127.0.0.2 ", 0), 0u) << lines[0];
  std::istringstream fields(lines[0]);
  std::string proxy, family, src, dst;
  int src_port = 0, dst_port = 0;
  fields >> proxy >> family >> src >> dst >> src_port >> dst_port;
  EXPECT_EQ(src_port, user->LocalPort()) << lines[0];
  EXPECT_EQ(dst_port, port) << lines[0];
}

TEST_F(PluginEndToEnd, UnixDomainSocketThatIsNotThere) {
  const std::string path = dir_.Path("missing.sock");
  const auto port = StartPlugin("unix_domain_socket", "unixPath = \"" + path + "\"\n");
  ASSERT_NE(port, 0);
  auto s = Socket::Connect(port);
  ASSERT_TRUE(s);
  // The user's connection ends without a byte; the client says why.
  EXPECT_NE(EchoRoundTrip(*s, "x"), "");
  EXPECT_TRUE(client_->process().WaitLine(Stream::kOut, "dial to uds " + path + " error: "));
}

// The four reverse proxies, each before its kind of local service, seen by curl.
TEST_F(PluginEndToEnd, ReverseProxiesRewriteAsTheirKindSays) {
  const auto origin = StartOrigin();
  const auto tls_origin = StartOrigin(true);
  ASSERT_NE(origin, 0);
  ASSERT_NE(tls_origin, 0);
  const std::string local = "127.0.0.1:" + std::to_string(origin);
  const std::string tls_local = "127.0.0.1:" + std::to_string(tls_origin);
  auto [cert, key] = WriteLocalhostCert(dir_);
  const std::string common = "hostHeaderRewrite = \"rewritten.test\"\nrequestHeaders.set.x-set-one = \"1\"\n";
  struct Case {
    std::string type;
    std::string keys;
    bool https;             // the user speaks TLS to the plugin
    std::string expected;   // part of what the origin saw
  };
  const std::vector<Case> cases = {
      {"http2http", "localAddr = \"" + local + "\"\n" + common, false,
       "Host=rewritten.test Proxy-Authorization=- Proxy-Connection=- Expect=- X-Forwarded-For=- X-Forwarded-Host=- "
       "X-Forwarded-Proto=- Forwarded=- names=X-Set-One"},
      {"http2https", "localAddr = \"" + tls_local + "\"\n" + common, false,
       "Host=rewritten.test Proxy-Authorization=- Proxy-Connection=- Expect=- X-Forwarded-For=1.2.3.4 "
       "X-Forwarded-Host=orig.test X-Forwarded-Proto=gopher Forwarded=- names=X-Set-One"},
      {"https2http", "localAddr = \"" + local + "\"\ncrtPath = \"" + cert + "\"\nkeyPath = \"" + key + "\"\n", true,
       "Host=localhost:PORT Proxy-Authorization=- Proxy-Connection=- Expect=- X-Forwarded-For=1.2.3.4,_127.0.0.2 "
       "X-Forwarded-Host=localhost:PORT X-Forwarded-Proto=https Forwarded=- names="},
      {"https2https", "localAddr = \"" + tls_local + "\"\ncrtPath = \"" + cert + "\"\nkeyPath = \"" + key + "\"\n" + common,
       true,
       "Host=rewritten.test Proxy-Authorization=- Proxy-Connection=- Expect=- X-Forwarded-For=1.2.3.4,_127.0.0.2 "
       "X-Forwarded-Host=localhost:PORT X-Forwarded-Proto=https Forwarded=- names=X-Set-One"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto port = StartPlugin(c.type, c.keys);
    ASSERT_NE(port, 0);
    const std::string hostport = "localhost:" + std::to_string(port);
    // From another loopback address than the server's own, so that the address added
    // can only be the user's, as the server reported it.
    std::vector<std::string> args{"--http1.1", "--interface", "127.0.0.2", "--resolve", hostport + ":127.0.0.1",
                                  "-H", "X-Forwarded-For: 1.2.3.4",
                                  "-H", "X-Forwarded-Host: orig.test", "-H", "X-Forwarded-Proto: gopher",
                                  "-H", "Forwarded: for=9.9.9.9"};
    if (c.https) {
      args.insert(args.end(), {"--cacert", cert, "https://" + hostport + "/rp"});
    } else {
      args.push_back("http://" + hostport + "/rp");
    }
    const auto a = Curl(dir_, args);
    EXPECT_EQ(a.status, 200) << a.error << a.headers;
    std::string expected = c.expected;
    for (auto at = expected.find("PORT"); at != std::string::npos; at = expected.find("PORT"))
      expected.replace(at, 4, std::to_string(port));
    EXPECT_NE(a.body.find("GET /rp len=0 sha=" + Sha256Hex("") + " " + expected), std::string::npos) << a.body;
  }
}

TEST_F(PluginEndToEnd, HttpsTerminationRefusesAMisdirectedRequest) {
  const auto origin = StartOrigin();
  ASSERT_NE(origin, 0);
  // No certificate configured: a self-signed one is made, so curl does not check it.
  const auto port = StartPlugin("https2http", "localAddr = \"127.0.0.1:" + std::to_string(origin) + "\"\n");
  ASSERT_NE(port, 0);
  const std::string url = "https://a.test:" + std::to_string(port);
  const std::string to = "a.test:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port);
  const auto misdirected = Curl(dir_, {"-k", "--http1.1", "--connect-to", to, "-H", "Host: b.test", url + "/wrong"});
  EXPECT_EQ(misdirected.status, 421) << misdirected.error;
  const auto same = Curl(dir_, {"-k", "--http1.1", "--connect-to", to, "-H", "Host: A.TEST.", url + "/right"});
  EXPECT_EQ(same.status, 200) << same.error;
  EXPECT_TRUE(origins_.front()->WaitLine(Stream::kOut, "request /right").has_value());
  EXPECT_EQ(origins_.front()->Count(Stream::kOut, "request /wrong"), 0u);
}

// HTTP/2 from the user (ALPN "h2") to the terminating kinds; the local service still
// speaks HTTP/1.1. Bodies stream both ways: an upload larger than a stream's flow
// control window, a download with a length and one ended by the origin closing.
TEST_F(PluginEndToEnd, HttpsTerminationSpeaksHttp2WhenEnabled) {
  const auto origin = StartOrigin();
  const auto tls_origin = StartOrigin(true);
  ASSERT_NE(origin, 0);
  ASSERT_NE(tls_origin, 0);
  auto [cert, key] = WriteLocalhostCert(dir_);
  const std::string tls_keys = "crtPath = \"" + cert + "\"\nkeyPath = \"" + key + "\"\n";
  const std::string upload = Pattern(3 << 20);
  dir_.Write("upload.bin", upload);
  struct Case {
    std::string type;
    std::string local;
    std::string extra;  // more plugin keys
    std::string expect_version;
  };
  const std::vector<Case> cases = {
      {"https2http", "127.0.0.1:" + std::to_string(origin), "", "HTTP/2 "},
      {"https2https", "127.0.0.1:" + std::to_string(tls_origin), "", "HTTP/2 "},
      {"https2http", "127.0.0.1:" + std::to_string(origin), "enableHTTP2 = false\n", "HTTP/1.1 "},
      {"https2https", "127.0.0.1:" + std::to_string(tls_origin), "enableHTTP2 = false\n", "HTTP/1.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.extra);
    const auto port = StartPlugin(c.type, "localAddr = \"" + c.local + "\"\n" + tls_keys + c.extra);
    ASSERT_NE(port, 0);
    const std::string hostport = "localhost:" + std::to_string(port);
    const std::string base = "https://" + hostport;
    const std::vector<std::string> common{"--http2", "--cacert", cert, "--resolve", hostport + ":127.0.0.1"};
    auto with = [&](std::vector<std::string> more) {
      auto args = common;
      args.insert(args.end(), more.begin(), more.end());
      return Curl(dir_, args);
    };

    const auto get = with({"-H", "X-Forwarded-For: 1.2.3.4", base + "/rp"});
    EXPECT_EQ(get.status, 200) << get.error;
    EXPECT_EQ(get.headers.rfind(c.expect_version, 0), 0u) << get.headers;
    EXPECT_NE(get.body.find("GET /rp len=0"), std::string::npos) << get.body;
    EXPECT_NE(get.body.find("Host=" + hostport + " "), std::string::npos) << get.body;
    EXPECT_NE(get.body.find("X-Forwarded-For=1.2.3.4,_127.0.0.1 X-Forwarded-Host=" + hostport +
                            " X-Forwarded-Proto=https"),
              std::string::npos)
        << get.body;
    // Both fields of a repeated answer header arrive.
    EXPECT_NE(get.headers.find("one"), std::string::npos) << get.headers;
    EXPECT_NE(get.headers.find("two"), std::string::npos) << get.headers;

    const auto post = with({"--data-binary", "@" + dir_.Path("upload.bin"), base + "/up"});
    EXPECT_EQ(post.status, 200) << post.error;
    EXPECT_NE(post.body.find("POST /up len=" + std::to_string(upload.size()) + " sha=" + Sha256Hex(upload)),
              std::string::npos)
        << post.body;

    for (const std::string path : {"/size/", "/eof/"}) {
      const std::size_t n = 5u << 20;
      const auto down = with({base + path + std::to_string(n)});
      EXPECT_EQ(down.status, 200) << path << down.error;
      EXPECT_EQ(down.body.size(), n) << path;
      EXPECT_TRUE(down.body == Pattern(n)) << path << ": the body differs";
    }

    const auto misdirected = with({"-H", "Host: b.test", base + "/wrong"});
    EXPECT_EQ(misdirected.status, 421) << misdirected.error;
  }
}

TEST_F(PluginEndToEnd, ReverseProxyWithNoLocalServiceAnswers502) {
  const auto port = StartPlugin("http2http", "localAddr = \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n");
  ASSERT_NE(port, 0);
  const auto a = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/x"});
  EXPECT_EQ(a.status, 502) << a.error;
}

TEST_F(PluginEndToEnd, TlsToRawTerminatesTlsBeforeALocalService) {
  LocalService echo(ServiceKind::kEcho);
  auto [cert, key] = WriteLocalhostCert(dir_);
  const auto port = StartPlugin("tls2raw", "localAddr = \"127.0.0.1:" + std::to_string(echo.port()) +
                                               "\"\ncrtPath = \"" + cert + "\"\nkeyPath = \"" + key + "\"\n");
  ASSERT_NE(port, 0);
  ASSERT_STRNE(OPENSSL_PATH, "");
  // openssl s_client checks the certificate against the name and sends a line, which
  // the echo service returns through the plugin.
  Process s_client("s_client", {"/bin/sh", "-c",
                                "(echo ping-through-tls; sleep 2) | " + std::string(OPENSSL_PATH) +
                                    " s_client -quiet -no_ign_eof -verify_return_error -CAfile " + cert +
                                    " -servername localhost -verify_hostname localhost -connect 127.0.0.1:" +
                                    std::to_string(port)});
  EXPECT_TRUE(s_client.WaitLine(Stream::kOut, "ping-through-tls", 15s)) << s_client.Tail();
  EXPECT_TRUE(s_client.WaitExit(20s).has_value());
  // A client that speaks no TLS gets nothing from the local service.
  auto plain = Socket::Connect(port);
  ASSERT_TRUE(plain);
  EXPECT_NE(EchoRoundTrip(*plain, "not tls at all\n"), "");
  EXPECT_TRUE(client_->process().WaitLine(Stream::kOut, "tls handshake error: "));
  EXPECT_EQ(echo.Accepted(), 1u);
}

TEST_F(PluginEndToEnd, PluginsThatCannotBeMadeFailTheStart) {
  // A certificate that is not there: the proxy reports the start error.
  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {TcpProxy("broken", 1, 0,
                         "[proxies.plugin]\ntype = \"tls2raw\"\nlocalAddr = \"127.0.0.1:1\"\ncrtPath = \"" +
                             dir_.Path("none.crt") + "\"\nkeyPath = \"" + dir_.Path("none.key") + "\"\n")};
  auto& client = StartClient({co});
  EXPECT_TRUE(client.process().WaitLine(Stream::kOut, "gen TLS config error: "));
}

}  // namespace
}  // namespace brindlow::itest
