// The update against a release server on loopback (HTTPS with a generated CA):
// what is accepted, what is refused with which text, and that a refusal leaves
// nothing behind in the download folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>

#include "base/hex.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "bootstrap/config_service.h"
#include "net/http/client.h"
#include "support/temp_dir.h"
#include "update/release_fixture.h"
#include "update/update.h"

namespace brindlow::update {
namespace {

using test::ServiceReply;
using test::ServiceRequest;

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with the expected content fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs one HTTPS server per test and builds signed manifests, options and expected error texts for
// it. The member order counts: service_ calls Route, which uses mu_ and routes_, so these are
// declared before it, built first and destroyed last. roots_ and host_ are filled in the
// constructor body, once the server has its address.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : service_([this](const ServiceRequest& r) { return Route(r); }) {
    roots_ = *net::http::LoadPemFile(service_.ca_file());
    // The last colon is the one before the port, so an origin ending in ":4433" gives
    // "localhost:4433", the name the error texts carry.
    host_ = "localhost:" + service_.origin().substr(service_.origin().rfind(':') + 1);
  }

  // Looks up the path without its query, so tests register plain paths although the manifest
  // request carries os and arch. The reply is copied while the lock is held, and a later Serve
  // cannot change it. An unregistered path answers 404, which some tests rely on.
  ServiceReply Route(const ServiceRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard lock(mu_);
    auto it = routes_.find(path);
    if (it == routes_.end()) return ServiceReply{ServiceReply::kAnswer, 404, {}, "not here"};
    return it->second;
  }
  void Serve(const std::string& path, std::string body, int status = 200,
             ServiceReply::Mode mode = ServiceReply::kAnswer,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    // Assignment replaces an earlier reply for the same path. The case loops depend on this to
    // swap the manifest between rounds.
    routes_[path] = ServiceReply{mode, status, std::move(headers), std::move(body)};
  }

  // A release of `file` at /files/ryxc, signed by the test key.
  Manifest Release(const std::string& version, const std::string& file) {
    Manifest m;
    m.UpdateAvailable = true;
    m.Version = version;
    m.OS = "linux";
    m.Arch = "amd64";
    m.DownloadURL = service_.origin() + "/files/ryxc";
    // Size and digest describe the bytes the server will send. For a package that is the archive,
    // not the executable inside it.
    m.FileSize = static_cast<std::int64_t>(file.size());
    m.SHA256 = Sha256Hex(file);
    m.MinSupportedVersion = "1.0.0";
    // Signing comes last because the signature covers the fields set above. A test that changes a
    // field afterwards has to sign again, unless the broken signature is what it wants to see
    // refused.
    return key_.Signed(m);
  }

  Options Opts() {
    Options o;
    // With the OS and Arch below, the placeholders expand to the path in kManifestPath.
    o.ManifestURL = service_.origin() + "/manifests/ryxc-update-{os}-{arch}.json";
    o.CurrentVersion = "1.4.1";
    o.OS = "linux";
    o.Arch = "amd64";
    o.DownloadPath = dir_.Path(".download");
    o.PublicKey = key_.PublicKey();
    // The generated CA is the trust root here. Without this client the server's certificate is
    // refused, as the "untrusted certificate" case shows.
    o.HTTPClient = HTTPClient{roots_, std::string(), {}};
    // The release host differs from the test server and the mirror list is empty, so requests go
    // straight to the server. MirrorTest replaces this.
    o.Sources = ReleaseSources{"release.invalid", "o", {}};
    return o;
  }
  static constexpr const char* kManifestPath = "/manifests/ryxc-update-linux-amd64.json";

  // The expected text when a single endpoint was tried: the summary, the host with its port, then
  // the reason.
  std::string Failed(const std::string& what) { return "all update manifest endpoints failed: " + host_ + ": " + what; }
  std::string DownloadFailed(const std::string& what) {
    return "all update download endpoints failed: " + host_ + ": " + what;
  }

  // Check stops at the manifest and leaves TempPath empty, while Update goes on to fetch the file.
  Result Check(const Options& o) { return CheckForUpdate(nullptr, runtime_.executor(), o); }
  Result Update(const Options& o) { return CheckAndUpdate(nullptr, runtime_.executor(), o); }

  NetRuntime runtime_;
  test::ReleaseKey key_;
  test::TempDir dir_;
  std::mutex mu_;
  std::map<std::string, ServiceReply> routes_;
  test::ConfigService service_;
  std::shared_ptr<const net::PemCertificates> roots_;
  std::string host_;
  // The content a successful download must end up with, whether it was served bare or inside a
  // package.
  const std::string exe_ = "#!/bin/sh\necho 'the new program'\n";
};

TEST_F(UpdateTest, ManifestDecisions) {
  test::ReleaseKey other_key;
  // Kept as text so that cases can alter or pad it without signing again.
  const std::string signed_text = test::ManifestText(Release("1.4.2", exe_));
  struct Case {
    const char* what;
    // A function rather than a string, so the manifest is built when its case runs.
    std::function<std::string()> manifest;  // the served text
    std::string current = "1.4.1";
    bool updated = false;
    std::string version;
    std::string error;
  };
  // Builds a manifest maker from a change to a good release. The inner lambda copies change and
  // resign, since it runs after this call has returned and references to them would dangle.
  auto with = [&](std::function<void(Manifest&)> change, bool resign = true) {
    return [=, this] {
      Manifest m = Release("1.4.2", exe_);
      change(m);
      // Signing after the change makes the tested rule the reason for refusal, not a bad
      // signature. The "unsigned" case passes false, or its cleared signature would be put back.
      if (resign) m = key_.Signed(m);
      return test::ManifestText(m);
    };
  };
  // Versions compare by number: as text, 1.4.10 would sort before 1.4.9. The leading blank and "v"
  // of " v1.4.10" are gone from the result. Two cases sit right at the manifest limit of 1,048,576
  // bytes: padding up to exactly that size is accepted, one byte more is refused. The padding is
  // blanks after the JSON, which leaves its meaning and signature alone. The file size case is one
  // byte above 512 MiB, 536,870,913.
  const std::vector<Case> cases = {
      {"newer", [&] { return signed_text; }, "1.4.1", true, "1.4.2", ""},
      {"1.4.10 after 1.4.9", with([](Manifest& m) { m.Version = " v1.4.10"; }), "1.4.9", true, "1.4.10", ""},
      {"equal version", [&] { return signed_text; }, "1.4.2", false, "", ""},
      {"equal with suffix", [&] { return signed_text; }, "v1.4.2-beta", false, "", ""},
      {"older version", [&] { return signed_text; }, "1.5.0", false, "", ""},
      {"no update offered", [] { return std::string(R"({"updateAvailable":false})"); }, "1.4.1", false, "", ""},
      {"flipped byte", [&] { return ReplaceAll(signed_text, "1.4.2", "1.4.3"); }, "1.4.1", false, "",
       Failed("update signature verification failed")},
      {"signed with white space",
       [&, this] {
         Manifest m = Release("1.4.2", exe_);
         // The key is the right one, but the signed bytes have a blank after each comma.
         // Verification must therefore use the exact compact form of signingBytes.
         m.Signature = key_.Sign(ReplaceAll(update::signingBytes(m), ",", ", "));
         return test::ManifestText(m);
       },
       "1.4.1", false, "", Failed("update signature verification failed")},
      {"signed by another key",
       [&] {
         Manifest m = Release("1.4.2", exe_);
         return test::ManifestText(other_key.Signed(m));
       },
       "1.4.1", false, "", Failed("update signature verification failed")},
      {"minimum above release", with([](Manifest& m) { m.Version = "1.9.9"; m.MinSupportedVersion = "2.0.0"; }),
       "1.4.1", false, "", Failed("update manifest minimum version exceeds release version")},
      {"minimum above current is still offered", with([](Manifest& m) { m.MinSupportedVersion = "1.4.2"; }),
       "1.4.1", true, "1.4.2", ""},
      {"other platform", with([](Manifest& m) { m.OS = "windows"; }), "1.4.1", false, "",
       Failed("update platform mismatch: windows/amd64")},
      {"plain http download", with([](Manifest& m) { m.DownloadURL = "http://localhost/ryxc"; }), "1.4.1", false,
       "", Failed("update endpoint must use HTTPS")},
      {"file too large", with([](Manifest& m) { m.FileSize = (std::int64_t{512} << 20) + 1; }), "1.4.1", false, "",
       Failed("update file size is invalid or too large")},
      {"invalid digest", with([](Manifest& m) { m.SHA256 = "abc"; }), "1.4.1", false, "",
       Failed("update manifest SHA-256 is invalid")},
      {"unsigned", with([](Manifest& m) { m.Signature.clear(); }, false), "1.4.1", false, "",
       Failed("update manifest required fields are missing")},
      {"exactly 1 MiB with padding",
       [&] { return signed_text + std::string((1 << 20) - signed_text.size(), ' '); }, "1.4.1", true, "1.4.2", ""},
      {"1 MiB + 1", [&] { return signed_text + std::string((1 << 20) + 1 - signed_text.size(), ' '); }, "1.4.1",
       false, "", Failed("update manifest is too large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(kManifestPath, c.manifest());
    Options o = Opts();
    o.CurrentVersion = c.current;
    Result r = Check(o);
    EXPECT_EQ(r.Err.text(), c.error);
    EXPECT_EQ(r.Updated, c.updated);
    EXPECT_EQ(r.Version, c.version);
    // Holds even for the cases that find an update, because a check downloads nothing.
    EXPECT_TRUE(r.TempPath.empty());
  }
  // The platform goes with the request, other query keys kept, sorted.
  Options o = Opts();
  // The os=x given here must give way to the real platform, while channel passes through.
  o.ManifestURL += "?channel=stable&os=x";
  Check(o);
  EXPECT_EQ(service_.Requests().back().target, std::string(kManifestPath) + "?arch=amd64&channel=stable&os=linux");
}

TEST_F(UpdateTest, ManifestTransportRules) {
  // Stays served through the whole loop as the redirect target. The relative Location "/real.json"
  // resolves against the HTTPS origin and is followed.
  Serve("/real.json", test::ManifestText(Release("1.4.2", exe_)));
  struct Case {
    const char* what;
    // Runs just before the check. Routes persist between cases, so an empty function leaves the
    // previous reply in place.
    std::function<void()> serve;
    std::function<void(Options&)> opts;
    std::string error;  // "" when the update is found; a prefix when it ends in "..."
  };
  // In the refused redirect the error quotes the address first asked for, not the redirect target.
  // The case with its own http address swaps host_ for localhost:1 in the expected text, just
  // after the common prefix.
  const std::vector<Case> cases = {
      {"redirect to https", [&] { Serve(kManifestPath, "", 302, ServiceReply::kAnswer, {{"Location", "/real.json"}}); },
       [](Options&) {}, ""},
      {"redirect to http",
       [&] {
         Serve(kManifestPath, "", 302, ServiceReply::kAnswer, {{"Location", "http://localhost:1/real.json"}});
       },
       [](Options&) {}, Failed("Get \"" + service_.origin() + kManifestPath + "?arch=amd64&os=linux\": update endpoint must use HTTPS")},
      {"not found", [&] { Serve(kManifestPath, "", 404); }, [](Options&) {}, Failed("update manifest status: 404 Scripted")},
      {"not JSON", [&] { Serve(kManifestPath, "<html>"); }, [](Options&) {}, Failed("decode update manifest: ...")},
      {"http manifest address", [] {}, [](Options& o) { o.ManifestURL = "http://localhost:1/m.json"; },
       Failed("update endpoint must use HTTPS").replace(std::string("all update manifest endpoints failed: ").size(),
                                                         host_.size(), "localhost:1")},
      {"31-byte key", [&] { Serve(kManifestPath, test::ManifestText(Release("1.4.2", exe_))); },
       [](Options& o) { o.PublicKey.pop_back(); }, Failed("update public key is invalid")},
      {"untrusted certificate", [] {}, [](Options& o) { o.HTTPClient.reset(); }, Failed("Get \"...")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    // Fresh options per case, so a shortened key or a removed client does not carry over into the
    // next one.
    Options o = Opts();
    c.opts(o);
    Result r = Check(o);
    if (c.error.ends_with("...")) {
      // Cuts off the three dots and compares the beginning, for errors whose tail comes from the
      // JSON parser or the TLS library.
      EXPECT_TRUE(r.Err.text().starts_with(c.error.substr(0, c.error.size() - 3))) << r.Err.text();
    } else {
      EXPECT_EQ(r.Err.text(), c.error);
    }
    EXPECT_EQ(r.Updated, c.error.empty());
  }
}

TEST_F(UpdateTest, Download) {
  // The executable sits in a folder beside another file, so unpacking has to pick it out by its
  // name.
  const std::string package = test::TarGz({{"Brindlow/README", "x"}, {"Brindlow/ryxc", exe_}});
  struct Case {
    const char* what;
    // The bytes sent, from which Release derives size and digest. The change then makes the
    // manifest disagree with them where a case needs it.
    std::string served;
    std::function<void(Manifest&)> change;
    std::string error;
    int status = 200;
    ServiceReply::Mode mode = ServiceReply::kAnswer;
  };
  // exe_ is 33 bytes. "One byte long" sends 34 and "one byte short" 32 while the manifest says 33;
  // their digests match what is sent, so the size alone is wrong. The case of equal size sends 33
  // times "x" with the digest of exe_, leaving the hash as the one thing that can catch it.
  const std::vector<Case> cases = {
      {"the executable", exe_, [](Manifest&) {}, ""},
      {"digest in upper case", exe_, [](Manifest& m) { m.SHA256 = " " + Upper(m.SHA256) + " "; }, ""},
      {"a package", package, [](Manifest&) {}, ""},
      {"one byte long", exe_ + "!", [this](Manifest& m) { m.FileSize = static_cast<std::int64_t>(exe_.size()); },
       DownloadFailed("update download size mismatch or too large")},
      {"one byte short", exe_.substr(1), [this](Manifest& m) { m.FileSize = static_cast<std::int64_t>(exe_.size()); },
       DownloadFailed("update download size mismatch or too large")},
      {"cut off by the server", exe_, [](Manifest&) {}, DownloadFailed("read update download: ..."), 200,
       ServiceReply::kTruncated},
      {"other content of the same size", std::string(exe_.size(), 'x'),
       [this](Manifest& m) { m.SHA256 = Sha256Hex(exe_); }, DownloadFailed("update SHA-256 mismatch")},
      {"server error", exe_, [](Manifest&) {}, DownloadFailed("update download status: 500 Scripted"), 500},
      {"package with two executables",
       test::TarGz({{"a/ryxc", exe_}, {"b/ryxc", exe_}}), [](Manifest&) {},
       DownloadFailed("update package must contain one valid executable")},
      {"package with a symlink only",
       test::TarGz({{"ryxc", "", test::PackageEntry::kSymlink, "/bin/sh"}}), [](Manifest&) {},
       DownloadFailed("update package does not contain ryxc executable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder per case, so anything found in it was left by this case.
    test::TempDir folder;
    Manifest m = Release("1.4.2", c.served);
    c.change(m);
    // Signed after the change, so the manifest is accepted and the failure comes from the download
    // step.
    Serve(kManifestPath, test::ManifestText(key_.Signed(m)));
    Serve("/files/ryxc", c.served, c.status, c.mode);
    Options o = Opts();
    o.DownloadPath = folder.Path(".download");
    Result r = Update(o);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.Err.text().starts_with(c.error.substr(0, c.error.size() - 3))) << r.Err.text();
    } else {
      EXPECT_EQ(r.Err.text(), c.error);
    }
    if (!c.error.empty()) {
      EXPECT_FALSE(r.Updated);
      EXPECT_TRUE(r.TempPath.empty());
      EXPECT_TRUE(test::FolderListing(folder.Path("")).empty());  // every temporary file is gone
      continue;
    }
    // Fatal on failure, because the checks below read the file at TempPath.
    ASSERT_TRUE(r.Updated);
    EXPECT_EQ(r.Version, "1.4.2");
    EXPECT_EQ(ReadFile(r.TempPath), exe_);
    struct stat st {};
    ASSERT_EQ(::stat(r.TempPath.c_str(), &st), 0);
    // The mask drops the file type bits. The result has to be executable, also when it came out of
    // an archive.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Exactly one file is left, the result's; a package is gone once unpacked.
    EXPECT_EQ(test::FolderListing(folder.Path("")),
              std::vector<std::string>{std::filesystem::path(r.TempPath).filename().string()});
  }
}

TEST_F(UpdateTest, NoDownloadWithoutNewerRelease) {
  Serve(kManifestPath, test::ManifestText(Release("1.4.1", exe_)));
  // The file is available on purpose: an unwanted download would succeed and show up in the
  // request list.
  Serve("/files/ryxc", exe_);
  Result r = Update(Opts());
  // A release equal to the current 1.4.1 is a normal outcome, not an error.
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.Updated);
  for (const auto& req : service_.Requests()) EXPECT_NE(req.target, "/files/ryxc");
  EXPECT_TRUE(test::FolderListing(dir_.Path("")).empty());
}

class MirrorTest : public UpdateTest {
 protected:
  // The release host is this server's name; mirrors are paths of the same server,
  // the first one a closed port.
  Options Mirrored() {
    Options o = Opts();
    o.ManifestURL = service_.origin() + "/direct.json";
    // The upper-case name must still match the "localhost" in the addresses. One mirror ends in a
    // slash and the other does not, yet both must lead to the form MirrorPath builds.
    o.Sources = ReleaseSources{"LOCALHOST", "o",
                               {"https://localhost:1/", service_.origin() + "/m2/", service_.origin() + "/m3"}};
    return o;
  }
  std::string MirrorPath(const std::string& mirror) { return "/" + mirror + "/" + service_.origin() + "/direct.json"; }
  // Paths in the order the server saw them, since the start of the test. Attempts at the closed
  // port never reach the server and are missing here.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests()) out.push_back(r.target.substr(0, r.target.find('?')));
    return out;
  }
};

TEST_F(MirrorTest, MirrorsFirstThenDirect) {
  // Carries no signature. That is enough from the direct address but not from a mirror, which
  // could otherwise hide a release.
  const std::string no_update = R"({"updateAvailable":false})";
  const std::string offer = test::ManifestText(Release("1.4.2", exe_));

  // A mirror saying "no update" is passed over; the next one's signed release wins.
  Serve(MirrorPath("m2"), no_update);
  Serve(MirrorPath("m3"), offer);
  Serve("/direct.json", no_update);
  Result r = Check(Mirrored());
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_TRUE(r.Updated);
  // The direct address is absent: the search ends at the first signed release.
  EXPECT_EQ(Asked(), (std::vector<std::string>{MirrorPath("m2"), MirrorPath("m3")}));

  // Every mirror saying "no update": the direct address decides.
  Serve(MirrorPath("m3"), no_update);
  r = Check(Mirrored());
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_FALSE(r.Updated);
  Serve("/direct.json", offer);
  r = Check(Mirrored());
  EXPECT_TRUE(r.Updated);

  // A tampered mirror does not stop the search either.
  Serve(MirrorPath("m2"), ReplaceAll(offer, "1.4.2", "9.9.9"));
  r = Check(Mirrored());
  EXPECT_TRUE(r.Updated);
  EXPECT_EQ(r.Version, "1.4.2");
}

TEST_F(MirrorTest, AllFailedJoinsEveryFailure) {
  Serve(MirrorPath("m2"), R"({"updateAvailable":false})");
  Serve(MirrorPath("m3"), "{}", 503);
  Result r = Check(Mirrored());
  const std::string text = r.Err.text();
  // Ends inside the quoted address because the connection error that follows depends on the
  // system.
  const std::string head = "all update manifest endpoints failed: localhost:1: Get \"https://localhost:1/";
  EXPECT_TRUE(text.starts_with(head)) << text;
  // The failures appear in the order tried: m2, m3, then the direct address, which is not served
  // in this test and so gives 404.
  EXPECT_TRUE(text.ends_with("; " + host_ + ": mirror did not provide a signed release manifest; " + host_ +
                             ": update manifest status: 503 Scripted; " + host_ +
                             ": update manifest status: 404 Scripted"))
      << text;
}

TEST_F(MirrorTest, DownloadGoesThroughMirrorsToo) {
  // The file's address is on the release host: the mirrors are tried first.
  Manifest m = Release("1.4.2", exe_);
  // The mirrors have no manifest here and answer 404, so the direct one is used.
  Serve("/direct.json", test::ManifestText(m));
  // These six bytes do not match the signed size and digest, so the download has to move on to m3.
  Serve("/m2/" + m.DownloadURL, "not it");
  Serve("/m3/" + m.DownloadURL, exe_);
  Options o = Mirrored();
  Result r = Update(o);
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(ReadFile(r.TempPath), exe_);
  // The search stopped at m3. The plain /files/ryxc is not served, so falling through to it would
  // have failed.
  EXPECT_EQ(Asked().back(), "/m3/" + m.DownloadURL);
}

}  // namespace
}  // namespace brindlow::update
