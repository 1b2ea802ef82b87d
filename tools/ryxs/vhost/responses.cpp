/*
 * Builds complete HTTP/1.1 answers as strings, each named function passing its status, reason and
 * text to SimpleResponse.
 */
#include "ryxs/vhost/responses.h"

namespace brindlow::ryxs::vhost {

std::string SimpleResponse(int status, std::string_view reason, std::string_view body, std::string_view extra_header) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reason).append("\r\n");
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  // Counts the bytes of the body alone, so "401 unauthorized\n" gives 17.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!extra_header.empty()) out.append(extra_header).append("\r\n");
  // The blank line here ends the head, so an extra header has to be added before it and the body
  // after it.
  out += "Connection: close\r\n\r\n";
  out.append(body);
  return out;
}

std::string NotFoundResponse() { return SimpleResponse(404, "Not Found", kNotFoundText); }
std::string BadGatewayResponse() { return SimpleResponse(502, "Bad Gateway", kBadGatewayText); }
std::string BadRequestResponse() { return SimpleResponse(400, "Bad Request", kBadRequestText); }
std::string HeadTooLargeResponse() {
  return SimpleResponse(431, "Request Header Fields Too Large", kHeadTooLargeText);
}
std::string UnauthorizedResponse() {
  // The extra header is passed without a line break because SimpleResponse adds one.
  return SimpleResponse(401, "Unauthorized", kUnauthorizedText, "WWW-Authenticate: Basic realm=\"Restricted\"");
}
std::string ProxyAuthRequiredResponse() {
  return SimpleResponse(407, "Proxy Authentication Required", kProxyAuthRequiredText,
                        "Proxy-Authenticate: Basic realm=\"Restricted\"");
}
std::string MethodNotAllowedResponse() {
  return SimpleResponse(405, "Method Not Allowed", kMethodNotAllowedText, "Allow: CONNECT");
}

}  // namespace brindlow::ryxs::vhost
