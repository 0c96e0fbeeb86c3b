/*
 * Checks fetching a JSON document over HTTP with a copy on disk as the fallback. The fixture's
 * Fetch calls GetOrCached against a local test server and collects the lines it notes. The order
 * under test is to look at the cache file, ask the server, and then either store the re-encoded
 * answer and return it, or return the cached copy if the fetch failed. A cache path that cannot be
 * read ends the call before the request, and a failed store is an error although the document
 * arrived. Later tests cover odd files at the cache path, leftover temporary files and answers
 * fetched ahead.
 */
#include "manifests/cached_fetch.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::Exists;
using testing::FileSizeLimit;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

LauncherManifest Manifest(const std::string& version) {
  LauncherManifest m;
  m.Version = version;
  m.MainClass = "net.example.Main";
  return m;
}

// The entries of a directory, sorted, "." and ".." left out.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as an empty one.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  // readdir promises no order, so the names are sorted to let callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Holds one cache path, one server and one set of options per test. The note callback in options_
// captures this and appends to notes_, so both must live in the same fixture object. The cache
// directory is not created here: a test that wants it makes it, and otherwise the store has to.
class CachedFetch : public ::testing::Test {
 protected:
  CachedFetch() {
    options_.user_agent = "Brackwold (TarvolinBootstrap v1, linux, amd64)";
    options_.notes = [this](std::string_view line) { notes_.append(line).push_back('\n'); };
    cache_dir_ = dir_ / ".cache";
    cache_path_ = cache_dir_ + "/launcher_manifest.json";
  }

  std::string Url() const { return server_.Url("/latest.json"); }

  // GetOrCached for the launcher manifest, with the lines it noted.
  Result<LauncherManifest> Fetch(std::string url, std::string* printed = nullptr,
                                 std::chrono::seconds stall = kDocumentStallLimit) {
    // Cleared first, so that printed holds the lines of this one fetch and nothing from an earlier
    // call in the same test.
    notes_.clear();
    options_.stall_limit = stall;
    Result<LauncherManifest> got = GetOrCached<LauncherManifest>(options_, cache_path_, url);
    if (printed != nullptr) *printed = notes_;
    return got;
  }

  TempDir dir_;
  FetchOptions options_;
  std::string notes_;
  std::string cache_dir_;
  std::string cache_path_;
  TestServer server_;
};

// Each row pairs a state of the cache file with an outcome of the network and gives the result,
// the notes and the file afterwards. The unreadable cache needs a single row, because that call
// ends before the network can matter.
TEST_F(CachedFetch, EveryCombinationOfCacheFileAndNetwork) {
  enum class Cache { kAbsent, kGood, kUndecodable, kUnreadable };
  enum class Net { kReceived, kFailed, kStoreFails };
  struct Row {
    Cache cache;
    Net net;
    std::string result;  // the record's Version, or "error: " + text prefix
    bool printed;        // the cache decode error went to standard output
    std::string after;   // "fresh", "unchanged" or "absent"
  };
  // 5000 characters cannot fit under the 4096-byte limit used for kStoreFails, so that store
  // breaks off partway. The "old" document is far smaller and is written before the limit applies.
  const std::string kFresh(5000, 'f');  // larger than the store limit below
  const std::string kGood = EncodeDocument(Manifest("old"));
  const std::string kBroken = "{\"version\": \"old\",";
  const Row rows[] = {
      {Cache::kAbsent, Net::kReceived, kFresh, false, "fresh"},
      {Cache::kGood, Net::kReceived, kFresh, false, "fresh"},
      {Cache::kUndecodable, Net::kReceived, kFresh, true, "fresh"},
      {Cache::kUnreadable, Net::kReceived, "error: read ", false, "unchanged"},
      {Cache::kAbsent, Net::kFailed, "error: Get ", false, "absent"},
      {Cache::kGood, Net::kFailed, "old", false, "unchanged"},
      {Cache::kUndecodable, Net::kFailed, "error: Get ", true, "unchanged"},
      {Cache::kAbsent, Net::kStoreFails, "error: write ", false, "absent"},
      {Cache::kGood, Net::kStoreFails, "error: write ", false, "unchanged"},
      {Cache::kUndecodable, Net::kStoreFails, "error: write ", true, "unchanged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "cache " << static_cast<int>(row.cache) << ", network "
                                      << static_cast<int>(row.net));
    // A new directory per row keeps files of one row out of the next. Fetch reads cache_path_, so
    // the members are pointed at it; the server is shared, which is why its request log is cleared
    // as well.
    TempDir dir;
    cache_dir_ = dir / ".cache";
    cache_path_ = cache_dir_ + "/launcher_manifest.json";
    server_.ClearRequests();

    switch (row.cache) {
      case Cache::kAbsent:
        break;
      case Cache::kGood:
        WriteFile(cache_path_, kGood);
        break;
      case Cache::kUndecodable:
        WriteFile(cache_path_, kBroken);
        break;
      case Cache::kUnreadable:
        // A directory in place of the file makes reading fail with an error that is neither
        // "absent" nor "undecodable".
        ASSERT_EQ(::mkdir((cache_dir_).c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(cache_path_.c_str(), 0755), 0);
        break;
    }
    std::string before = ReadFile(cache_path_);
    if (row.net == Net::kFailed) {
      // An error page in JSON: it must never be taken for the document.
      server_.Route("/latest.json", R"({"version":"error page"})", 500,
                    {{"Content-Type", "application/json"}});
    } else {
      // The body ends in text after the closing brace. The network reader accepts that, and the
      // stored file must not contain it.
      server_.Route("/latest.json", R"({"version":")" + kFresh + R"("} trailing)");
    }

    std::string printed;
    Result<LauncherManifest> got;
    {
      // The limit is held just for the fetch and ends with this block, so the checks below run
      // without it.
      std::optional<FileSizeLimit> limit;
      if (row.net == Net::kStoreFails) limit.emplace(4096);
      got = Fetch(Url(), &printed);
    }

    if (row.result.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value());
      // The seven characters of "error: " mark the row as a failure and are cut off; the rest must
      // begin the error text.
      EXPECT_THAT(got.error().text(), StartsWith(row.result.substr(7)));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->Version, row.result);
    }
    if (row.printed) {
      // MatchesRegex covers the whole string, so this demands exactly one line that is not empty.
      EXPECT_THAT(printed, ::testing::MatchesRegex("[^\n]+\n"));
    } else {
      EXPECT_EQ(printed, "");
    }
    if (row.after == "fresh") {
      // The file holds the encoding of the returned record, not the bytes the server sent.
      EXPECT_EQ(ReadFile(cache_path_), EncodeDocument(*got));
    } else if (row.after == "absent") {
      EXPECT_FALSE(Exists(cache_path_));
    } else if (row.cache != Cache::kUnreadable) {
      EXPECT_EQ(ReadFile(cache_path_), before);
    }
    // A failed store leaves no temporary file behind.
    if (Exists(cache_dir_) && row.cache != Cache::kUnreadable) {
      // The cache file is expected if the row began with one or stored a fresh one. For an absent
      // cache with a failed store the directory may exist, but it must then be empty.
      std::vector<std::string> expected;
      if (row.cache != Cache::kAbsent || row.after == "fresh") {
        expected.push_back("launcher_manifest.json");
      }
      EXPECT_EQ(List(cache_dir_), expected);
    }
    // One request for a readable or absent cache means that a failure is not retried. The
    // unreadable cache stops the call before it asks.
    EXPECT_EQ(server_.Count(), row.cache == Cache::kUnreadable ? 0u : 1u);
  }
}

// Each case runs twice with the same answer from the server: first without a cache file, where the
// fetch error comes through, then with one, where the cached copy hides it. A status of 200 is not
// enough, as the body must also decode into the record.
TEST_F(CachedFetch, FailedFetchesFallBackToTheCachedCopy) {
  struct Case {
    std::string name;
    std::string url;  // "" for the empty address
    std::string body;
    int status;
    std::string error;  // without a cache: the error's start
  };
  const Case cases[] = {
      {"500 with a JSON object", "/doc", R"({"version":"x"})", 500,
       "Get \"" + server_.Url("/doc") + "\": 500 Internal Server Error"},
      {"an HTML page", "/doc", "<html><body>Maintenance</body></html>", 200, ""},
      {"an empty body", "/doc", "", 200, ""},
      {"a body that ends early", "/doc", R"({"version":)", 200, ""},
      {"a document that does not fit", "/doc", R"({"version": 7})", 200, ""},
      {"the empty address", "", "", 200, R"(Get "": unsupported protocol scheme "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.url.empty() ? "" : server_.Url(c.url);
    server_.Route("/doc", c.body, c.status);

    ::unlink(cache_path_.c_str());
    std::string printed;
    Result<LauncherManifest> none = Fetch(url, &printed);
    ASSERT_FALSE(none.has_value());
    // An empty error text in a row means that the failure is checked but its wording is not.
    if (!c.error.empty()) {
      EXPECT_EQ(none.error().text(), c.error);
    }
    EXPECT_FALSE(Exists(cache_path_));

    WriteFile(cache_path_, EncodeDocument(Manifest("cached")));
    Result<LauncherManifest> got = Fetch(url, &printed);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Version, "cached");
    // Falling back is silent: the failed fetch leaves no note when the cached copy is good.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(ReadFile(cache_path_), EncodeDocument(Manifest("cached")));
  }
}

// Names match without regard to case, so "VERSION" fills the field, while "unknown" is dropped and
// the comment after the object is ignored.
TEST_F(CachedFetch, DocumentFollowedByMoreTextIsAcceptedAndStoredReencoded) {
  server_.Route("/latest.json", R"({"VERSION": "2", "unknown": [1, 2], "main_class": "M"}
<!-- served by a cache -->)");
  Result<LauncherManifest> got = Fetch(Url());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Version, "2");
  EXPECT_EQ(ReadFile(cache_path_), EncodeDocument(*got));
  // Reading a cache file is stricter than reading from the network and refuses trailing text.
  // Loading the stored copy again therefore shows that it was written without the served comment.
  Result<std::optional<LauncherManifest>> reread = LoadFromCache<LauncherManifest>(cache_path_, {});
  ASSERT_TRUE(reread.has_value());
  ASSERT_TRUE(reread->has_value());
  EXPECT_EQ((*reread)->Version, "2");
}

TEST_F(CachedFetch, SendsTheDocumentUserAgent) {
  server_.Route("/latest.json", "{}");
  ASSERT_TRUE(Fetch(Url()).has_value());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.count("User-Agent"), 1u);
  EXPECT_EQ(reqs[0].headers.find("User-Agent")->second,
            "Brackwold (TarvolinBootstrap v1, linux, amd64)");
}

// Covers two ways a cache path can be unusable. The check made ahead and the fetch must report the
// same text, and neither may cost a request.
TEST_F(CachedFetch, UnreadableCacheFailsBeforeAnyRequest) {
  server_.Route("/latest.json", "{}");
  // A directory where the cache file belongs.
  ASSERT_EQ(::mkdir(cache_dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(cache_path_.c_str(), 0755), 0);
  Result<LauncherManifest> got = Fetch(Url());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read " + cache_path_ + ": is a directory");
  Status ahead = CheckCacheReadable(cache_path_);
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().text(), got.error().text());
  // Both directories are removed so that the path .cache is free for the file and the link planted
  // below.
  ASSERT_EQ(::rmdir(cache_path_.c_str()), 0);
  ASSERT_EQ(::rmdir(cache_dir_.c_str()), 0);

  // A regular file named ".cache", and a link there to a directory that
  // holds a good copy: neither is gone through.
  const std::string elsewhere = dir_ / "elsewhere";
  WriteFile(elsewhere + "/launcher_manifest.json", EncodeDocument(Manifest("elsewhere")));
  // The plain file comes first; the unlink at the start of the second pass removes it to make room
  // for the link. On the first pass there is nothing to unlink, and the result is ignored.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link at .cache" : "a file at .cache");
    ::unlink(cache_dir_.c_str());
    if (link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), cache_dir_.c_str()), 0);
    } else {
      WriteFile(cache_dir_, "not a directory");
    }
    got = Fetch(Url());
    ASSERT_FALSE(got.has_value());
    // The link gives the same error as the plain file although its target holds a valid copy, so
    // the directory must be a real one.
    EXPECT_EQ(got.error().text(), "stat " + cache_path_ + ": not a directory");
    ahead = CheckCacheReadable(cache_path_);
    ASSERT_FALSE(ahead);
    EXPECT_EQ(ahead.error().text(), got.error().text());
  }
  EXPECT_EQ(server_.Count(), 0u);
}

// Anything but a directory that cannot be a copy is read as an undecodable
// one, never followed and never waited on: one line says what stands there,
// the check made ahead of the fetch lets the request go, and the fresh
// document replaces it by rename.
TEST_F(CachedFetch, SpecialFileAtTheCachePathIsIgnoredAndReplaced) {
  server_.Route("/latest.json", EncodeDocument(Manifest("fresh")));
  const std::string outside = dir_ / "outside.json";
  const std::string outside_bytes = EncodeDocument(Manifest("outside"));
  WriteFile(outside, outside_bytes);
  const struct {
    std::string what;
    std::function<void()> plant;
  } cases[] = {
      {"it is a symbolic link", [&] { ASSERT_EQ(::symlink("/dev/zero", cache_path_.c_str()), 0); }},
      {"it is a symbolic link",
       [&] { ASSERT_EQ(::symlink(outside.c_str(), cache_path_.c_str()), 0); }},
      {"it is a FIFO", [&] { ASSERT_EQ(::mkfifo(cache_path_.c_str(), 0600), 0); }},
      {"it is a socket",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path has a small fixed size. The strict comparison leaves at least one byte of the
         // zeroed structure after the path as its terminator.
         ASSERT_LT(cache_path_.size(), sizeof address.sun_path);
         cache_path_.copy(address.sun_path, cache_path_.size());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         // bind creates the socket file, and closing the descriptor does not remove it, so it is
         // still there for the fetch.
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
      {"it is a device",
       [&] {
         // Only root may make one: the row is left out otherwise.
         (void)::mknod(cache_path_.c_str(), S_IFCHR | 0600, ::makedev(1, 5));
       }},
      {"longer than " + std::to_string(kMaxCacheFileBytes) + " bytes",
       [&] {
         WriteFile(cache_path_, EncodeDocument(Manifest("too long")));
         // truncate lengthens the file here, to one byte over the limit. Its start is a valid
         // document, and the note must give the length as the reason, not a decoding error.
         ASSERT_EQ(::truncate(cache_path_.c_str(), kMaxCacheFileBytes + 1), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a link itself and not its target, so the file outside survives the
    // cleanup between rows.
    std::filesystem::remove_all(cache_dir_);
    ASSERT_EQ(::mkdir(cache_dir_.c_str(), 0755), 0);
    c.plant();
    // A row whose file could not be made is skipped. A failed ASSERT inside plant leaves only the
    // lambda, so the loop would otherwise go on without the file.
    if (!Exists(cache_path_)) continue;
    EXPECT_TRUE(CheckCacheReadable(cache_path_));

    std::string printed;
    Result<LauncherManifest> got = Fetch(Url(), &printed);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Version, "fresh");
    EXPECT_EQ(printed, "cache file " + cache_path_ + " ignored: " + c.what + "\n");
    struct stat st {};
    // lstat describes the entry itself. stat would follow a link left in place and could report a
    // regular file behind it.
    ASSERT_EQ(::lstat(cache_path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(cache_path_), EncodeDocument(*got));
    // Had the store written through the link instead of renaming over it, this outside file would
    // have changed.
    EXPECT_EQ(ReadFile(outside), outside_bytes);
  }
}

// The document arrives, but .cache cannot be created for it. The call then returns the mkdir error
// and not the received record.
TEST_F(CachedFetch, LauncherDirectoryWithoutNewEntriesFailsAfterTheDocumentArrived) {
  server_.Route("/latest.json", "{}");
  std::string launcher = dir_ / "launcher-dir";
  ASSERT_EQ(::mkdir(launcher.c_str(), 0555), 0);
  // The temporary directory must be open to other users, or "nobody" could not reach the launcher
  // directory and would fail for a different reason.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  cache_path_ = launcher + "/.cache/launcher_manifest.json";
  // Permission bits do not stop root: act as "nobody" for the fetch.
  bool dropped = false;
  if (::geteuid() == 0) {
    if (::seteuid(65534) != 0) GTEST_SKIP() << "running as root and cannot act as nobody";
    dropped = true;
  }
  Result<LauncherManifest> got = Fetch(Url());
  if (dropped) {
    // Root is taken back before the other assertions, so an early return cannot leave the process
    // as "nobody", unable to clean up.
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "mkdir " + launcher + "/.cache: permission denied");
  EXPECT_EQ(server_.Count(), 1u);
}

TEST_F(CachedFetch, CacheFileGetsModeFromTheUmask) {
  server_.Route("/latest.json", "{}");
  // With umask 027 a file asked for as 0666 becomes 0640 and a directory asked for as 0777 becomes
  // 0750. A temporary file renamed with a private mode of 0600 would fail this. The old mask is
  // put back before any assertion can return.
  mode_t old = ::umask(027);
  Result<LauncherManifest> got = Fetch(Url());
  ::umask(old);
  ASSERT_TRUE(got.has_value());
  struct stat st;
  ASSERT_EQ(::stat(cache_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(cache_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// The same template serves the other two document types. A second fetch replaces the first copy
// even though that copy was still readable, so the cache is not used to skip a request.
TEST_F(CachedFetch, IndexFetchedTwiceRewritesItsCache) {
  std::string path = cache_dir_ + "/main_java_manifest.json";
  std::string url = server_.Url("/java-runtimes.json");
  server_.Route("/java-runtimes.json", R"({"linux": {"main": [{"version": {"name": "17.0.1"}}]}})");
  Result<MainJavaManifest> first = GetOrCached<MainJavaManifest>(options_, path, url);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(ReadFile(path), EncodeDocument(*first));

  server_.Route("/java-runtimes.json", R"({"linux": {"main": [{"version": {"name": "17.0.2"}}]}})");
  Result<MainJavaManifest> second = GetOrCached<MainJavaManifest>(options_, path, url);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(ReadFile(path), EncodeDocument(*second));
  EXPECT_THAT(ReadFile(path), HasSubstr("17.0.2"));
  // One name in the directory shows that the rewrite left no temporary file beside the cache.
  EXPECT_EQ(List(cache_dir_), std::vector<std::string>{"main_java_manifest.json"});

  // The runtime manifest goes the same way.
  std::string runtime_path = cache_dir_ + "/java_linux_main.json";
  server_.Route("/main.json", R"({"files": {"bin/java": {"type": "file", "executable": true}}})");
  Result<JavaManifest> runtime =
      GetOrCached<JavaManifest>(options_, runtime_path, server_.Url("/main.json"));
  ASSERT_TRUE(runtime.has_value()) << runtime.error().text();
  EXPECT_EQ(ReadFile(runtime_path), EncodeDocument(*runtime));
}

TEST_F(CachedFetch, StalledServerFallsBackToTheCache) {
  server_.Stall("/latest.json");
  WriteFile(cache_path_, EncodeDocument(Manifest("cached")));
  // The short limit keeps the test quick: the server does not complete its answer, so the fetch
  // gives up after the stall limit and counts as failed.
  Result<LauncherManifest> got = Fetch(Url(), nullptr, std::chrono::seconds(2));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Version, "cached");
}

// A start killed while it stored a document left its temporary file behind,
// and no start ever removed it.
TEST_F(CachedFetch, LeftoversOfAKilledStoreAreRemovedWithoutFollowingLinks) {
  server_.Route("/latest.json", R"({"version":"1"})");
  const std::string temp = cache_dir_ + "/.launcher_manifest.json.tb-part-";
  // A leftover is recognised by this file's prefix plus six characters. "Ab3xY9" and "LINK00" fit
  // and go, while "short" has five, "Ab3xY9x" has seven, and the java_linux_main name belongs to
  // another cache file, so these stay.
  WriteFile(temp + "Ab3xY9", "half a docu");
  WriteFile(dir_ / "outside", "outside");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (temp + "LINK00").c_str()), 0);
  // "dir000" has the right length but is a directory, so it must stay along with its contents.
  WriteFile(temp + "dir000/inner", "a directory stays");
  WriteFile(temp + "short", "not a temporary name");
  WriteFile(temp + "Ab3xY9x", "not a temporary name");
  WriteFile(cache_dir_ + "/.java_linux_main.json.tb-part-Ab3xY9", "another file's");
  ASSERT_TRUE(Fetch(Url()));
  EXPECT_THAT(List(cache_dir_), ::testing::ElementsAre(".java_linux_main.json.tb-part-Ab3xY9",
                                                       ".launcher_manifest.json.tb-part-Ab3xY9x",
                                                       ".launcher_manifest.json.tb-part-dir000",
                                                       ".launcher_manifest.json.tb-part-short",
                                                       "launcher_manifest.json"));
  // Removing the "LINK00" entry must delete the link and leave its target alone.
  EXPECT_EQ(ReadFile(dir_ / "outside"), "outside");
}

// The two layers mean different things: the Result says whether reading worked, and the optional
// inside says whether there was a record.
TEST(LoadFromCache, AbsentIsNoRecordAndNoError) {
  TempDir dir;
  Result<std::optional<JavaManifest>> got = LoadFromCache<JavaManifest>(dir / "none.json", {});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// An undecodable file counts as no record, not as an error. It is reported in one line and left as
// it is, since loading does not repair or delete it.
TEST(LoadFromCache, UndecodableFilePrintsOneLineAndIsUnchanged) {
  TempDir dir;
  std::string path = dir / "c.json";
  // Valid document, then text: a cache file allows only whitespace after it.
  WriteFile(path, "{\"version\": \"1\"}\nextra");
  std::string printed;
  Result<std::optional<LauncherManifest>> got = LoadFromCache<LauncherManifest>(
      path, [&printed](std::string_view line) { printed.append(line).push_back('\n'); });
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_THAT(printed, ::testing::MatchesRegex("[^\n]+\n"));
  EXPECT_EQ(ReadFile(path), "{\"version\": \"1\"}\nextra");
}

// An answer fetched ahead takes effect at the call as a fetch made there
// would, and sends nothing; without one, the call fetches for itself.
TEST_F(CachedFetch, AnswerFetchedAheadTakesEffectAtTheCall) {
  WriteFile(cache_path_, EncodeDocument(Manifest("old")));
  server_.Route("/latest.json", R"({"version":"served"})");
  std::vector<std::string> asked;
  // Builds a callback that logs the address it is asked for and gives back a fixed answer. An
  // empty optional stands for "nothing was fetched ahead", unlike a failed Result, which is an
  // answer.
  auto ahead_with = [&](std::optional<Result<LauncherManifest>> answer) {
    return [&asked, answer](const std::string& url) {
      asked.push_back(url);
      return answer;
    };
  };
  const std::string url = Url();
  auto fetch = [&](const FetchedAhead<LauncherManifest>& ahead) {
    return GetOrCached<LauncherManifest>(options_, cache_path_, url, ahead);
  };

  // The server has "served" ready, so getting "old" shows that a failure fetched ahead goes
  // straight to the cached copy without a second try.
  Result<LauncherManifest> got = fetch(ahead_with(Fail("Get \"" + url + "\": refused")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Version, "old");  // the cached copy, the file unchanged
  EXPECT_EQ(ReadFile(cache_path_), EncodeDocument(Manifest("old")));

  got = fetch(ahead_with(Manifest("ahead")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Version, "ahead");
  EXPECT_EQ(ReadFile(cache_path_), EncodeDocument(Manifest("ahead")));
  EXPECT_EQ(server_.Count(), 0u);

  got = fetch(ahead_with(std::nullopt));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Version, "served");
  EXPECT_EQ(server_.Count("/latest.json"), 1u);
  // Three calls gave three entries, so the callback is asked once per call, with the same address
  // the fetch would use.
  EXPECT_EQ(asked, std::vector<std::string>(3, url));
}

}  // namespace
}  // namespace tb
