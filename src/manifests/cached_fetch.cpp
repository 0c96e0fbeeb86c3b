#include "manifests/cached_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "net/address.h"
#include "net/http_client.h"

namespace tb {
namespace {}  // namespace

template <class Doc>
Result<std::optional<Doc>> LoadFromCache(const std::string& filepath, const LineSink& notes) {
  struct stat st;
  if (::stat(filepath.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Doc>();
    return Fail(FsError("stat", filepath, errno));
  }
  Result<std::string> content = ReadFile(AT_FDCWD, filepath);
  if (!content) return Fail(content.error());
  Result<Doc> doc = DecodeDocument<Doc>(*content, DocumentSource::kCacheFile);
  if (!doc) {
    if (notes) notes(OneLine(doc.error().text()));
    return std::optional<Doc>();
  }
  return std::optional<Doc>(std::move(*doc));
}

template <class Doc>
Result<Doc> DoGetRequest(const FetchOptions& options, const std::string& url) {
  Result<std::string> body = GetBody(url, options.user_agent, options.stall_limit);
  if (!body) return Fail(body.error());
  return DecodeDocument<Doc>(*body, DocumentSource::kNetwork);
}

template <class Doc>
Result<Doc> GetOrCached(const FetchOptions& options, const std::string& cachePath,
                        const std::string& url) {
  // A start killed while it stored this document left its temporary file;
  // nothing else would ever remove it. Each fetch clears its own file's
  // leftovers: it knows that name, and the launcher directory's lock keeps
  // other starts from storing it meanwhile.
  RemoveTempsBeside(AT_FDCWD, cachePath);
  Result<std::optional<Doc>> cached = LoadFromCache<Doc>(cachePath, options.notes);
  if (!cached) return Fail(cached.error());

  auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  Result<Doc> live = DoGetRequest<Doc>(options, url);
  if (!live) {
    if (cached->has_value()) {
      log("document " + QuoteText(Shown(url)) + " from the cache " + cachePath + " (" +
          OneLine(live.error().text()) + ")");
      return std::move(**cached);
    }
    return Fail(live.error());
  }

  if (Status made = MakeDirs(ParentDir(cachePath)); !made) return Fail(made.error());
  if (Status stored = ReplaceFile(AT_FDCWD, cachePath, EncodeDocument(*live)); !stored) {
    return Fail(stored.error());
  }
  log("document " + QuoteText(Shown(url)) + " fetched");
  return live;
}

template Result<std::optional<LauncherManifest>> LoadFromCache(const std::string&, const LineSink&);
template Result<std::optional<MainJavaManifest>> LoadFromCache(const std::string&, const LineSink&);
template Result<std::optional<JavaManifest>> LoadFromCache(const std::string&, const LineSink&);
template Result<LauncherManifest> DoGetRequest(const FetchOptions&, const std::string&);
template Result<MainJavaManifest> DoGetRequest(const FetchOptions&, const std::string&);
template Result<JavaManifest> DoGetRequest(const FetchOptions&, const std::string&);
template Result<LauncherManifest> GetOrCached(const FetchOptions&, const std::string&,
                                              const std::string&);
template Result<MainJavaManifest> GetOrCached(const FetchOptions&, const std::string&,
                                              const std::string&);
template Result<JavaManifest> GetOrCached(const FetchOptions&, const std::string&,
                                          const std::string&);

}  // namespace tb
