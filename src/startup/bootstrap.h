// The worker thread: the opening stage, the bootstrap sequence and the
// launcher's life.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/open_files.h"
#include "ui/status_window.h"

namespace tb {

// Builds the localizer (a catalog that cannot be loaded prints one line), shows
// "fetching_launcher_updates" (centred), decodes the built-in settings and
// makes their signature policy (SignaturePolicyOf: a failure shows
// "failed_init" with its text, and nothing is fetched or written), begins
// fetching the documents and hashing the installed files that the cached
// manifests list (StartTurn::TryEarly: both only read, and neither while
// another start holds the directory's lock), calls `wait_for_display` (when
// given), and only then writes: resolves and creates the launcher directory
// (`base_path`, the -path value, first when not empty), titles the window
// Brand + " - Bootstrap" and runs the bootstrap sequence, whose lines it prints on
// standard output. The start's lines go to the start log (StartLog), which
// opens once the sequence holds the directory's lock. Then it closes the connections kept open,
// gives the open-files limit back to `player_limit` (what the program found at its start), so that
// the launcher inherits nothing of ours, starts the launcher, hides the window once the launcher
// runs and waits for it. A connection or limit that cannot be given back is reported on standard
// error; the launcher starts all the same.
//
// Returns the status the process must end with: 0 when the launcher ended
// with 0; 1 when it could not be started or failed, after printing "Failed
// to run the launcher:" and the error on standard output; 2 when a screen
// could not be rendered, after printing the render's error on standard
// error. Returns nothing when a failure shows on the screen ("failed_init"):
// the process then waits for the window to be closed. Runs on the worker
// thread. The documents are verified as the policy says (no keys: not at
// all).
std::optional<int> RunWorker(StatusWindow& window, std::int64_t bs_version,
                             const std::string& base_path, OpenFileLimit player_limit,
                             const std::function<void()>& wait_for_display = {});

}  // namespace tb
