#include "startup/fetch_ahead.h"

#include <algorithm>
#include <map>
#include <utility>

#include "install/start_chain.h"

namespace tb {

namespace {

// The document a stage takes effect with: the fetched copy when it passes,
// else the cached one.
template <class Doc>
std::optional<Doc> Effective(const FetchOptions& fetch, const Fetched<Doc>& live,
                             const std::string& url, const CachedChain& cached,
                             std::optional<Doc>& cached_copy) {
  static const TrustState kNone;
  if (Vet(fetch, live, url, cached.trust ? *cached.trust : kNone, nullptr)) return *live.doc;
  return std::move(cached_copy);
}

}  // namespace

FetchAhead::FetchAhead(std::string launcher_dir, std::string manifest_url,
                       const FetchOptions& fetch)
    : launcher_dir_(std::move(launcher_dir)),
      manifest_url_(std::move(manifest_url)),
      signatures_(fetch.signatures ? std::optional(*fetch.signatures) : std::nullopt),
      fetch_{.user_agent = fetch.user_agent,
             .notes = {},
             .log = {},
             .stall_limit = fetch.stall_limit,
             .signatures = signatures_ ? &*signatures_ : nullptr},
      thread_([this] {
        FetchAll();
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
      }) {}

FetchAhead::~FetchAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_ = {};
}

bool FetchAhead::Stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void FetchAhead::FetchAll() {
  CachedChain cached = ReadCachedChain(launcher_dir_, fetch_.signatures);
  if (!cached.launcher) return;

  // With the documents cached, the index and the runtime manifests are asked
  // for at once with the launcher manifest, from the addresses the cached
  // copies give: on a distribution whose addresses did not change, one round
  // trip instead of three. An answer from an address that the documents
  // taking effect no longer name is thrown away, and the right one fetched.
  //
  // A runtime manifest whose cache file cannot be read is never asked for:
  // its stage fails with the read error, without a request. Each cache file
  // is read once for this, not decoded: the first requests wait for it.
  std::map<std::string, bool> readable;
  auto cache_readable = [&](const RuntimeSource& source) {
    auto [found, fresh] = readable.try_emplace(source.cache, false);
    if (fresh) found->second = static_cast<bool>(CheckCacheReadable(source.cache));
    return found->second;
  };
  std::vector<DocumentRequest> requests{RequestFor<LauncherManifest>(fetch_, manifest_url_)};
  if (*cached.launcher && cached.index && *cached.index) {
    requests.push_back(RequestFor<MainJavaManifest>(fetch_, (*cached.launcher)->Java.ManifestURL));
    for (const RuntimeSource& source : cached.runtimes) {
      if (cache_readable(source)) requests.push_back(RequestFor<JavaManifest>(fetch_, source.url));
    }
  }
  std::vector<ReceivedDocument> received = GetDocuments(fetch_, requests);
  std::vector<bool> taken(requests.size(), false);
  // The answer asked for from `url` and not yet taken, if any.
  auto early = [&](const std::string& url) -> const ReceivedDocument* {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!taken[i] && requests[i].url == url) {
        taken[i] = true;
        return &received[i];
      }
    }
    return nullptr;
  };

  Fetched<LauncherManifest> launcher_live =
      DecodeReceived<LauncherManifest>(fetch_, *early(manifest_url_));
  std::optional<LauncherManifest> launcher =
      Effective(fetch_, launcher_live, manifest_url_, cached, *cached.launcher);
  Hold(launcher_, {{manifest_url_, std::move(launcher_live)}});
  if (!launcher || !cached.index || Stopping()) return;

  const LauncherJavaManifest& jre = launcher->Java;
  const ReceivedDocument* index_body = early(jre.ManifestURL);
  Fetched<MainJavaManifest> index_live =
      index_body ? DecodeReceived<MainJavaManifest>(fetch_, *index_body)
                 : DoGetRequest<MainJavaManifest>(fetch_, jre.ManifestURL);
  std::optional<MainJavaManifest> index =
      Effective(fetch_, index_live, jre.ManifestURL, cached, *cached.index);
  Hold(index_, {{jre.ManifestURL, std::move(index_live)}});
  if (!index || Stopping()) return;

  std::vector<Held<JavaManifest>> held;
  std::vector<std::string> missing;
  for (const RuntimeSource& source : NamedRuntimes(launcher_dir_, jre, *index)) {
    if (!cache_readable(source)) continue;
    if (const ReceivedDocument* body = early(source.url)) {
      held.push_back({source.url, DecodeReceived<JavaManifest>(fetch_, *body)});
    } else {
      missing.push_back(source.url);
    }
  }
  if (!missing.empty()) {
    std::vector<Fetched<JavaManifest>> answers = DoGetRequests<JavaManifest>(fetch_, missing);
    for (std::size_t i = 0; i < missing.size(); ++i) {
      held.push_back({missing[i], std::move(answers[i])});
    }
  }
  Hold(runtimes_, std::move(held));
}

template <class Doc>
void FetchAhead::Hold(std::vector<Held<Doc>>& slot, std::vector<Held<Doc>> answers) {
  std::lock_guard lock(mutex_);
  for (Held<Doc>& answer : answers) slot.push_back(std::move(answer));
  changed_.notify_all();
}

template <class Doc>
std::optional<Fetched<Doc>> FetchAhead::Take(std::vector<Held<Doc>>& slot, const std::string& url) {
  std::unique_lock lock(mutex_);
  typename std::vector<Held<Doc>>::iterator found;
  changed_.wait(lock, [&] {
    found = std::ranges::find(slot, url, &Held<Doc>::url);
    return found != slot.end() || ended_;
  });
  if (found == slot.end()) return std::nullopt;
  std::optional<Fetched<Doc>> answer(std::move(found->answer));
  slot.erase(found);
  return answer;
}

FetchedAhead<LauncherManifest> FetchAhead::Launcher() {
  return [this](const std::string& url) { return Take(launcher_, url); };
}

FetchedAhead<MainJavaManifest> FetchAhead::Index() {
  return [this](const std::string& url) { return Take(index_, url); };
}

FetchedAhead<JavaManifest> FetchAhead::Runtimes() {
  return [this](const std::string& url) { return Take(runtimes_, url); };
}

}  // namespace tb
