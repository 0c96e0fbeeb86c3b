// The bootstrap sequence: from a resolved launcher directory to the command
// that starts the launcher.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/lines.h"
#include "launch/launch.h"
#include "startup/screens.h"
#include "startup/settings.h"

namespace tb {

// Runs the stages after the opening stage, holding the launcher directory's
// lock: the three managers, the three checks (their removal lines go to
// `print`, as do the cache notes), the download screen and the download run.
// Returns the command that starts the launcher (the lock released), with
// `bs_version` and `is_portable` for its variables; a failed download shows
// its error screen and the command is still returned. Returns nothing when a
// stage from the first fetch to the last check failed: "failed_init" with
// the failure's text then shows. Fails only when a screen cannot be rendered.
// Runs on the worker thread.
Result<std::optional<LaunchCommand>> RunBootstrapSequence(Screens& screens,
                                                          const BootstrapSettings& settings,
                                                          std::int64_t bs_version, bool is_portable,
                                                          const LineSink& print);

}  // namespace tb
