// The worker thread: the opening stage, then the bootstrap sequence.
#pragma once

#include <cstdint>

#include "ui/status_window.h"

namespace tb {

// Shows "fetching_launcher_updates" (centred), decodes the built-in settings,
// resolves and creates the launcher directory (-path first), titles the window
// Brand + " - Bootstrap" and runs the bootstrap sequence. When the launcher
// directory fails it shows "failed_init" with the error's text and returns;
// the window keeps that screen. Runs on the worker thread.
void RunWorker(StatusWindow& window, std::int64_t bs_version);

}  // namespace tb
