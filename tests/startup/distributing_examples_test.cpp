// The example documents of docs/distributing.md are the program's: each JSON
// block, named by its fence ("```json latest.json"), is read by the reader
// of its kind, and the blocks name one another as a start follows them, so
// that the page cannot drift from what the program accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/digest.h"
#include "base/launcher_layout.h"
#include "launch/launch.h"
#include "manifests/manifests.h"
#include "startup/settings.h"

namespace tb {
namespace {

constexpr std::string_view kFence = "```";

std::string ReadPage() {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/docs/distributing.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fenced blocks by their info string ("json latest.json"), each with the
// fence's indentation taken off and a final line feed: the bytes of the file
// that the block shows.
std::map<std::string, std::string> Blocks(const std::string& page) {
  std::map<std::string, std::string> blocks;
  std::istringstream lines(page);
  std::string line, info, body;
  std::size_t indent = 0;
  bool inside = false;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || !line.substr(first).starts_with(kFence)) {
      if (inside) body += line.substr(std::min({indent, first, line.size()})) + "\n";
      continue;
    }
    if (inside) {
      blocks[info] = body;
    } else {
      indent = first;
      info = line.substr(first + kFence.size());
      body.clear();
    }
    inside = !inside;
  }
  return blocks;
}

// The one block whose info string begins with `prefix`.
std::pair<std::string, std::string> BlockStarting(const std::map<std::string, std::string>& blocks,
                                                  std::string_view prefix) {
  std::pair<std::string, std::string> found;
  int count = 0;
  for (const auto& [info, body] : blocks) {
    if (info.starts_with(prefix)) {
      found = {info.substr(prefix.size()), body};
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "blocks whose fence begins with " << prefix;
  return found;
}

template <class Doc>
Doc Read(const std::string& bytes, const std::string& name) {
  Result<Doc> doc = DecodeDocument<Doc>(bytes, DocumentSource::kNetwork);
  EXPECT_TRUE(doc.has_value()) << name << ": " << (doc ? "" : doc.error().text());
  return doc.value_or(Doc{});
}

TEST(DistributingExamples, TheDocumentsAreReadAndNameEachOther) {
  const auto blocks = Blocks(ReadPage());

  // The settings: the program built for the example, signed.
  const std::string settings_text = BlockStarting(blocks, "json settings").second;
  const BootstrapSettings settings = DecodeSettings(settings_text);
  const Result<SignaturePolicy> policy = SignaturePolicyOf(settings_text);
  ASSERT_TRUE(policy.has_value()) << policy.error().text();
  EXPECT_EQ(policy->keys.size(), 1u);
  ASSERT_TRUE(settings.ManifestURL.ends_with("/latest.json")) << settings.ManifestURL;
  const std::string base = settings.ManifestURL.substr(
      0, settings.ManifestURL.size() - std::string("latest.json").size());

  const auto launcher =
      Read<LauncherManifest>(BlockStarting(blocks, "json latest.json").second, "latest.json");
  EXPECT_EQ(launcher.Java.ManifestURL, base + "java-runtimes.json");
  ASSERT_TRUE(launcher.Files.has_value());
  bool classpath = false;
  for (const ManifestFile& f : *launcher.Files) {
    if (f.Type == "directory") continue;
    classpath = classpath || f.Type == "classpath";
    EXPECT_TRUE(f.Url.starts_with(base + "objects/")) << f.Url;
    EXPECT_EQ(f.Hash.size(), 64u) << f.Path;
  }
  EXPECT_TRUE(classpath);

  const auto index = Read<MainJavaManifest>(BlockStarting(blocks, "json java-runtimes.json").second,
                                            "java-runtimes.json");
  ASSERT_TRUE(index.Index && index.Index->contains("linux"));
  const auto& on_linux = index.Index->at("linux");
  ASSERT_TRUE(on_linux.has_value());
  for (const std::string& component : {launcher.Java.Component, launcher.Java.ComponentLegacy}) {
    SCOPED_TRACE(component);
    const auto versions = on_linux->find(component);
    ASSERT_NE(versions, on_linux->end());
    ASSERT_TRUE(versions->second && !versions->second->empty());
    const JavaManifestFileDownload& pin = versions->second->front().Manifest;
    // The runtime manifest is the block named by its address, and its bytes
    // are those that the index pins (a signed build checks them).
    const auto [name, bytes] = BlockStarting(blocks, "json runtimes/" + component + "/");
    EXPECT_EQ(pin.Url, base + "runtimes/" + component + "/" + name);
    EXPECT_EQ(BytesDigest(bytes, DigestKind::kSha1), pin.Hash);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), pin.Size);
    const auto runtime = Read<JavaManifest>(bytes, name);
    ASSERT_TRUE(runtime.Files && runtime.Files->contains("bin/java"));
    EXPECT_TRUE(runtime.Files->at("bin/java").Executable);
    EXPECT_EQ(runtime.Files->at("bin").Type, "directory");
  }

  // The launch line that the page shows for a player's directory.
  const std::string dir = "/home/ann/.local/share/" + settings.FolderName;
  const LaunchCommand command = BuildLaunchCommand(
      launcher, {.launcher_dir = dir,
                 .runtime_root = RuntimeRoot(dir, launcher.Java.Component, "linux"),
                 .os = "linux",
                 .bs_version = 1,
                 .is_portable = false});
  std::string shown = BlockStarting(blocks, "text launch").second;
  std::string line;
  for (const std::string& arg : command.argv) line += (line.empty() ? "" : " ") + arg;
  for (std::size_t at; (at = shown.find(" \\\n  ")) != std::string::npos;)
    shown.replace(at, 5, " ");
  for (std::size_t at; (at = shown.find("<dir>")) != std::string::npos;) shown.replace(at, 5, dir);
  EXPECT_EQ(shown, line + "\n");
}

}  // namespace
}  // namespace tb
