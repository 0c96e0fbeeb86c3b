// A start's turn at the launcher directory: the directory's lock, and the
// work begun ahead of the stages (the documents fetched, the installed files
// hashed) while no other start holds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "install/prehash.h"
#include "manifests/minisign.h"
#include "startup/directory_lock.h"
#include "startup/fetch_ahead.h"
#include "startup/settings.h"

namespace tb {

// Made by the worker and handed to the sequence, which takes the lock and
// the work ahead from it. The rules it keeps:
// - the early look writes nothing (see TryEarly), and the work ahead only
//   reads, so nothing is written before the worker may write;
// - nothing is fetched or hashed ahead while another start holds the lock;
// - after a wait for another start, the work ahead is stopped, and begun
//   again with Begin (the documents and the trees may have changed);
// - never two fetchers at once: the fetcher ahead is stopped, and waited
//   for, before another is begun, and a stage fetches itself only once the
//   fetcher ended (see FetchedAhead).
// Ending the turn (destruction) stops the work ahead, waiting for it, then
// releases the lock. Used from one thread at a time.
class StartTurn {
 public:
  // Holds no lock and has begun nothing; the work ahead will trust what a
  // build with `signatures` trusts (none: no keys, documents not verified).
  StartTurn() = default;
  explicit StartTurn(SignaturePolicy signatures) : signatures_(std::move(signatures)) {}
  StartTurn(StartTurn&&) = default;
  StartTurn& operator=(StartTurn&&) = default;

  // The worker's first look, before it may write: takes the lock of
  // `launcher_dir` when it is free at once (DirectoryLock::TakeIfFree:
  // neither waits nor writes), and, when no other start holds it, begins
  // the work ahead (see Begin). Begins nothing while another start holds it.
  void TryEarly(const std::string& launcher_dir, const BootstrapSettings& settings);

  // Takes the lock of `launcher_dir` unless the turn holds it already; when
  // another start holds it, calls `on_wait` once, waits for it
  // (DirectoryLock::Take), then stops the work ahead and waits for it to
  // end. Fails as DirectoryLock::Take does; then the turn holds no lock.
  Status TakeLock(const std::string& launcher_dir, const std::function<void()>& on_wait);

  // Begins whichever of the two is not running: the documents fetched ahead
  // (FetchAhead from the settings' manifest address, with the documents'
  // User-Agent and the turn's policy) and the files hashed ahead (Prehash
  // over CachedTreeChecks, as the policy trusts the cache files), both for
  // `launcher_dir`. Only reads: nothing is written, and nothing
  // printed.
  void Begin(const std::string& launcher_dir, const BootstrapSettings& settings);

  // The documents fetched ahead, from Begin until EndFetching.
  FetchAhead& Documents() { return *documents_; }
  // Stops fetching ahead and waits for the fetcher: once every stage that
  // takes a document has taken it.
  void EndFetching() { documents_.reset(); }

  // The files hashed ahead, from Begin until EndHashing (nullptr after it).
  const Prehash* Hashes() const { return hashes_.get(); }
  // Stops hashing ahead and waits for the helpers: once the last check ran.
  void EndHashing() { hashes_.reset(); }

  // Lets the next start go on: just before the launch command is returned.
  void ReleaseLock() { lock_.reset(); }

  // What the build trusts, for the stages' fetches as for the work ahead.
  const SignaturePolicy& Signatures() const { return signatures_; }

 private:
  SignaturePolicy signatures_;
  // Declared in this order so that the work ahead ends before the lock goes.
  std::optional<DirectoryLock> lock_;
  std::unique_ptr<FetchAhead> documents_;
  std::unique_ptr<Prehash> hashes_;
};

}  // namespace tb
