// The documents of a start fetched ahead of their stages, on a thread of
// their own, each as soon as the one before names it (see start_chain for
// which names which). Only reading runs ahead; every effect of a fetch
// happens at its stage.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "manifests/cached_fetch.h"
#include "manifests/manifests.h"

namespace tb {

// The four documents of a start (the launcher manifest, the runtime index and
// the two runtime manifests) fetched ahead, held until their stage takes
// them.
class FetchAhead {
 public:
  // Starts fetching on a thread of its own, with `fetch`'s User-Agent and
  // stall limit: the launcher manifest from `manifest_url`, then the runtime
  // index from the address the launcher manifest names, then both runtime
  // manifests at once from the addresses the index gives (see NamedRuntimes).
  // When the launcher manifest and the index are cached, the index and the
  // runtime manifests are asked for with the launcher manifest, from the
  // addresses the cached copies give; an answer whose address the documents
  // taking effect do not name is thrown away and the right address fetched.
  // Each document is the one its stage would take: the fetched copy, or the
  // cached one when the fetch failed. A document whose cache file cannot be
  // read is not fetched (its stage fails on that read, and sends nothing),
  // and neither is what only it could name. Cache files are read silently
  // and never written. With keys in `fetch` (its policy is copied), the
  // launcher manifest and the index are asked for with their signatures, in
  // the same batches; the cache files and the checks are those the stages
  // apply (ReadCachedChain, Vet), against the trust state as read at the
  // start, and every check is made again by the stage that takes the answer.
  FetchAhead(std::string launcher_dir, std::string manifest_url, const FetchOptions& fetch);
  // Fetches nothing more, and waits for what is in flight.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // What the stages take: each waits for the answer from its address, or,
  // when none comes from there, for the fetching to end (see FetchedAhead).
  FetchedAhead<LauncherManifest> Launcher();
  FetchedAhead<MainJavaManifest> Index();
  FetchedAhead<JavaManifest> Runtimes();

 private:
  template <class Doc>
  struct Held {
    std::string url;
    Fetched<Doc> answer;
  };

  // Fetches everything it can, in order.
  void FetchAll();
  // Keeps `answers` for their stages and wakes the stages that wait.
  template <class Doc>
  void Hold(std::vector<Held<Doc>>& slot, std::vector<Held<Doc>> answers);
  // Waits for an answer from `url` in `slot` and hands it over, or for the
  // fetching to end.
  template <class Doc>
  std::optional<Fetched<Doc>> Take(std::vector<Held<Doc>>& slot, const std::string& url);
  // Whether the sequence no longer needs what is fetched.
  bool Stopping();

  const std::string launcher_dir_;
  const std::string manifest_url_;
  const std::optional<SignaturePolicy> signatures_;  // what fetch_ points to
  const FetchOptions fetch_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool stopping_ = false;
  std::vector<Held<LauncherManifest>> launcher_;
  std::vector<Held<MainJavaManifest>> index_;
  std::vector<Held<JavaManifest>> runtimes_;
  std::jthread thread_;  // last: starts once all the above is made
};

}  // namespace tb
