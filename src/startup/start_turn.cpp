/*
 * Gathers what a start holds over the launcher directory: its lock and the two jobs that read
 * ahead. TryEarly or TakeLock fills the lock and Begin the jobs, each kept in a member whose
 * emptiness tells the next call what is lacking.
 */
#include "startup/start_turn.h"

#include "install/start_chain.h"

namespace tb {

void StartTurn::TryEarly(const std::string& launcher_dir, const BootstrapSettings& settings) {
  EarlyLock early = DirectoryLock::TakeIfFree(launcher_dir);
  lock_ = std::move(early.lock);
  // Decided by `free`, not by whether a lock was obtained; TakeLock can still take one later.
  if (early.free) Begin(launcher_dir, settings);
}

Status StartTurn::TakeLock(const std::string& launcher_dir, const std::function<void()>& on_wait) {
  if (lock_) return {};
  bool waited = false;
  Result<DirectoryLock> lock = DirectoryLock::Take(launcher_dir, [&] {
    waited = true;
    on_wait();
  });
  if (!lock) return Fail(lock.error());
  lock_ = std::move(*lock);
  // Without a wait, the work ahead stays valid and keeps running.
  if (waited) {
    // What was read before the wait may be stale: stopped before anything
    // is begun again, as two fetchers never run at once.
    documents_.reset();
    hashes_.reset();
  }
  return {};
}

void StartTurn::Begin(const std::string& launcher_dir, const BootstrapSettings& settings) {
  // Each job is tested on its own, so a repeated call restarts just the one that ended.
  if (!documents_) {
    documents_ =
        std::make_unique<FetchAhead>(launcher_dir, settings.ManifestURL,
                                     FetchOptions{.user_agent = DocumentUserAgent(settings),
                                                  .notes = {},
                                                  .log = {},
                                                  .stall_limit = kDocumentStallLimit,
                                                  .signatures = &signatures_});
  }
  if (!hashes_) hashes_ = std::make_unique<Prehash>(CachedTreeChecks(launcher_dir, &signatures_));
}

}  // namespace tb
