// A configuration service on loopback for the client tests: HTTPS with a
// generated certificate, scripted answers, and a record of every request. It
// runs on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brindlow::test {

struct ServiceRequest {
  std::string method;
  std::string target;
  std::string accept;
  std::string content_type;
  std::string body;
};

struct ServiceReply {
  enum Mode {
    kAnswer,     // the status, headers and body below
    kHang,       // never answer (the connection stays open until the service stops)
    kTruncated,  // announce a body 100 bytes longer than `body`, send `body`, close
  };
  Mode mode = kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class ConfigService {
 public:
  using Handler = std::function<ServiceReply(const ServiceRequest&)>;
  // The certificate names "localhost" unless other names are given.
  explicit ConfigService(Handler handler, std::vector<std::string> cert_names = {"localhost"});
  ~ConfigService();
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  std::string origin() const;                  // "https://localhost:PORT"
  std::string url() const;                     // origin() + "/api/v1/ryxc/config"
  std::string ca_file() const;                 // PEM of the service's certificate
  void SetHandler(Handler handler);
  std::vector<ServiceRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlow::test
