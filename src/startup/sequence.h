// The bootstrap sequence: from a resolved launcher directory to the command
// that starts the launcher.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/lines.h"
#include "launch/launch.h"
#include "startup/screens.h"
#include "startup/settings.h"
#include "startup/start_turn.h"

namespace tb {

// Where the sequence's lines go.
struct SequenceLines {
  LineSink print;  // standard output: the removal lines and the cache notes
  // The start log: what goes to `print`, the documents and where they came
  // from, the wait for another start, the checks' counts, each failure's
  // text and the download counts.
  LineSink log;
  // Called once, right after the directory's lock is taken and before the
  // first fetch (the start log opens then). Not called when it cannot be
  // taken.
  std::function<void()> locked;
};

// Runs the stages after the opening stage, holding the launcher directory's
// lock (while another start holds it, "waiting_for_other_start" shows, then
// "fetching_launcher_updates" again once it is taken): the three managers,
// the three checks (their removal lines go to lines.print, as do the cache
// notes), the download screen and the download run.
// Returns the command that starts the launcher (the lock released), with
// `bs_version` and `is_portable` for its variables; a failed download shows
// its error screen and the command is still returned. Returns nothing when a
// stage from the first fetch to the last check failed: "failed_init" with
// the failure's text then shows. Fails only when a screen cannot be rendered.
// Every line of `lines.print` also goes to `lines.log`. The stages take the
// lock that `turn` holds and what it fetched and hashed (begun by the caller
// with StartTurn::TryEarly or Begin for the same directory and settings);
// what it lacks is taken (StartTurn::TakeLock), or begun, once the lock is
// held. When another start held the lock first, the trees and documents may
// have changed meanwhile: all of it is then begun again. The fetcher ahead
// ends once the last runtime manager is made, the hashing ahead once the
// last check ran. The documents are verified as the turn's policy says
// (StartTurn::Signatures; no keys: not at all), a refused one being a failed
// fetch. Runs on the worker thread.
Result<std::optional<LaunchCommand>> RunBootstrapSequence(Screens& screens,
                                                          const BootstrapSettings& settings,
                                                          std::int64_t bs_version, bool is_portable,
                                                          const SequenceLines& lines,
                                                          StartTurn turn = {});

}  // namespace tb
