#include "startup/sequence.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/minisign_signer.h"
#include "support/screen_log.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "ui/translations.h"

namespace tb {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScreenLog;
using testing::Sha1Hex;
using testing::Sha256Hex;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

// English whatever the environment says.
const char* NoEnvironment(const char*) { return nullptr; }

constexpr std::string_view kDownloading =
    "Downloading new launcher...|Elapsed time:|00:00:00|<bar>|";

// A start against an in-process distributor: a launcher with one jar, a main
// runtime with bin/java and a legacy runtime with bin/java, each file with
// its content served under /files/.
class Sequence : public ::testing::Test {
 public:
  Sequence() {
    settings_.ManifestURL = server_.Url("/latest.json");
    settings_.Brand = "Brand";
    settings_.FolderName = "brand";
    settings_.LauncherPath = dir_.path();
    ServeGoodDistribution();
  }

  void ServeGoodDistribution() {
    server_.Route("/latest.json", LauncherManifest(R"({"type":"directory","path":"lib"})"));
    server_.Route("/index.json", Index());
    server_.Route("/main.json", RuntimeManifest("main-java"));
    server_.Route("/legacy.json", RuntimeManifest("legacy-java"));
    for (const char* content : {"main-java", "legacy-java", "jar"}) {
      server_.Route(std::string("/files/") + content, content);
    }
  }

  // The launcher manifest with `extra_entry` before its jar.
  // The runtime index naming /main.json and /legacy.json.
  std::string Index() const {
    return R"({"linux":{"main":[{"manifest":{"url":")" + server_.Url("/main.json") +
           R"("}}],"legacy":[{"manifest":{"url":")" + server_.Url("/legacy.json") + R"("}}]}})";
  }

  std::string LauncherManifest(const std::string& extra_entry) const {
    return R"({"main_class":"x.Main","args":["--root","${rootPath}","${bsVersion}","${isPortable}"],
      "files":[)" +
           extra_entry + R"(,{"type":"classpath","path":"lib/launcher.jar","hash":")" +
           Sha256Hex("jar") + R"(","url":")" + server_.Url("/files/jar") + R"(","size":3}],
      "jre":{"manifest":")" +
           server_.Url("/index.json") + R"(","component":"main","componentLegacy":"legacy"}})";
  }

  // A runtime manifest whose bin/java holds `java`, plus `extra_entry`.
  std::string RuntimeManifest(const std::string& java, const std::string& extra_entry =
                                                           R"("lib":{"type":"directory"})") const {
    return R"({"files":{"bin":{"type":"directory"},)" + extra_entry +
           R"(,"bin/java":{"type":"file","executable":true,"downloads":{"raw":{"sha1":")" +
           Sha1Hex(java) + R"(","size":)" + std::to_string(java.size()) + R"(,"url":")" +
           server_.Url("/files/" + java) + R"("}}}}})";
  }

  Result<std::optional<LaunchCommand>> Run(bool is_portable = false, StartTurn turn = {}) {
    const SequenceLines lines{
        .print = [this](std::string_view line) { lines_.append(line).push_back('\n'); },
        .log = [this](std::string_view line) { log_lines_.append(line).push_back('\n'); },
        // Where the lock was taken among the log's lines; the requests by then.
        .locked = [this] { log_lines_ += "<locked: " + std::to_string(server_.Count()) + ">\n"; }};
    return RunBootstrapSequence(screens_, settings_, 7, is_portable, lines, std::move(turn));
  }

  // One start into a launcher directory and a window of its own, rendered by
  // `localizer`.
  struct FreshStart {
    explicit FreshStart(const Localizer& localizer) : screens(window, localizer) {}
    TempDir dir;
    StatusWindow window{"TarvolinBootstrap"};
    ScreenLog log{window};
    Screens screens;
    std::string log_lines;  // what the start log got
  };

  Result<std::optional<LaunchCommand>> Run(FreshStart& start) {
    settings_.LauncherPath = start.dir.path();
    server_.ClearRequests();
    const SequenceLines lines{
        .print = {},
        .log = [&start](std::string_view line) { start.log_lines.append(line).push_back('\n'); },
        .locked = {}};
    return RunBootstrapSequence(start.screens, settings_, 7, false, lines);
  }

  std::size_t FileRequests() const {
    return server_.Count("/files/main-java") + server_.Count("/files/legacy-java") +
           server_.Count("/files/jar");
  }

  std::string At(const std::string& rel) const { return dir_ / rel; }

  TempDir dir_;
  TestServer server_;
  BootstrapSettings settings_;
  std::unique_ptr<Localizer> localizer_ = GetLocalizer(NoEnvironment);
  StatusWindow window_{"TarvolinBootstrap"};
  ScreenLog log_{window_};
  Screens screens_{window_, *localizer_};
  std::string lines_;
  std::string log_lines_;
};

TEST_F(Sequence, GoodStartInstallsEverythingAndAsksForTheLaunch) {
  WriteFile(At("launcher/old.jar"), "stray");
  auto command = Run();
  ASSERT_TRUE(command) << command.error().text();
  ASSERT_TRUE(*command);

  const std::string java = At("runtime/main/linux/bin/java");
  const std::string jar = At("launcher/lib/launcher.jar");
  EXPECT_EQ(**command,
            (LaunchCommand{java,
                           {java, "-classpath", jar, "x.Main", "--root", dir_.path(), "7", "false"},
                           dir_.path()}));
  EXPECT_EQ(ReadFile(java), "main-java");
  EXPECT_EQ(ReadFile(At("runtime/legacy/linux/bin/java")), "legacy-java");
  EXPECT_EQ(ReadFile(jar), "jar");
  EXPECT_EQ(testing::ModeOf(java) & 0100, 0100u);
  EXPECT_FALSE(Exists(At("launcher/old.jar")));
  EXPECT_EQ(lines_, "File / dir " + At("launcher/old.jar") + " should not exist. Removing it.\n");

  // The download screen ends with the last file named and both bars full.
  const auto screens = log_.Screens();
  ASSERT_FALSE(screens.empty());
  EXPECT_THAT(screens.back(), ::testing::StartsWith(std::string(kDownloading)));
  const auto snap = window_.Snapshot();
  EXPECT_EQ(snap.content.at(2).bar->Value(), 1.0);
  EXPECT_EQ(snap.content.at(4).bar->Value(), 1.0);
  EXPECT_THAT(snap.content.at(3).text, ::testing::AnyOf("java", "launcher.jar"));
  // The time label reads the bytes written of those the manifests give.
  window_.SetDetailFormatter([](auto, std::uint64_t done, std::uint64_t total, auto, auto) {
    return std::to_string(done) + " of " + std::to_string(total);
  });
  window_.UpdateElapsedTime(std::chrono::steady_clock::now());
  EXPECT_EQ(window_.Snapshot().content.at(1).children.at(1).text, "23 of 23");

  // The log tells the documents, the checks, the removal and the downloads.
  for (const std::string& line :
       {"document \"" + server_.Url("/latest.json") + "\" fetched",
        "document \"" + server_.Url("/legacy.json") + "\" fetched",
        "checked " + At("runtime/main/linux") + ": 1 to download",
        "checked " + At("launcher") + ": 1 to download",
        "File / dir " + At("launcher/old.jar") + " should not exist. Removing it.",
        std::string("downloaded 3 files, 0 failed")}) {
    EXPECT_THAT(log_lines_, HasSubstr(line + "\n"));
  }

  // An intact install fetches only the documents, and says it is portable
  // when asked to.
  server_.ClearRequests();
  lines_.clear();
  command = Run(true);
  ASSERT_TRUE(command && *command);
  EXPECT_EQ((**command).argv.back(), "true");
  EXPECT_EQ(FileRequests(), 0u);
  EXPECT_EQ(lines_, "");
}

TEST_F(Sequence, FailedDownloadShowsItsErrorAndTheLaunchStillFollows) {
  server_.Route("/files/jar", "gone", 404);
  auto command = Run();
  ASSERT_TRUE(command) << command.error().text();
  EXPECT_TRUE(*command);
  EXPECT_EQ(log_.Screens().back(), "Failed to download new launcher:|Get \"" +
                                       server_.Url("/files/jar") + "\": 404 Not Found|");
  EXPECT_THAT(log_lines_, HasSubstr("download failed: Get \"" + server_.Url("/files/jar") +
                                    "\": 404 Not Found\ndownloaded 2 files, 1 failed\n"));
  EXPECT_EQ(ReadFile(At("runtime/main/linux/bin/java")), "main-java");
}

TEST_F(Sequence, StartThatWaitsForAnotherSaysSoThenGoesOn) {
  // Another start holds the lock: another open file of the same directory.
  const int other = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  Result<std::optional<LaunchCommand>> command;
  std::thread start([&] { command = Run(); });
  const std::string waiting = "Another start is updating this installation. Waiting...|";
  for (int i = 0; i < 500 && log_.Screens().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log_.Screens(), std::vector<std::string>{waiting});
  EXPECT_EQ(server_.Count(), 0u);  // nothing is fetched while it waits
  ::close(other);
  start.join();
  ASSERT_TRUE(command && *command);
  const auto screens = log_.Screens();
  ASSERT_GE(screens.size(), 3u);
  EXPECT_EQ(screens[0], waiting);
  EXPECT_EQ(screens[1], "Fetching launcher updates...|");
  EXPECT_THAT(screens.back(), ::testing::StartsWith(std::string(kDownloading)));
  // The log opens once the lock is taken, before anything is fetched.
  EXPECT_THAT(log_lines_, ::testing::StartsWith("waiting for another start to finish\n"
                                                "<locked: 0>\n"));
}

// Work begun ahead by the caller (before the lock, as the worker begins it)
// is what the stages take; after a wait for another start, which may have
// changed the documents and the trees, it is begun again.
TEST_F(Sequence, WorkBegunAheadIsTakenUnlessAnotherStartCameFirst) {
  for (const bool another_start : {false, true}) {
    SCOPED_TRACE(another_start ? "another start came first" : "alone");
    ServeGoodDistribution();
    std::filesystem::remove_all(At(".cache"));
    server_.ClearRequests();
    const int other = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    if (another_start) {
      ASSERT_EQ(::flock(other, LOCK_EX), 0);
    }

    StartTurn ahead;
    ahead.Begin(dir_.path(), settings_);
    // The whole chain was asked for: the launcher manifest's answer is in.
    for (int i = 0; i < 500 && server_.Count("/legacy.json") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server_.Count("/legacy.json"), 1u);
    server_.Route("/latest.json", LauncherManifest(R"({"type":"directory","path":"newer"})"));

    Result<std::optional<LaunchCommand>> command;
    std::thread start([&] { command = Run(false, std::move(ahead)); });
    if (another_start) {
      const std::string waiting = "Another start is updating this installation. Waiting...|";
      for (int i = 0; i < 500 && std::ranges::count(log_.Screens(), waiting) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::close(other);
    start.join();
    ASSERT_TRUE(command && *command);
    EXPECT_EQ(server_.Count("/latest.json"), another_start ? 2u : 1u);
    EXPECT_EQ(ReadFile(At(".cache/launcher_manifest.json")).find("newer") != std::string::npos,
              another_start);
  }
}

// A stage that fails: what it breaks, and the text that must reach the screen.
struct StageCase {
  const char* stage;
  std::function<void(Sequence&)> arrange;
  std::function<std::string(Sequence&)> text;
};

TEST_F(Sequence, EachFailingStageShowsFailedInitAndStopsTheStart) {
  const std::string outside = R"("../x":{"type":"directory"})";
  const StageCase cases[] = {
      {"launcher manifest", [](Sequence& s) { s.server_.Route("/latest.json", "no", 404); },
       [](Sequence& s) { return "Get \"" + s.server_.Url("/latest.json") + "\": 404 Not Found"; }},
      {"main runtime manager",
       [](Sequence& s) { s.server_.Route("/index.json", R"({"windows":{}})"); },
       [](Sequence&) { return std::string("no java found for this os"); }},
      {"legacy runtime manager",
       [](Sequence& s) {
         s.server_.Route("/index.json", R"({"linux":{"main":[{"manifest":{"url":")" +
                                            s.server_.Url("/main.json") + R"("}}]}})");
       },
       [](Sequence&) {
         return std::string("java version for this os doesn't include the required component");
       }},
      {"main runtime check",
       [&](Sequence& s) { s.server_.Route("/main.json", s.RuntimeManifest("main-java", outside)); },
       [](Sequence&) { return std::string("entry path \"../x\" leads outside the install root"); }},
      {"legacy runtime check",
       [&](Sequence& s) {
         s.server_.Route("/legacy.json", s.RuntimeManifest("legacy-java", outside));
       },
       [](Sequence&) { return std::string("entry path \"../x\" leads outside the install root"); }},
      {"launcher check",
       [](Sequence& s) {
         s.server_.Route("/latest.json", s.LauncherManifest(R"({"type":"file","path":"../x"})"));
       },
       [](Sequence&) { return std::string("entry path \"../x\" leads outside the install root"); }},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.stage);
    FreshStart start(*localizer_);
    c.arrange(*this);
    auto command = Run(start);
    ASSERT_TRUE(command) << command.error().text();
    EXPECT_FALSE(*command);
    EXPECT_EQ(start.log.Screens(),
              std::vector<std::string>{"Failed to initialize: " + c.text(*this) + "|"});
    EXPECT_EQ(start.window.Snapshot().centre_count, 1u);
    EXPECT_THAT(start.log_lines, HasSubstr("failed: " + c.text(*this) + "\n"));
    EXPECT_EQ(FileRequests(), 0u);
    if (std::string_view(c.stage) == "legacy runtime check") {
      // What the main runtime's check did stays.
      EXPECT_TRUE(std::filesystem::is_directory(start.dir / "runtime/main/linux/lib"));
    }
    ServeGoodDistribution();
  }
}

// The documents are fetched ahead of their stages, yet a fetch takes effect
// only at its stage: a start that fails at a stage leaves the cache files of
// the later stages as they were, even those fetched by then; and a document
// whose cache file cannot be read is never asked for.
TEST_F(Sequence, FailingStageLeavesTheLaterCacheFilesAsTheyWere) {
  const std::vector<std::string> caches = {"launcher_manifest.json", "main_java_manifest.json",
                                           "java_linux_main.json", "java_linux_legacy.json"};
  // New versions of every document, so that a rewritten cache file shows.
  auto serve_new = [this](bool with_main, bool with_legacy) {
    server_.Route("/latest.json", LauncherManifest(R"({"type":"directory","path":"lib2"})"));
    std::string index = R"({"linux":{"spare":[])";
    if (with_main) {
      index += R"(,"main":[{"manifest":{"url":")" + server_.Url("/main.json") + R"("}}])";
    }
    if (with_legacy) {
      index += R"(,"legacy":[{"manifest":{"url":")" + server_.Url("/legacy.json") + R"("}}])";
    }
    server_.Route("/index.json", index + "}}");
    server_.Route("/main.json", RuntimeManifest("main-java", R"("lib2":{"type":"directory"})"));
    server_.Route("/legacy.json", RuntimeManifest("legacy-java", R"("lib2":{"type":"directory"})"));
  };
  const std::string no_component =
      "java version for this os doesn't include the required component";
  const struct {
    const char* stage;
    bool with_main, with_legacy;
    std::string unreadable;  // a cache file made a directory, or ""
    std::size_t rewritten;   // the first `rewritten` of `caches` are rewritten
    std::string text;        // the failure's text, or "" for the read error
    std::string unasked;     // the document of the unreadable cache file
  } cases[] = {
      {"launcher manifest", true, true, "launcher_manifest.json", 0, "", "/latest.json"},
      {"runtime index", true, true, "main_java_manifest.json", 1, "", "/index.json"},
      {"main runtime manager", false, true, "", 2, no_component, ""},
      {"main runtime manifest", true, true, "java_linux_main.json", 2, "", "/main.json"},
      {"legacy runtime manager", true, false, "", 3, no_component, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    FreshStart start(*localizer_);
    ASSERT_TRUE(Run(start));
    std::map<std::string, std::string> before;
    for (const std::string& name : caches) before[name] = ReadFile(start.dir / (".cache/" + name));

    serve_new(c.with_main, c.with_legacy);
    if (!c.unreadable.empty()) {
      const std::string path = start.dir / (".cache/" + c.unreadable);
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    }
    auto command = Run(start);
    ASSERT_TRUE(command) << command.error().text();
    EXPECT_FALSE(*command);
    const std::string text =
        c.text.empty() ? "read " + (start.dir / (".cache/" + c.unreadable)) + ": is a directory"
                       : c.text;
    EXPECT_EQ(start.log.Screens().back(), "Failed to initialize: " + text + "|");
    // Not even fetched ahead: neither the document nor its signature.
    if (!c.unasked.empty()) {
      EXPECT_EQ(server_.Count(c.unasked) + server_.Count(c.unasked + ".minisig"), 0u);
    }
    for (std::size_t i = 0; i < caches.size(); ++i) {
      if (caches[i] == c.unreadable) continue;
      EXPECT_EQ(ReadFile(start.dir / (".cache/" + caches[i])) != before[caches[i]], i < c.rewritten)
          << caches[i];
    }
    ServeGoodDistribution();
  }
}

// Answers that wait until `expected` requests were seen by any of them (then
// each gets its body), or fail with 503 after 20 s: a start that asks for
// them one after another gets 503s.
class HeldAnswers {
 public:
  explicit HeldAnswers(int expected) : expected_(expected) {}

  std::function<void(const httplib::Request&, httplib::Response&)> Body(std::string body) {
    return [this, body](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      ++seen_;
      asked_.notify_all();
      if (asked_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_ >= expected_; })) {
        res.set_content(body, "application/json");
      } else {
        res.status = 503;
      }
    };
  }

 private:
  const int expected_;
  std::mutex mutex_;
  std::condition_variable asked_;
  int seen_ = 0;
};

// The index is fetched once for both runtimes, and the two runtime manifests
// at once: here neither answers until both were asked for.
TEST_F(Sequence, IndexIsFetchedOnceAndBothRuntimeManifestsAtOnce) {
  HeldAnswers held(2);
  server_.Handle("/main.json", held.Body(RuntimeManifest("main-java")));
  server_.Handle("/legacy.json", held.Body(RuntimeManifest("legacy-java")));
  auto command = Run();
  ASSERT_TRUE(command) << command.error().text();
  ASSERT_TRUE(*command);
  EXPECT_EQ(server_.Count("/index.json"), 1u);
  const std::string index_line = "document \"" + server_.Url("/index.json") + "\" fetched\n";
  const std::size_t first = log_lines_.find(index_line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log_lines_.find(index_line, first + 1), std::string::npos);
}

// With every document cached, the four are asked for at once, from the
// addresses the cached copies give: none answers until all were asked for.
TEST_F(Sequence, CachedDocumentsAreAllAskedForAtOnce) {
  ASSERT_TRUE(Run());
  const std::string launcher = LauncherManifest(R"({"type":"directory","path":"lib"})");
  HeldAnswers held(4);
  server_.Handle("/latest.json", held.Body(launcher));
  server_.Handle("/index.json", held.Body(Index()));
  server_.Handle("/main.json", held.Body(RuntimeManifest("main-java")));
  server_.Handle("/legacy.json", held.Body(RuntimeManifest("legacy-java")));
  server_.ClearRequests();
  auto command = Run();
  ASSERT_TRUE(command) << command.error().text();
  ASSERT_TRUE(*command);
  EXPECT_EQ(server_.Count(), 4u);
  for (const char* document : {"/latest.json", "/index.json", "/main.json", "/legacy.json"}) {
    EXPECT_THAT(log_lines_, HasSubstr("document \"" + server_.Url(document) + "\" fetched"));
  }
}

// A fresh launcher manifest that moves the index: the index comes from the
// new address; the answer from the one the cached manifest names, asked for
// ahead, is thrown away.
TEST_F(Sequence, IndexMovedByTheFreshLauncherManifestComesFromItsNewAddress) {
  ASSERT_TRUE(Run());
  std::string moved = LauncherManifest(R"({"type":"directory","path":"lib"})");
  moved.replace(moved.find("/index.json"), std::string("/index.json").size(), "/index2.json");
  server_.Route("/latest.json", moved);
  server_.Route("/index2.json", R"({"linux":{"spare":[],"main":[{"manifest":{"url":")" +
                                    server_.Url("/main.json") +
                                    R"("}}],"legacy":[{"manifest":{"url":")" +
                                    server_.Url("/legacy.json") + R"("}}]}})");
  server_.ClearRequests();
  auto command = Run();
  ASSERT_TRUE(command && *command);
  EXPECT_EQ(server_.Count("/index.json"), 1u);
  EXPECT_EQ(server_.Count("/index2.json"), 1u);
  EXPECT_THAT(ReadFile(At(".cache/main_java_manifest.json")), HasSubstr("spare"));
}

// The lock once failed silently and the start went on unlocked: a
// launcher directory that cannot be locked (here, not a directory) fails
// before any fetch.
TEST_F(Sequence, LockThatCannotBeTakenShowsFailedInitBeforeAnyFetch) {
  FreshStart start(*localizer_);
  const std::string file = start.dir / "file";
  WriteFile(file, "not a directory");
  settings_.LauncherPath = file;
  server_.ClearRequests();
  const SequenceLines lines;
  auto command = RunBootstrapSequence(start.screens, settings_, 7, false, lines);
  ASSERT_TRUE(command) << command.error().text();
  EXPECT_FALSE(*command);
  EXPECT_EQ(start.log.Screens(),
            std::vector<std::string>{"Failed to initialize: open " + file + ": not a directory|"});
  EXPECT_EQ(server_.Count(), 0u);
  // A test server must see a request before it stops (see TestServer).
  settings_.LauncherPath = dir_.path();
  auto good = Run();
  ASSERT_TRUE(good && *good);
}

// A screen whose message is missing from the catalog ends the start with
// the render's error (the program then ends with status 2): before anything
// is fetched for a failed stage's screen, before any file for the download
// screen, and after the run for a failed download's screen.
TEST_F(Sequence, ScreenThatCannotBeRenderedEndsTheStartWithItsError) {
  const struct {
    std::string missing;
    std::function<void(Sequence&)> arrange;
    std::size_t file_requests;
  } cases[] = {
      {"failed_init", [](Sequence& s) { s.server_.Route("/latest.json", "no", 404); }, 0},
      {"downloading", [](Sequence&) {}, 0},
      {"fail_download", [](Sequence& s) { s.server_.Route("/files/jar", "gone", 404); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    std::string english;
    for (std::string_view line : Split(LocalesFS().at("lang/locale.en.toml"), '\n')) {
      if (!line.starts_with(c.missing + " ")) english.append(line).push_back('\n');
    }
    const auto localizer = GetLocalizer(NoEnvironment, FileTree{{"lang/locale.en.toml", english}});
    FreshStart start(*localizer);
    c.arrange(*this);
    auto command = Run(start);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().text(), "message \"" + c.missing + "\" not found in language \"en\"");
    EXPECT_EQ(FileRequests(), c.file_requests);
    ServeGoodDistribution();
  }
}

// With two keys, one signing each document, a start verifies both, takes the
// runtime manifests that the index pins, installs and asks for the launch;
// a tampered launcher manifest then gives way to the trusted cached copy. A
// start without keys asks for no signature.
TEST_F(Sequence, SignedDistributionWithTwoKeysInstallsAndRefusesATamperedManifest) {
  ASSERT_TRUE(Run());
  EXPECT_EQ(server_.Count("/latest.json.minisig") + server_.Count("/index.json.minisig"), 0u);

  const testing::MinisignSigner launcher_key;
  const testing::MinisignSigner index_key;
  const std::string launcher = LauncherManifest(R"({"type":"directory","path":"lib"})");
  auto entry = [this](const std::string& path, const std::string& body) {
    return R"([{"manifest":{"url":")" + server_.Url(path) + R"(","sha1":")" + Sha1Hex(body) +
           R"(","size":)" + std::to_string(body.size()) + "}}]";
  };
  const std::string index = R"({"linux":{"main":)" +
                            entry("/main.json", RuntimeManifest("main-java")) + R"(,"legacy":)" +
                            entry("/legacy.json", RuntimeManifest("legacy-java")) + "}}";
  server_.Route("/index.json", index);
  server_.Route("/latest.json.minisig", launcher_key.Sign(launcher, "latest.json"));
  server_.Route("/index.json.minisig", index_key.Sign(index, "index.json"));
  SignaturePolicy policy;
  policy.keys = {*ParseMinisignKey(launcher_key.PublicKey()),
                 *ParseMinisignKey(index_key.PublicKey())};
  std::filesystem::remove_all(At("runtime"));
  server_.ClearRequests();
  auto command = Run(false, StartTurn(policy));
  ASSERT_TRUE(command) << command.error().text();
  ASSERT_TRUE(*command) << log_lines_;
  EXPECT_EQ(ReadFile(At("runtime/main/linux/bin/java")), "main-java");
  EXPECT_EQ(ReadFile(At("runtime/legacy/linux/bin/java")), "legacy-java");
  EXPECT_EQ(server_.Count("/latest.json.minisig") + server_.Count("/index.json.minisig"), 2u);
  EXPECT_TRUE(Exists(At(".cache/trust_state.json")));

  server_.Route("/latest.json", LauncherManifest(R"({"type":"directory","path":"planted"})"));
  command = Run(false, StartTurn(policy));
  ASSERT_TRUE(command && *command) << log_lines_;
  EXPECT_FALSE(Exists(At("launcher/planted")));
  EXPECT_THAT(log_lines_, HasSubstr("(verify \"" + server_.Url("/latest.json") +
                                    "\": signature does not match the document)"));

  // A runtime manifest fetched ahead (all four at once, from the cached
  // addresses) is checked against the index in effect at its stage.
  const std::string newer = RuntimeManifest("main-java", R"("newer":{"type":"directory"})");
  server_.Route("/main.json", newer);
  ASSERT_TRUE(Run(false, StartTurn(policy)));
  EXPECT_FALSE(Exists(At("runtime/main/linux/newer")));
  EXPECT_THAT(log_lines_,
              HasSubstr("(verify \"" + server_.Url("/main.json") + "\": longer than the "));
  const std::string repinned = R"({"linux":{"main":)" + entry("/main.json", newer) +
                               R"(,"legacy":)" +
                               entry("/legacy.json", RuntimeManifest("legacy-java")) + "}}";
  server_.Route("/index.json", repinned);
  server_.Route("/index.json.minisig", index_key.Sign(repinned, "index.json"));
  ASSERT_TRUE(Run(false, StartTurn(policy)));
  EXPECT_TRUE(Exists(At("runtime/main/linux/newer")));
}

}  // namespace
}  // namespace tb
