// A token endpoint on loopback for the OIDC tests: HTTPS with a generated
// certificate (or plain HTTP), recording every request it receives, plus a small
// CONNECT proxy that records the tunnels it opens. Both run on their own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindlow::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string authorization;                // "" when absent
  std::map<std::string, std::string> form;  // decoded body fields
  std::string body;
};

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class TokenEndpoint {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;
  // tls: HTTPS with a self-signed certificate for "localhost".
  TokenEndpoint(bool tls, Handler handler);
  ~TokenEndpoint();

  std::string url() const;      // "https://localhost:PORT/oauth/token"
  std::string ca_file() const;  // PEM file holding the endpoint's certificate
  std::vector<SeenRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<std::string> Tunnels() const;  // CONNECT targets, in order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes one application/x-www-form-urlencoded body (written here, apart from the
// client's encoder, so the two cannot share a mistake).
std::map<std::string, std::string> ParseFormBody(const std::string& body);

// A fresh file under the temporary folder holding text; removed with the process's
// temporary folder by the caller via std::filesystem.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace brindlow::test
