#include "startup/fetch_ahead.h"

#include <algorithm>
#include <utility>

#include "install/jvm_manager.h"
#include "install/launcher_manager.h"

namespace tb {

namespace {

// The document a stage takes effect with: the fetched copy, else the cached
// one.
template <class Doc>
std::optional<Doc> Effective(const Result<Doc>& live, std::optional<Doc>& cached) {
  if (live) return *live;
  return std::move(cached);
}

}  // namespace

FetchAhead::FetchAhead(std::string launcher_dir, std::string manifest_url,
                       const FetchOptions& fetch)
    : launcher_dir_(std::move(launcher_dir)),
      manifest_url_(std::move(manifest_url)),
      fetch_{
          .user_agent = fetch.user_agent, .notes = {}, .log = {}, .stall_limit = fetch.stall_limit},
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
  auto launcher_cached = LoadFromCache<LauncherManifest>(LauncherManifestCache(launcher_dir_), {});
  if (!launcher_cached) return;
  Result<LauncherManifest> launcher_live = DoGetRequest<LauncherManifest>(fetch_, manifest_url_);
  std::optional<LauncherManifest> launcher = Effective(launcher_live, *launcher_cached);
  Hold(launcher_, {{manifest_url_, std::move(launcher_live)}});
  if (!launcher || Stopping()) return;

  const LauncherJavaManifest& jre = launcher->Java;
  auto index_cached = LoadFromCache<MainJavaManifest>(JavaIndexCache(launcher_dir_), {});
  if (!index_cached) return;
  Result<MainJavaManifest> index_live = DoGetRequest<MainJavaManifest>(fetch_, jre.ManifestURL);
  std::optional<MainJavaManifest> index = Effective(index_live, *index_cached);
  Hold(index_, {{jre.ManifestURL, std::move(index_live)}});
  if (!index || Stopping()) return;

  std::vector<std::string> urls;
  for (JvmFace face : {JvmFace::kMain, JvmFace::kLegacy}) {
    Result<RuntimeSource> source = FindRuntime(face, launcher_dir_, jre, *index);
    if (source && LoadFromCache<JavaManifest>(source->cache, {})) urls.push_back(source->url);
  }
  if (urls.empty()) return;
  std::vector<Result<JavaManifest>> answers = DoGetRequests<JavaManifest>(fetch_, urls);
  std::vector<Held<JavaManifest>> held;
  for (std::size_t i = 0; i < urls.size(); ++i) held.push_back({urls[i], std::move(answers[i])});
  Hold(runtimes_, std::move(held));
}

template <class Doc>
void FetchAhead::Hold(std::vector<Held<Doc>>& slot, std::vector<Held<Doc>> answers) {
  std::lock_guard lock(mutex_);
  for (Held<Doc>& answer : answers) slot.push_back(std::move(answer));
  changed_.notify_all();
}

template <class Doc>
std::optional<Result<Doc>> FetchAhead::Take(std::vector<Held<Doc>>& slot, const std::string& url) {
  std::unique_lock lock(mutex_);
  typename std::vector<Held<Doc>>::iterator found;
  changed_.wait(lock, [&] {
    found = std::ranges::find(slot, url, &Held<Doc>::url);
    return found != slot.end() || ended_;
  });
  if (found == slot.end()) return std::nullopt;
  std::optional<Result<Doc>> answer(std::move(found->answer));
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

std::vector<TreeCheck> CachedTreeChecks(const std::string& launcher_dir) {
  std::vector<TreeCheck> checks;
  auto launcher = LoadFromCache<LauncherManifest>(LauncherManifestCache(launcher_dir), {});
  if (!launcher || !*launcher) return checks;
  const LauncherJavaManifest& jre = (*launcher)->Java;
  auto index = LoadFromCache<MainJavaManifest>(JavaIndexCache(launcher_dir), {});
  if (index && *index) {
    for (JvmFace face : {JvmFace::kMain, JvmFace::kLegacy}) {
      Result<RuntimeSource> source = FindRuntime(face, launcher_dir, jre, **index);
      if (!source) continue;
      auto runtime = LoadFromCache<JavaManifest>(source->cache, {});
      if (runtime && *runtime) checks.push_back(RuntimeTreeCheck(source->root, **runtime));
    }
  }
  checks.push_back(LauncherTreeCheck(launcher_dir, **launcher));
  return checks;
}

}  // namespace tb
