// The bootstrap sequence: from a resolved launcher directory to a running launcher.
#pragma once

#include <cstdint>

#include "startup/settings.h"
#include "ui/status_window.h"

namespace tb {

// Runs the stages after the opening stage: the three managers, the three
// checks, the download run and the launch. A failure of stages 1 to 6 shows
// "failed_init" with its text and returns; otherwise the launch ends the
// process and this never returns.
void RunBootstrapSequence(StatusWindow& window, const BootstrapSettings& settings,
                          std::int64_t bs_version);

}  // namespace tb
