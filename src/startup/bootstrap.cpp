#include "startup/bootstrap.h"

#include "startup/folders_linux.h"
#include "startup/sequence.h"
#include "startup/settings.h"
#include "ui/translations.h"

namespace tb {

void RunWorker(StatusWindow& window, std::int64_t bs_version) {
  window.ShowMessage(Localize("fetching_launcher_updates"));

  BootstrapSettings settings = DecodeSettings(BootstrapSettingsDocument());
  if (!BasePath().empty()) settings.LauncherPath = BasePath();
  auto directory = GetLauncherDirectory(settings);
  // Stored even on failure (then empty), so no later reader sees a stale path.
  settings.LauncherPath = directory.value_or(std::string());
  if (!directory) {
    const RenderData data{{"Err", directory.error().text()}};
    window.ShowMessage(Localize("failed_init", &data));
    return;
  }
  window.SetTitle(settings.Brand + " - Bootstrap");

  RunBootstrapSequence(window, settings, bs_version);
}

}  // namespace tb
