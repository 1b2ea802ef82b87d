#include <string_view>

#include "fuzz_entries.h"
#include "update/manifest.h"
#include "update/version.h"

namespace brindlow::fuzz {

void FuzzUpdateManifest(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  update::Manifest m;
  if (update::DecodeManifest(text, m)) return;
  // Whatever was read is written back as published and as signed; both read back
  // to the same manifest (the signed form without its signature), and signing the
  // signed form again changes nothing.
  update::Manifest again;
  if (update::DecodeManifest(update::EncodeManifest(m), again) || !(again == m)) __builtin_trap();
  const std::string signed_bytes = update::signingBytes(m);
  update::Manifest unsigned_copy;
  if (update::DecodeManifest(signed_bytes, unsigned_copy)) __builtin_trap();
  m.Signature.clear();
  if (!(unsigned_copy == m) || update::signingBytes(unsigned_copy) != signed_bytes) __builtin_trap();
  // The checks read every field; none may crash on what a manifest can hold.
  (void)update::validateManifest(m);
  (void)update::compareVersions(m.Version, m.MinSupportedVersion);
}

}  // namespace brindlow::fuzz
