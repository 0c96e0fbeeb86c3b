// The fetch with signing keys, against an in-process server and documents
// signed at test time by the minisign program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "manifests/cached_fetch.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using ::testing::HasSubstr;
using testing::MinisignSigner;
using testing::ReadFile;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

constexpr std::int64_t kDay = 24 * 60 * 60;

// Which document a case fetches.
enum class Kind { kLauncher, kRuntime };

class SignedFetch : public ::testing::Test {
 public:
  SignedFetch() {
    policy_.keys.push_back(*ParseMinisignKey(signer_.PublicKey()));
    options_.notes = [this](std::string_view line) { notes_.append(line) += '\n'; };
    options_.log = [this](std::string_view line) { log_.append(line) += '\n'; };
    options_.signatures = &policy_;
  }

  std::string Url(Kind kind) const {
    return server_.Url(kind == Kind::kLauncher ? "/latest.json" : "/main.json");
  }
  std::string Cache(Kind kind) const {
    return dir_ / (kind == Kind::kLauncher ? ".cache/launcher_manifest.json"
                                           : ".cache/java_linux_main.json");
  }

  // Serves the launcher manifest `body` with `signature` (none: 404).
  void ServeLauncher(const std::string& body, const std::optional<std::string>& signature) {
    server_.Route("/latest.json", body);
    server_.Route("/latest.json.minisig", signature.value_or("gone"), signature ? 200 : 404);
  }

  // A good launcher manifest of `version`, signed at `timestamp`.
  void ServeGoodLauncher(const std::string& version, std::int64_t timestamp) {
    const std::string body = R"({"version":")" + version + R"("})";
    ServeLauncher(body, signer_.Sign(body, "latest.json", timestamp));
  }

  // The runtime manifest, pinned by its own digest and size unless the pin
  // was changed.
  void ServeRuntime(const std::string& body) { server_.Route("/main.json", body); }

  // GetOrCached of `kind`, the record in its cache-file form.
  Result<std::string> Fetch(Kind kind) {
    notes_.clear();
    log_.clear();
    if (kind == Kind::kLauncher) {
      auto got = GetOrCached<LauncherManifest>(options_, Cache(kind), Url(kind));
      if (!got) return Fail(got.error());
      return EncodeDocument(*got);
    }
    auto got = GetOrCached<JavaManifest>(options_, Cache(kind), Url(kind), {}, &pin_);
    if (!got) return Fail(got.error());
    return EncodeDocument(*got);
  }

  TempDir dir_;
  TestServer server_;
  MinisignSigner signer_;
  SignaturePolicy policy_;
  FetchOptions options_;
  ManifestPin pin_;
  std::string notes_;
  std::string log_;
};

const std::string kRuntime = R"({"files":{"bin":{"type":"directory"}}})";

// Each refusal is a failed fetch: the trusted cached copy stands in (the log
// says why, nothing is printed, the cache and the state stay as they were),
// and without one the fetch fails with `verify "<url>": <reason>`.
TEST_F(SignedFetch, EveryRefusalFallsBackToTheTrustedCopyOrFailsWithItsReason) {
  const std::int64_t accepted = std::time(nullptr) - 40 * kDay;
  const MinisignSigner other;
  const std::string other_key = KeyNumberText(ParseMinisignKey(other.PublicKey())->id);
  const std::string body = R"({"version":"bad"})";
  const struct {
    const char* name;
    Kind kind;
    std::function<void(SignedFetch&)> arrange;
    std::function<std::string(SignedFetch&)> reason;
  } cases[] = {
      {"no signature file", Kind::kLauncher,
       [&](SignedFetch& t) { t.ServeLauncher(body, std::nullopt); },
       [](SignedFetch& t) {
         return "no signature (Get \"" + t.Url(Kind::kLauncher) + ".minisig\": 404 Not Found)";
       }},
      {"garbage", Kind::kLauncher, [&](SignedFetch& t) { t.ServeLauncher(body, "garbage\n"); },
       [](SignedFetch&) { return std::string("malformed signature"); }},
      {"unknown key", Kind::kLauncher,
       [&](SignedFetch& t) { t.ServeLauncher(body, other.Sign(body, "latest.json")); },
       [&](SignedFetch&) { return "signed by unknown key " + other_key; }},
      {"a changed document", Kind::kLauncher,
       [&](SignedFetch& t) {
         t.ServeLauncher(R"({"version":"bad!"})", t.signer_.Sign(body, "latest.json"));
       },
       [](SignedFetch&) { return std::string("signature does not match the document"); }},
      {"a changed trusted comment", Kind::kLauncher,
       [&](SignedFetch& t) {
         std::string signature = t.signer_.Sign(body, "latest.json", accepted + 5);
         const std::size_t at = signature.find(std::to_string(accepted + 5));
         signature.replace(at, std::to_string(accepted + 5).size(), std::to_string(accepted + 6));
         t.ServeLauncher(body, signature);
       },
       [](SignedFetch&) { return std::string("trusted comment does not match its signature"); }},
      {"file naming another document", Kind::kLauncher,
       [&](SignedFetch& t) {
         t.ServeLauncher(body, t.signer_.Sign(body, "java-runtimes.json", accepted));
       },
       [](SignedFetch&) {
         return std::string(R"(signed for "java-runtimes.json", not "latest.json")");
       }},
      {"a rolled-back timestamp", Kind::kLauncher,
       [&](SignedFetch& t) {
         t.ServeLauncher(body, t.signer_.Sign(body, "latest.json", accepted - 1));
       },
       [&](SignedFetch&) {
         return "older than the copy already accepted (" + UtcTimeText(accepted) + ")";
       }},
      {"an old signature with a maximum age set", Kind::kLauncher,
       [&](SignedFetch& t) {
         t.policy_.max_age_days = 30;
         t.ServeLauncher(body, t.signer_.Sign(body, "latest.json", accepted));
       },
       [&](SignedFetch&) {
         return "signature older than 30 days (signed " + UtcTimeText(accepted) + ")";
       }},
      {"a runtime manifest whose sha1 differs from the index", Kind::kRuntime,
       [](SignedFetch& t) { t.ServeRuntime(R"({"files":{"bim":{"type":"directory"}}})"); },
       [](SignedFetch& t) {
         return "sha1 " + testing::Sha1Hex(R"({"files":{"bim":{"type":"directory"}}})") +
                " differs from the runtime index's " + t.pin_.sha1;
       }},
      {"a runtime manifest longer than its size", Kind::kRuntime,
       [](SignedFetch& t) { t.ServeRuntime(kRuntime + " "); },
       [](SignedFetch&) {
         return "longer than the " + std::to_string(kRuntime.size()) +
                " bytes the runtime index gives";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / ".cache");
    policy_.max_age_days.reset();
    ServeGoodLauncher("good", accepted);
    ServeRuntime(kRuntime);
    pin_ = {testing::Sha1Hex(kRuntime), static_cast<std::int64_t>(kRuntime.size())};
    Result<std::string> good = Fetch(c.kind);
    ASSERT_TRUE(good) << good.error().text();
    const std::string cached = ReadFile(Cache(c.kind));
    const std::string state = ReadFile(dir_ / ".cache/trust_state.json");

    c.arrange(*this);
    const std::string error = "verify \"" + Url(c.kind) + "\": " + c.reason(*this);
    Result<std::string> got = Fetch(c.kind);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *good);
    EXPECT_THAT(log_, HasSubstr("document \"" + Url(c.kind) + "\" from the cache " + Cache(c.kind) +
                                " (" + error));
    EXPECT_EQ(notes_, "");
    EXPECT_EQ(ReadFile(Cache(c.kind)), cached);
    EXPECT_EQ(ReadFile(dir_ / ".cache/trust_state.json"), state);

    ASSERT_EQ(::unlink(Cache(c.kind).c_str()), 0);
    got = Fetch(c.kind);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(error));
  }
}

// A cache file counts only as the state records it: one written by a build
// without keys, or changed since, does not stand in for a failed fetch.
TEST_F(SignedFetch, CacheFileTheStateDoesNotRecordCountsAsAbsent) {
  ServeGoodLauncher("good", std::time(nullptr));
  ASSERT_TRUE(Fetch(Kind::kLauncher));
  server_.Route("/latest.json", "down", 503);
  ASSERT_TRUE(Fetch(Kind::kLauncher));
  const std::string error = "Get \"" + Url(Kind::kLauncher) + "\": 503 Service Unavailable";

  // Changed since it was recorded.
  WriteFile(Cache(Kind::kLauncher), R"({"version": "planted"})");
  Result<std::string> got = Fetch(Kind::kLauncher);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), error);

  // Written without keys: the state is neither read nor written then.
  std::filesystem::remove_all(dir_ / ".cache");
  ServeGoodLauncher("unsigned build", std::time(nullptr));
  options_.signatures = nullptr;
  ASSERT_TRUE(Fetch(Kind::kLauncher));
  EXPECT_FALSE(testing::Exists(dir_ / ".cache/trust_state.json"));
  options_.signatures = &policy_;
  server_.Route("/latest.json", "down", 503);
  got = Fetch(Kind::kLauncher);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), error);
}

// The good path: the signature is asked for with its document, the cache
// file and the state are written, and the same document is taken again.
TEST_F(SignedFetch, GoodDocumentIsStoredAndRecordedAndEqualTimestampsPass) {
  const std::int64_t now = std::time(nullptr);
  ServeGoodLauncher("1", now);
  // The state file's inode after each fetch: a write replaces the file, so
  // it gets a new inode.
  std::vector<ino_t> inodes;
  auto fetched = [&] {
    Result<std::string> got = Fetch(Kind::kLauncher);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_THAT(log_, HasSubstr("document \"" + Url(Kind::kLauncher) + "\" fetched"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / ".cache/trust_state.json").c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  };
  for (int start = 0; start < 2; ++start) fetched();
  EXPECT_EQ(server_.Count("/latest.json.minisig"), 2u);
  // The same document again changes nothing in the state, which is not
  // written again; a newer signature is recorded.
  EXPECT_EQ(inodes[1], inodes[0]);
  ServeGoodLauncher("1", now + 1);
  fetched();
  EXPECT_NE(inodes[2], inodes[1]);
  Result<TrustState> state = ReadTrustState(dir_ / ".cache/trust_state.json", {});
  ASSERT_TRUE(state);
  EXPECT_NE(TrustedCacheOf(*state, "launcher_manifest.json", ReadFile(Cache(Kind::kLauncher))),
            nullptr);
}

TEST_F(SignedFetch, WithoutKeysNoSignatureIsAskedFor) {
  ServeGoodLauncher("1", std::time(nullptr));
  const SignaturePolicy no_keys;
  for (const SignaturePolicy* policy : {static_cast<const SignaturePolicy*>(nullptr), &no_keys}) {
    options_.signatures = policy;
    ASSERT_TRUE(Fetch(Kind::kLauncher));
  }
  EXPECT_EQ(server_.Count("/latest.json"), 2u);
  EXPECT_EQ(server_.Count("/latest.json.minisig"), 0u);
  EXPECT_FALSE(testing::Exists(dir_ / ".cache/trust_state.json"));
}

// A document and its signature go out in one run of the client, at once:
// here neither answers until both were asked for, so a fetch that asked for
// the signature after the document would get a 503.
TEST_F(SignedFetch, SignatureIsAskedForTogetherWithItsDocument) {
  const std::string body = R"({"version":"1"})";
  const std::string signature = signer_.Sign(body, "latest.json");
  std::mutex mutex;
  std::condition_variable arrived;
  int seen = 0;
  auto held = [&](std::string answer) {
    return [&, answer](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++seen;
      arrived.notify_all();
      if (arrived.wait_for(lock, std::chrono::seconds(20), [&] { return seen >= 2; })) {
        res.set_content(answer, "application/octet-stream");
      } else {
        res.status = 503;
      }
    };
  };
  server_.Handle("/latest.json", held(body));
  server_.Handle("/latest.json.minisig", held(signature));
  Result<std::string> got = Fetch(Kind::kLauncher);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, HasSubstr(R"("version": "1")"));
}

}  // namespace
}  // namespace tb
