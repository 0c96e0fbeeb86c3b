#include "startup/bootstrap.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "base/heap.h"
#include "base/quote.h"
#include "launch/launch.h"
#include "net/address.h"
#include "net/http_client.h"
#include "startup/folders_linux.h"
#include "startup/screens.h"
#include "startup/sequence.h"
#include "startup/settings.h"
#include "startup/start_log.h"
#include "startup/start_turn.h"
#include "ui/download_detail.h"
#include "ui/translations.h"

namespace tb {
namespace {

// Prints one diagnostic line on standard output at once, made safe to show
// (SafeLine). A failure to write is ignored, and the stream's error flag
// cleared so that later lines still flow.
void PrintLine(std::string_view text) {
  const std::string line = SafeLine(text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
}

// A screen could not be rendered: the start ends abnormally.
int RenderFailed(const Error& error) {
  std::cerr << SafeLine(error.text()) << "\n";
  return 2;
}

}  // namespace

std::optional<int> RunWorker(StatusWindow& window, std::int64_t bs_version,
                             const std::string& base_path, OpenFileLimit player_limit,
                             const std::function<void()>& wait_for_display) {
  const std::shared_ptr<const Localizer> localizer =
      GetLocalizer([](const char* name) { return std::getenv(name); }, LocalesFS(), PrintLine);
  Screens screens(window, *localizer);
  // The formatter keeps the localizer alive for as long as the window has it.
  window.SetDetailFormatter(
      [localizer, detail = LocalizedDownloadDetail(*localizer)](
          std::chrono::steady_clock::duration elapsed, std::uint64_t done, std::uint64_t total,
          std::optional<double> rate,
          std::optional<double> foretold) { return detail(elapsed, done, total, rate, foretold); });
  if (Status shown = screens.ShowMessage("fetching_launcher_updates"); !shown) {
    return RenderFailed(shown.error());
  }

  BootstrapSettings settings = DecodeSettings(BootstrapSettingsDocument());
  if (!base_path.empty()) settings.LauncherPath = base_path;
  // A build that asks for signatures it cannot check must not start at all:
  // the failure shows before anything is fetched or written.
  Result<SignaturePolicy> signatures = SignaturePolicyOf(BootstrapSettingsDocument());
  if (!signatures) {
    if (Status shown = screens.ShowInitFailure(signatures.error()); !shown) {
      return RenderFailed(shown.error());
    }
    return std::nullopt;
  }
  // Fetching and hashing ahead only read, so they begin while the display
  // is still being reached; a start that cannot open its window must leave
  // the disk as it was, so nothing is written before that. The lock is
  // taken first when it is free (which writes nothing), and nothing begins
  // while another start holds it. A path that cannot be the launcher
  // directory gets none of it.
  StartTurn turn(std::move(*signatures));
  if (auto found = FindLauncherDirectory(settings)) turn.TryEarly(found->path, settings);
  if (wait_for_display) wait_for_display();
  auto directory = GetLauncherDirectory(settings);
  // Stored even on failure (then empty), so no later reader sees a stale path.
  settings.LauncherPath = directory.value_or(std::string());
  if (!directory) {
    if (Status shown = screens.ShowInitFailure(directory.error()); !shown) {
      return RenderFailed(shown.error());
    }
    return std::nullopt;
  }
  window.SetTitle(settings.Brand + " - Bootstrap");

  StartLog start_log(settings.LauncherPath);
  start_log.Line("version " + std::to_string(bs_version) + ", manifest " +
                 QuoteText(Shown(settings.ManifestURL)) + ", directory " + settings.LauncherPath);
  // The log opens once the sequence holds the directory's lock; its lines
  // until then are kept.
  const SequenceLines lines{.print = PrintLine,
                            .log = [&start_log](std::string_view line) { start_log.Line(line); },
                            .locked = [&start_log] { start_log.Open(); }};
  auto command = RunBootstrapSequence(screens, settings, bs_version, !base_path.empty(), lines,
                                      std::move(turn));
  if (!command) {
    start_log.Line("a screen cannot be shown: " + command.error().text());
    return RenderFailed(command.error());
  }
  if (!*command) return std::nullopt;

  // Nothing of ours reaches the game: no connection to the distributor, and
  // the player's own limit of open files. Neither failure keeps it from
  // starting.
  if (Status closed = CloseKeptConnections(); !closed) {
    std::cerr << SafeLine(closed.error().text()) << "\n";
    start_log.Line(closed.error().text());
  }
  if (Status restored = RestoreOpenFileLimit(player_limit); !restored) {
    std::cerr << SafeLine(restored.error().text()) << "\n";
    start_log.Line(restored.error().text());
  }
  std::string launch = "launch in " + (**command).dir + ":";
  for (const std::string& arg : (**command).argv) {
    launch += ' ';
    launch += QuoteText(arg);
  }
  start_log.Line(launch);
  // The launcher's lines must never come before ours.
  std::cout.flush();
  std::fflush(stdout);
  Status ran = RunLauncherProcess(**command, [&] {
    window.Hide();
    // Nothing that was allocated for the start is needed while the game
    // runs; given back here, while the launcher starts, not before it.
    ReleaseFreeHeap();
  });
  if (ran) {
    start_log.Line("the launcher ended with status 0");
    return 0;
  }
  start_log.Line("failed to run the launcher: " + ran.error().text());
  std::cout << "Failed to run the launcher:\n" << SafeLine(ran.error().text()) << "\n";
  return 1;
}

}  // namespace tb
