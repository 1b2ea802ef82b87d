/*
 * Requests OAuth 2.0 access tokens. Token() assembles the form and chooses how the client
 * authenticates, RoundTrip() adds the credentials and posts, and AccessToken() turns the answer
 * into a token or an error, reading it as form text or JSON according to the content type. The
 * style that worked is kept per token URL in styles_. mu_ guards only that map and is not held
 * during a request, so concurrent first calls may both try the styles.
 */
#include "auth/client_credentials.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/v1/format.h"
#include "msg/msg_json.h"

namespace brindlow::auth {

using config::v1::Quote;

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component; nothing when an escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the text: "%41" passes with i = 0 because 2 < 3, while
      // "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a form-encoded text.
std::string FormValue(std::string_view text, std::string_view key) {
  // A pair with a malformed key or value is skipped and the search goes on, so "a=%zz&a=1" yields
  // "1" for "a". A missing key and an empty value both come back as empty text.
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would read the last pair
    // forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) return *v;
  }
  return {};
}

// The reason a token answer was refused, in the endpoint's own words when it gave them.
Error RetrieveError(const HttpResponse& r) {
  std::string code, description, uri;
  if (r.content_type == "application/json") {
    // With exceptions off, invalid JSON gives a discarded value, which is not an object; code then
    // stays empty and the error below carries the status and raw body instead.
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (v.is_object()) {
      auto text = [&](const char* key) {
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      code = text("error");
      description = text("error_description");
      uri = text("error_uri");
    }
  } else if (r.content_type == "application/x-www-form-urlencoded" || r.content_type == "text/plain") {
    code = FormValue(r.body, "error");
    description = FormValue(r.body, "error_description");
    uri = FormValue(r.body, "error_uri");
  }
  if (code.empty()) return Error::New("oauth2: cannot fetch token: " + r.status_text + "\nResponse: " + r.body);
  std::string text = "oauth2: " + Quote(code);
  if (!description.empty()) text += " " + Quote(description);
  if (!uri.empty()) text += " " + Quote(uri);
  return Error::New(text);
}

// Only a 2xx status is searched for a token. Content types other than the two form ones, an empty
// one included, are parsed as JSON.
Result<std::string> AccessToken(const HttpResponse& r) {
  if (r.status < 200 || r.status > 299) return RetrieveError(r);
  std::string token;
  if (r.content_type == "application/x-www-form-urlencoded" || r.content_type == "text/plain") {
    token = FormValue(r.body, "access_token");
  } else {
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (v.is_discarded()) return Error::New("oauth2: cannot parse json: invalid JSON in token response");
    if (!v.is_object()) return Error::New("oauth2: cannot parse json: token response is not an object");
    auto it = v.find("access_token");
    // An absent key is not an error yet: it leaves token empty and ends in the same message as an
    // empty access_token.
    if (it != v.end()) {
      if (!it->is_string()) return Error::New("oauth2: cannot parse json: access_token is not a string");
      token = it->get<std::string>();
    }
  }
  if (token.empty()) return Error::New("oauth2: server response missing access_token");
  return token;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a plain char may be negative for bytes above 0x7F, and the shift
  // below would then give a negative index into kHex. Escaping works per byte, so "a b/c" becomes
  // "a+b%2Fc".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

ClientCredentialsSource::ClientCredentialsSource(ClientCredentialsConfig cfg, std::optional<OidcHttpClient> client)
    : cfg_(std::move(cfg)), client_(std::move(client)) {}

AuthStyle ClientCredentialsSource::RememberedStyle(const std::string& token_url) const {
  std::lock_guard lock(mu_);
  auto it = styles_.find(token_url);
  return it == styles_.end() ? AuthStyle::kUnknown : it->second;
}

// The form is taken by value, so the credentials added for kInParams do not end up in the caller's
// map.
Result<std::string> ClientCredentialsSource::RoundTrip(std::map<std::string, std::string> form,
                                                       AuthStyle style) const {
  std::string authorization;
  if (style == AuthStyle::kInHeader) {
    // Both parts are escaped before joining, so a ':' inside the id becomes "%3A" and the only
    // bare colon is the separator.
    authorization = "Basic " + msg::EncodeBase64(QueryEscape(cfg_.client_id) + ":" + QueryEscape(cfg_.client_secret));
  } else {
    form["client_id"] = cfg_.client_id;
    form["client_secret"] = cfg_.client_secret;
  }
  auto resp = PostForm(http_client(), cfg_.token_url, EncodeForm(form), authorization);
  if (!resp) return resp.error();
  return AccessToken(*resp);
}

Result<std::string> ClientCredentialsSource::Token() {
  std::map<std::string, std::string> form{{"grant_type", "client_credentials"}};
  if (!cfg_.scopes.empty()) {
    std::string scope;
    for (std::size_t i = 0; i < cfg_.scopes.size(); ++i) scope += (i == 0 ? "" : " ") + cfg_.scopes[i];
    form["scope"] = scope;
  }
  // "scope" counts as taken only when the scopes list has an entry; a list holding one empty text
  // still sets the field and so blocks an override.
  for (const auto& [k, v] : cfg_.endpoint_params) {
    // grant_type may be replaced for endpoints that want another one; nothing else may.
    if (form.contains(k) && k != "grant_type") {
      return Error::New("oauth2: cannot overwrite parameter " + Quote(k));
    }
    form[k] = v;
  }

  const AuthStyle known = RememberedStyle(cfg_.token_url);
  if (known != AuthStyle::kUnknown) return RoundTrip(std::move(form), known);

  // The form is copied here because the second attempt needs it again.
  auto token = RoundTrip(form, AuthStyle::kInHeader);
  AuthStyle worked = AuthStyle::kInHeader;
  // Any error leads to the second attempt, a transport failure included. If that fails too, its
  // error is the one returned and no style is stored, so the next call starts with the header
  // again.
  if (!token) {
    token = RoundTrip(std::move(form), AuthStyle::kInParams);
    worked = AuthStyle::kInParams;
  }
  if (token) {
    std::lock_guard lock(mu_);
    styles_[cfg_.token_url] = worked;
  }
  return token;
}

}  // namespace brindlow::auth
