/*
 * Takes one input text through loading, completion, message conversion, validation and writing,
 * first strictly and then leniently, with a fresh ClientConfig each time. No result is compared,
 * so the run can only expose crashes and sanitizer reports.
 */
#include <string>

#include "config/load.h"
#include "config/v1/client.h"
#include "config/validation/validation.h"
#include "fuzz_entries.h"
#include "msg/msg_json.h"

namespace brindlow::fuzz {

void FuzzConfigLoad(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    config::v1::ClientConfig cfg;
    // A true result is an error. Text refused in strict mode still gets its lenient pass, because
    // this only skips to the next round.
    if (config::LoadConfigure(text, cfg, strict)) continue;
    (void)json::Marshal(cfg);
    // Token files named by the text are not read here: the fuzzer must stay
    // independent of the machine's files.
    cfg.Auth.TokenSource.reset();
    if (cfg.Complete()) continue;
    config::validation::ProxyList proxies;
    config::validation::VisitorList visitors;
    for (auto& p : cfg.Proxies) {
      p.Complete(cfg.User);
      msg::NewProxy m;
      p.MarshalToMsg(m);
      (void)json::Marshal(m);
      proxies.push_back(p.ProxyConfigurer);
    }
    for (auto& v : cfg.Visitors) {
      v.Complete(cfg);
      visitors.push_back(v.VisitorConfigurer);
    }
    (void)config::validation::ValidateAllClientConfig(&cfg, proxies, visitors);
    (void)json::Marshal(cfg);
  }
}

}  // namespace brindlow::fuzz
