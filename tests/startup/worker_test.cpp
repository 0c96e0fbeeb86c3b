#include <gtest/gtest.h>

#include <cstdlib>

#include "startup/bootstrap.h"
#include "startup/settings.h"
#include "support/temp_dir.h"
#include "ui/translations.h"

namespace tb {
namespace {

// Records the text of every screen the window shows, in order.
struct ScreenLog {
  explicit ScreenLog(StatusWindow& window) : window(window) {
    window.SetWaker([this] {
      const auto snap = this->window.Snapshot();
      std::string text;
      for (const auto& w : snap.content) text += w.text + "|";
      if (screens.empty() || screens.back() != text) screens.push_back(text);
    });
  }
  StatusWindow& window;
  std::vector<std::string> screens;
};

TEST(Worker, FailedLauncherDirectoryShowsFailedInitAndKeepsTheTitle) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "", 1);
  SetBasePath("");
  StatusWindow window("TarvolinBootstrap");
  ScreenLog log(window);
  RunWorker(window, 1);
  ::setenv("HOME", saved.c_str(), 1);

  const RenderData data{{"Err", "$HOME is not defined"}};
  EXPECT_EQ(log.screens, (std::vector<std::string>{Localize("fetching_launcher_updates") + "|",
                                                   Localize("failed_init", &data) + "|"}));
  const auto snap = window.Snapshot();
  EXPECT_EQ(snap.title, "TarvolinBootstrap");
  EXPECT_EQ(snap.centre_count, 2u);  // both screens centre the window
}

TEST(Worker, PathOptionIsUsedVerbatim) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "x");
  SetBasePath(dir / "file/data");  // under a regular file: the stat fails
  StatusWindow window("TarvolinBootstrap");
  RunWorker(window, 1);
  SetBasePath("");

  const RenderData data{{"Err", "stat " + (dir / "file/data") + ": not a directory"}};
  EXPECT_EQ(window.Snapshot().content.at(0).text, Localize("failed_init", &data));
}

}  // namespace
}  // namespace tb
