// The routers' own answers, written before a connection is closed: complete HTTP/1.1
// responses with a short plain-text body and "Connection: close".
#pragma once

#include <string>
#include <string_view>

namespace brindlow::ryxs::vhost {

inline constexpr std::string_view kNotFoundText = "404 not found: no tunnel serves this address\n";
inline constexpr std::string_view kBadGatewayText = "502 bad gateway: the tunnel's client did not answer\n";
inline constexpr std::string_view kUnauthorizedText = "401 unauthorized\n";
inline constexpr std::string_view kProxyAuthRequiredText = "407 proxy authentication required\n";
inline constexpr std::string_view kBadRequestText = "400 bad request\n";
inline constexpr std::string_view kHeadTooLargeText = "431 request header fields too large\n";
inline constexpr std::string_view kMethodNotAllowedText = "405 method not allowed: only CONNECT is served here\n";

// "HTTP/1.1 <status> <reason>" with the body and, when given, one more header line
// (without its line break).
std::string SimpleResponse(int status, std::string_view reason, std::string_view body,
                           std::string_view extra_header = {});

std::string NotFoundResponse();
std::string BadGatewayResponse();
std::string BadRequestResponse();
std::string HeadTooLargeResponse();
// 401 asking for Basic credentials (WWW-Authenticate).
std::string UnauthorizedResponse();
// 407 asking for Basic proxy credentials (Proxy-Authenticate).
std::string ProxyAuthRequiredResponse();
std::string MethodNotAllowedResponse();

}  // namespace brindlow::ryxs::vhost
