#include <gtest/gtest.h>

#include <cstdlib>

#include "startup/bootstrap.h"
#include "startup/settings.h"
#include "support/screen_log.h"
#include "support/temp_dir.h"
#include "ui/translations.h"

namespace tb {
namespace {

// Renders `id` as the worker does: in the language of the environment.
std::string Localize(std::string_view id, const RenderData* data = nullptr) {
  return GetLocalizer([](const char* name) { return std::getenv(name); })
      ->Localize(id, data)
      .value();
}

TEST(Worker, FailedLauncherDirectoryShowsFailedInitAndKeepsTheTitle) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "", 1);
  StatusWindow window("TarvolinBootstrap");
  testing::ScreenLog log(window);
  const std::optional<int> status = RunWorker(window, 1, "", {});
  ::setenv("HOME", saved.c_str(), 1);

  EXPECT_EQ(status, std::nullopt);  // the window stays until it is closed
  const RenderData data{{"Err", "$HOME is not defined"}};
  EXPECT_EQ(log.Screens(), (std::vector<std::string>{Localize("fetching_launcher_updates") + "|",
                                                     Localize("failed_init", &data) + "|"}));
  const auto snap = window.Snapshot();
  EXPECT_EQ(snap.title, "TarvolinBootstrap");
  EXPECT_EQ(snap.centre_count, 2u);  // both screens centre the window
}

TEST(Worker, PathOptionIsUsedVerbatim) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "x");
  StatusWindow window("TarvolinBootstrap");
  // Under a regular file: the stat fails.
  EXPECT_EQ(RunWorker(window, 1, dir / "file/data", {}), std::nullopt);

  const RenderData data{{"Err", "stat " + (dir / "file/data") + ": not a directory"}};
  EXPECT_EQ(window.Snapshot().content.at(0).text, Localize("failed_init", &data));
}

}  // namespace
}  // namespace tb
