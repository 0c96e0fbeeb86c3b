// Ending the process at once, from any thread.
#pragma once

namespace tb {

// Flushes standard output and standard error, then ends the process with
// `status` without running static destructors: other threads may still be
// drawing or downloading, and destructors must never run under them.
[[noreturn]] void ExitNow(int status);

}  // namespace tb
