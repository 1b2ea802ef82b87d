/*
 * Verifies configuration snapshots, derives a key for noticing changes, and converts snapshots to
 * and from JSON. A snapshot can hold child snapshots, so verification and the key recurse through
 * them. The depth of raw JSON is checked before decoding, which bounds that recursion for decoded
 * snapshots.
 */
#include "bootstrap/config.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "bootstrap/config_json.h"
#include "bootstrap/endpoint.h"

namespace brindlow::bootstrap {

namespace {

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 64 hexadecimal digits (either case) after trimming.
std::optional<Digest> DecodeDigest(std::string_view text) {
  text = TrimSpace(text);
  Digest d{};
  // The length test keeps both indexes below in range: 32 bytes need exactly 64 digits.
  if (text.size() != d.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
    d[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return d;
}

Digest Sha256(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

// Constant time over all 32 bytes.
bool SameDigest(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Error verifyContent(const Config& cfg) {
  if (IsBlank(cfg.Content)) return Error::New("bootstrap response contains empty configuration");
  auto want = DecodeDigest(cfg.SHA256);
  if (!want) return Error::New("bootstrap response configuration sha256 is invalid");
  if (!SameDigest(Sha256(cfg.Content), *want)) return Error::New("bootstrap response configuration sha256 mismatch");
  return {};
}

Error verifyContentOrEmpty(const Config& cfg) {
  // Content made only of white space is not empty here, so verifyContent refuses it as blank.
  // Truly empty content passes only with the digest of zero bytes.
  if (!cfg.Content.empty()) return verifyContent(cfg);
  auto want = DecodeDigest(cfg.SHA256);
  if (!want) return Error::New("bootstrap response configuration sha256 is invalid");
  if (!SameDigest(Sha256(""), *want)) return Error::New("bootstrap response empty configuration sha256 mismatch");
  return {};
}

void writeConfigKey(std::string& out, const Config& cfg) {
  out += cfg.Version;
  // The zero byte keeps neighbouring fields apart: "1" then "23" must not give the same key as
  // "12" then "3".
  out += '\0';
  out += cfg.TunnelVersion;
  out += '\0';
  out += cfg.BootstrapEndpoint;
  out += '\0';
  // An unset interval gets a word of its own, so it differs from every number.
  out += cfg.RefreshIntervalSeconds ? std::to_string(*cfg.RefreshIntervalSeconds) : std::string("default");
  out += '\0';
  // The digest stands in for the content, which keeps the key short.
  out += cfg.SHA256;
  for (const Config& child : cfg.Configs) writeConfigKey(out, child);
}

}  // namespace

std::vector<std::string> Config::Contents() const {
  // Without children the result is one entry, even if empty; with children the parent's own
  // content is left out.
  if (Configs.empty()) return {Content};
  std::vector<std::string> out;
  out.reserve(Configs.size());
  for (const Config& child : Configs) out.push_back(child.Content);
  return out;
}

std::string Config::ChangeKey() const {
  std::string key;
  writeConfigKey(key, *this);
  return key;
}

Error verifyConfig(const Config& cfg) {
  if (IsBlank(cfg.Version)) return Error::New("bootstrap response configuration version is missing");
  if (!IsBlank(cfg.BootstrapEndpoint)) {
    auto valid = validateEndpoint(cfg.BootstrapEndpoint);
    if (!valid) return Error::Wrap("bootstrap response endpoint is invalid", valid.error());
  }
  if (cfg.Configs.empty()) {
    if (auto err = verifyContentOrEmpty(cfg)) return err;
  } else if (!IsBlank(cfg.Content)) {
    if (auto err = verifyContent(cfg)) return err;
  }
  for (const Config& child : cfg.Configs) {
    // Children pass the same checks, version included, and an error gains one wrapping per level.
    if (auto err = verifyConfig(child)) return Error::Wrap("bootstrap server configuration is invalid", err);
  }
  return {};
}

bool WithinSnapshotNesting(const json::Value& snapshot) {
  // An explicit stack instead of recursion, so deep input cannot exhaust the call stack here. The
  // root has depth 0 and its children depth 1.
  std::vector<std::pair<const json::Value*, int>> pending = {{&snapshot, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    // Wrong types are passed over here and left to the decoder.
    if (!v->is_object()) continue;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!EqualFold(it.key(), "configs") || !it.value().is_array()) continue;
      // Tested before the children are pushed, so even an empty array one level too deep is
      // refused.
      if (depth + 1 > kMaxSnapshotNesting) return false;
      for (const json::Value& child : it.value()) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

Error DecodeConfigJSON(std::string_view text, Config& out) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (!WithinSnapshotNesting(*v)) return Error::New("snapshot nesting exceeds " + std::to_string(kMaxSnapshotNesting) + " levels");
  return json::FromValue(*v, out);
}

std::string EncodeConfigJSON(const Config& cfg) { return json::Marshal(cfg); }

}  // namespace brindlow::bootstrap
