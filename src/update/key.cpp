/*
 * Supplies the key that update signatures are checked against, from text or from the build.
 */
#include "update/key.h"

#include "base/strings.h"
#include "net/proxy/base64.h"

namespace brindlow::update {

brindlow::Result<std::vector<unsigned char>> DecodeUpdateKey(std::string_view text) {
  auto bytes = net::proxy::DecodeBase64(TrimSpace(text));
  if (!bytes) return Error::Wrap("decode update public key", Error::New("illegal base64 data"));
  // Valid Base64 can still have the wrong length: 31 decoded bytes end here, not in the error
  // above.
  if (bytes->size() != 32) return Error::New("update public key is invalid");
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

std::string_view BuiltInUpdateKey() { return BRINDLOW_UPDATE_PUBLIC_KEY; }

}  // namespace brindlow::update
