// The pure rules of the update: versions, release sources, manifest checks,
// signing bytes and signatures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/hex.h"
#include "support/temp_dir.h"
#include "update/manifest.h"
#include "update/release_fixture.h"
#include "update/sources.h"
#include "update/version.h"

namespace brindlow::update {
namespace {

// The strict check: three numeric parts, at most one leading v, and an optional suffix after - or
// +. Outer white space is accepted.
TEST(Versions, IsVersion) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The near misses mark the limits. 1.2.3a lacks the - or + before its suffix, 1.2.+3 has a sign
  // inside a part, and the last case begins with a full-width digit, which does not count as a
  // number.
  const std::vector<Case> cases = {
      {"1.4.2", true},          {" v1.4.2\n", true},   {"1.5.0-beta", true},   {"1.5.0+build.7", true},
      {"1.5.0-rc.1+b2", true},  {"v1.2", false},       {"1.2.3.4", false},     {"1..3", false},
      {"", false},              {"vv1.2.3", false},    {"1.2.x", false},       {"1.2.3a", false},
      {"-1.2.3", false},        {"1.2.+3", false},     {"１.2.3", false},
  };
  // The brackets make blanks and line breaks in a failing case visible.
  for (const auto& c : cases) EXPECT_EQ(isVersion(c.text), c.ok) << "[" << c.text << "]";
}

// Comparison accepts text that isVersion refuses, and it gives a result for each such input
// instead of an error.
TEST(Versions, Compare) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Parts compare as numbers, so 1.4.10 is above 1.4.9 although it sorts below as text. A missing
  // or non-numeric part counts as 0, which makes 1.4 equal to 1.4.0 and x.1.0 equal to 0.1.0.
  // Suffixes are ignored, so a beta equals its release. A first part too long for 64 bits must
  // still rank above 1.
  const std::vector<Case> cases = {
      {"1.4.10", "1.4.9", 1},     {"1.4.9", "1.4.10", -1},   {"1.4.1", "v1.4.1", 0},
      {"1.5.0-beta", "1.5.0", 0}, {"2.0.0", "1.99.99", 1},   {"1.4", "1.4.0", 0},
      {"1.4.1+x", "1.4.0", 1},    {"x.1.0", "0.1.0", 0},     {" 1.0.0 ", "0.9.9", 1},
      {"1.2.3rc", "1.2.3", 0},    {"99999999999999999999999.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Versions, Normalize) {
  EXPECT_EQ(NormalizeVersion("  v1.4.2 "), "1.4.2");
  EXPECT_EQ(NormalizeVersion("vv1.4.2"), "v1.4.2");  // only one "v" goes
  EXPECT_EQ(NormalizeVersion("1.4.2-beta"), "1.4.2-beta");
}

// An address on the release host gives one candidate for each mirror, in the listed order, with
// the address itself last. A mirror is used as a prefix to the whole address.
TEST(Sources, Candidates) {
  // The three mirrors end in one slash, two slashes and none. Each must be joined to the address
  // with exactly one.
  const ReleaseSources s{"github.com", "o", {"https://m1.example/", "https://m2.example/x//", "https://m3.example"}};
  // The host is written in mixed case and must still match. The candidates keep the address as it
  // was given.
  const std::string url = "https://GitHub.com/o/Brindlow-App/releases/latest/download/f.json";
  EXPECT_EQ(githubEndpointCandidates(url, s),
            (std::vector<std::string>{"https://m1.example/" + url, "https://m2.example/x/" + url,
                                      "https://m3.example/" + url, url}));
  // Another host, or the release host's name inside another host: the address alone.
  for (const std::string other : {"https://example.com/o/f.json", "https://github.com.evil.example/f.json",
                                   "https://evil.example/github.com/f.json", "not a url"}) {
    EXPECT_EQ(githubEndpointCandidates(other, s), std::vector<std::string>{other});
  }
  // The port does not change the host.
  EXPECT_EQ(githubEndpointCandidates("https://github.com:443/f", s).size(), 4u);
}

TEST(Sources, HostsAndSchemes) {
  // The result labels an endpoint in error messages. It keeps the port, and it falls back to fixed
  // words when the text has no host.
  EXPECT_EQ(endpointHost("https://a.example:8443/x"), "a.example:8443");
  EXPECT_EQ(endpointHost("https://a.example/x"), "a.example");
  EXPECT_EQ(endpointHost("/just/a/path"), "update endpoint");
  EXPECT_EQ(endpointHost("::::"), "update endpoint");
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {{"https://a.example/x", true}, {"HTTPS://a.example", true},
                                   {"http://a.example/x", false}, {"https:///x", false},
                                   {"https:x", false},            {"ftp://a.example", false},
                                   {"", false}};
  for (const auto& c : cases) {
    Error err = validateHTTPS(c.url);
    EXPECT_EQ(err.text(), c.ok ? "" : "update endpoint must use HTTPS") << c.url;
  }
  // The {os} placeholder appears twice, so replacing only its first occurrence would fail.
  EXPECT_EQ(manifestURLForPlatform("https://h/{os}/{arch}/{os}.json", "linux", "arm64"),
            "https://h/linux/arm64/linux.json");
  // The default address keeps its placeholders; they are filled in later for the platform that
  // asks.
  EXPECT_EQ(DefaultManifestURL(ReleaseSources{"github.com", "owner", {}}),
            "https://github.com/owner/Brindlow-App/releases/latest/download/ryxc-update-{os}-{arch}.json");
}

// A manifest that passes validateManifest, as the first row of the next test confirms. The
// signature only has to be present there, so a short Base64 text is enough. Tests change one copy
// at a time.
Manifest Valid() {
  Manifest m;
  m.UpdateAvailable = true;
  m.Version = "1.4.2";
  m.OS = "linux";
  m.Arch = "amd64";
  m.DownloadURL = "https://h.example/ryxc";
  m.FileSize = 10;
  m.SHA256 = std::string(64, 'a');
  m.Signature = "c2ln";
  m.MinSupportedVersion = "1.0.0";
  return m;
}

TEST(ManifestChecks, FirstFailureInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Manifest&);
    std::string want;
  };
  // Rows with two faults fix the order of the checks. A bad version is reported before a missing
  // platform, missing required fields before a bad minimum version, and a minimum above the
  // release before a bad digest. The rows that expect an empty text show what passes: a minimum
  // equal to the release, even with a leading v, and an upper-case digest with blanks around it.
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"no version, no platform", [](Manifest& m) { m.Version = ""; m.OS = ""; },
       "update manifest version is required and invalid"},
      {"blank arch", [](Manifest& m) { m.Arch = " "; }, "update manifest platform is required"},
      {"no size and bad min", [](Manifest& m) { m.FileSize = 0; m.MinSupportedVersion = "x"; },
       "update manifest required fields are missing"},
      {"negative size", [](Manifest& m) { m.FileSize = -1; }, "update manifest required fields are missing"},
      {"blank signature", [](Manifest& m) { m.Signature = "\t"; }, "update manifest required fields are missing"},
      {"min invalid", [](Manifest& m) { m.MinSupportedVersion = "1.0"; }, "update manifest minimum version is invalid"},
      {"min above", [](Manifest& m) { m.Version = "1.9.9"; m.MinSupportedVersion = "2.0.0"; m.SHA256 = "x"; },
       "update manifest minimum version exceeds release version"},
      {"min equal", [](Manifest& m) { m.MinSupportedVersion = "v1.4.2"; }, ""},
      {"short digest", [](Manifest& m) { m.SHA256 = std::string(63, 'a'); }, "update manifest SHA-256 is invalid"},
      {"non-hex digest", [](Manifest& m) { m.SHA256 = std::string(63, 'a') + "g"; },
       "update manifest SHA-256 is invalid"},
      {"padded upper-case digest", [](Manifest& m) { m.SHA256 = " " + std::string(64, 'F') + " "; }, ""},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy, so changes do not add up from row to row.
    Manifest m = Valid();
    c.change(m);
    EXPECT_EQ(validateManifest(m).text(), c.want) << c.what;
  }
}

TEST(ManifestChecks, ReadingIsTolerant) {
  Manifest m;
  // A returned error counts as true, so false means that the text was read. Member names match in
  // any case, and the unknown member is skipped together with its nested value.
  ASSERT_FALSE(DecodeManifest(R"({"UPDATEAVAILABLE":true,"Version":"1.2.3","fileSize":5,"extra":{"a":[1]}})", m));
  EXPECT_TRUE(m.UpdateAvailable);
  EXPECT_EQ(m.Version, "1.2.3");
  EXPECT_EQ(m.FileSize, 5);
  // Tolerance ends at the types: a number given as a string, a top-level array and a cut-off text
  // are all errors.
  EXPECT_TRUE(DecodeManifest(R"({"fileSize":"5"})", m));
  EXPECT_TRUE(DecodeManifest("[1]", m));
  EXPECT_TRUE(DecodeManifest("{", m));
}

// Python's encoder with Go's extra escapes, run on the same strings: one line of
// output per manifest (the encoder escapes every line break inside).
std::vector<std::string> PythonSigningBytes(const std::vector<Manifest>& manifests) {
  test::TempDir dir;
  // Hex keeps blanks, line breaks and NUL bytes in the values from breaking the line format, which
  // separates fields with one space. An empty value becomes an empty field and still holds its
  // place.
  auto hex = [](const std::string& s) {
    return HexEncode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
  };
  std::string input;
  for (const Manifest& m : manifests) {
    // The order must match the indexes a[0] to a[8] in the script. The space before the line break
    // keeps the break out of a[8], the last field used.
    input += std::string(m.UpdateAvailable ? "1" : "0") + " " + hex(m.Version) + " " + hex(m.OS) + " " + hex(m.Arch) +
             " " + hex(m.DownloadURL) + " " + std::to_string(m.FileSize) + " " + hex(m.SHA256) + " " +
             (m.Mandatory ? "1" : "0") + " " + hex(m.MinSupportedVersion) + " \n";
  }
  const std::string input_file = dir.Write("manifests.txt", input);
  // The raw literal hands the backslashes to Python unchanged. The script replaces characters
  // after json.dumps, because the encoder would escape the backslashes of replacements made
  // earlier.
  const std::string script = dir.Write("sign.py", R"PY(
import codecs, json, sys
# Each invalid byte becomes a marker, written below as the escape \ufffd (the
# test strings hold no U+E000 of their own).
codecs.register_error("perbyte", lambda e: ("\ue000" * (e.end - e.start), e.end))
def text(h):
    return bytes.fromhex(h).decode("utf-8", "perbyte")
for line in open(sys.argv[1]):
    a = line.split(" ")
    m = {"updateAvailable": a[0] == "1", "version": text(a[1]), "os": text(a[2]), "arch": text(a[3]),
         "downloadUrl": text(a[4]), "fileSize": int(a[5]), "sha256": text(a[6]), "signature": "",
         "mandatory": a[7] == "1", "minSupportedVersion": text(a[8])}
    s = json.dumps(m, separators=(",", ":"), ensure_ascii=False)
    for k, v in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                 ("\u2029", "\\u2029"), ("\ue000", "\\ufffd")):
        s = s.replace(k, v)
    sys.stdout.buffer.write(s.encode("utf-8") + b"\n")
)PY");
  FILE* p = ::popen(("python3 " + script + " " + input_file).c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // A failed script gives an empty list, which the caller's size check turns into a clear failure
  // instead of a partial comparison.
  if (::pclose(p) != 0) return {};
  std::vector<std::string> lines;
  // Takes one line for each line break found. Text after the last break is dropped, so an
  // unfinished line lowers the count.
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(out.substr(at, nl - at));
  }
  return lines;
}

TEST(SigningBytes, MatchPythonEncoderWithGoEscapes) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  // The strings cover what encoders treat differently: control characters, HTML characters, the
  // two Unicode line separators, text outside ASCII and invalid UTF-8. The NUL string gives its
  // length, 12, because it would otherwise end at the NUL after 4 characters.
  std::vector<std::string> tricky = {
      "plain",
      "quote\" back\\slash /",
      std::string("ctl \b\f\n\r\t \x01\x1f\x7f"),
      std::string("nul \0 inside", 12),
      "<script>&amp;</script>",
      "line\u2028para\u2029end",
      "ünïcødé 中文 😀",
      "bad \xff byte",
      "lone \x80 continuation",
      "cut \xe4\xb8 then ascii",
      "valid \xef\xbf\xbd replacement character",
  };
  std::vector<Manifest> manifests;
  // The index shifts move each string through five fields over the whole list. The remainders by 2
  // and by 3 give all four pairs of the two flags within the first four manifests.
  for (std::size_t i = 0; i < tricky.size(); ++i) {
    Manifest& m = manifests.emplace_back();
    m.UpdateAvailable = i % 2 == 0;
    m.Mandatory = i % 3 == 0;
    // Starts at 0 and is beyond 32 bits from the second manifest on, so a narrower size field
    // would show.
    m.FileSize = static_cast<std::int64_t>(i) * 1234567890123LL;
    m.Version = tricky[i];
    m.OS = tricky[(i + 1) % tricky.size()];
    m.Arch = tricky[(i + 2) % tricky.size()];
    m.DownloadURL = "https://h.example/a?b=1&c=<2>";
    m.SHA256 = tricky[(i + 3) % tricky.size()];
    // The script writes an empty signature, so the results match only if signingBytes leaves this
    // text out.
    m.Signature = "must not be covered";
    m.MinSupportedVersion = tricky[(i + 4) % tricky.size()];
  }
  const std::vector<std::string> want = PythonSigningBytes(manifests);
  // Must stop the test here, since the loop below reads want at every manifest's index.
  ASSERT_EQ(want.size(), manifests.size()) << "python3 did not answer for every manifest";
  for (std::size_t i = 0; i < manifests.size(); ++i) EXPECT_EQ(signingBytes(manifests[i]), want[i]) << "case " << i;
}

TEST(SigningBytes, ExactShape) {
  // A truncated sequence is two invalid bytes, each its own U+FFFD (Python's
  // decoder would make one of them, so this case is checked here).
  Manifest cut;
  // The two bytes begin a three-byte sequence, and the exclamation mark cannot continue it.
  cut.Version = "cut \xe4\xb8!";
  EXPECT_NE(signingBytes(cut).find(R"("version":"cut \ufffd\ufffd!")"), std::string::npos) << signingBytes(cut);
  Manifest m = Valid();
  // Valid carries a signature, yet the expected text has an empty one.
  EXPECT_EQ(signingBytes(m),
            R"({"updateAvailable":true,"version":"1.4.2","os":"linux","arch":"amd64",)"
            R"("downloadUrl":"https://h.example/ryxc","fileSize":10,"sha256":")" +
                std::string(64, 'a') + R"(","signature":"","mandatory":false,"minSupportedVersion":"1.0.0"})");
}

// verifySignature builds the signed bytes again from the manifest's fields. A changed field
// therefore fails, and so does a signature made over any other text for the same values.
TEST(Signature, Verification) {
  test::ReleaseKey key;
  test::ReleaseKey other;
  const Manifest good = key.Signed(Valid());
  EXPECT_FALSE(verifySignature(key.PublicKey(), good));
  // Unknown keys are not covered: a manifest read with an extra key still verifies.
  Manifest read;
  std::string text = test::ManifestText(good);
  // Position 1 is just after the opening brace, and the new member brings its own comma, so the
  // text stays valid JSON.
  text.insert(1, R"("note":"anything",)");
  ASSERT_FALSE(DecodeManifest(text, read));
  EXPECT_FALSE(verifySignature(key.PublicKey(), read));

  struct Case {
    const char* what;
    std::vector<unsigned char> key;
    Manifest m;
    std::string want;
  };
  // Changes a copy after signing, so the copy still carries the signature made for the old values.
  auto changed = [&](void (*f)(Manifest&)) {
    Manifest m = good;
    f(m);
    return m;
  };
  std::vector<unsigned char> short_key = key.PublicKey();
  short_key.pop_back();
  // Wrong key lengths, none at all included, are reported as an invalid key; the other rows fail
  // as signatures. In the last row 84 of the 88 Base64 characters remain. They decode cleanly to
  // 63 of the 64 bytes, so the refusal there is about length and not about the encoding.
  const std::vector<Case> cases = {
      {"wrong key", other.PublicKey(), good, "update signature verification failed"},
      {"31-byte key", short_key, good, "update public key is invalid"},
      {"no key", {}, good, "update public key is invalid"},
      {"version changed", key.PublicKey(), changed([](Manifest& m) { m.Version = "1.4.3"; }),
       "update signature verification failed"},
      {"size changed", key.PublicKey(), changed([](Manifest& m) { m.FileSize += 1; }),
       "update signature verification failed"},
      {"mandatory flipped", key.PublicKey(), changed([](Manifest& m) { m.Mandatory = true; }),
       "update signature verification failed"},
      {"not base64", key.PublicKey(), changed([](Manifest& m) { m.Signature = "***"; }),
       "update signature verification failed"},
      {"signature cut", key.PublicKey(), changed([](Manifest& m) { m.Signature = m.Signature.substr(0, 84); }),
       "update signature verification failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(verifySignature(c.key, c.m).text(), c.want) << c.what;

  // Signed over the same fields in another key order, or with white space: refused.
  const std::string unsigned_text = signingBytes(good);
  std::string spaced = unsigned_text;
  spaced.insert(1, " ");
  std::string reordered = unsigned_text;
  // Removes the first member with its comma and adds it again before the closing brace. The result
  // is valid JSON with the same values in another order.
  reordered.replace(1, std::string(R"("updateAvailable":true,)").size(), "");
  reordered.insert(reordered.size() - 1, R"(,"updateAvailable":true)");
  for (const std::string& signed_text : {spaced, reordered}) {
    Manifest m = good;
    // The signature is genuine for signed_text. It is refused because the verifier compares
    // against its own encoding of the fields.
    m.Signature = key.Sign(signed_text);
    EXPECT_EQ(verifySignature(key.PublicKey(), m).text(), "update signature verification failed") << signed_text;
  }
}

}  // namespace
}  // namespace brindlow::update
