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
  return std::move(DoGetRequests<Doc>(options, {url}).front());
}

std::vector<Result<std::string>> GetDocumentBodies(const FetchOptions& options,
                                                   const std::vector<std::string>& urls) {
  std::vector<std::string> bodies(urls.size());
  std::vector<HttpGet> requests(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    requests[i].url = urls[i];
    requests[i].user_agent = options.user_agent;
    requests[i].stall_limit = options.stall_limit;
    requests[i].max_body_bytes = kMaxDocumentBytes;
    requests[i].on_body = [&body = bodies[i]](std::string_view piece) -> Status {
      body.append(piece);
      return {};
    };
  }
  const std::vector<Status> outcomes = RunGets(requests);
  std::vector<Result<std::string>> out;
  out.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!outcomes[i]) {
      out.emplace_back(std::unexpected(outcomes[i].error()));
    } else {
      out.emplace_back(std::move(bodies[i]));
    }
  }
  return out;
}

template <class Doc>
Result<Doc> DecodeFetched(const Result<std::string>& body) {
  if (!body) return Fail(body.error());
  return DecodeDocument<Doc>(*body, DocumentSource::kNetwork);
}

template <class Doc>
std::vector<Result<Doc>> DoGetRequests(const FetchOptions& options,
                                       const std::vector<std::string>& urls) {
  std::vector<Result<Doc>> docs;
  docs.reserve(urls.size());
  for (const Result<std::string>& body : GetDocumentBodies(options, urls)) {
    docs.push_back(DecodeFetched<Doc>(body));
  }
  return docs;
}

template <class Doc>
Result<Doc> GetOrCached(const FetchOptions& options, const std::string& cachePath,
                        const std::string& url, const FetchedAhead<Doc>& ahead) {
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
  std::optional<Result<Doc>> early = ahead ? ahead(url) : std::nullopt;
  Result<Doc> live = early ? std::move(*early) : DoGetRequest<Doc>(options, url);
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
template Result<LauncherManifest> DecodeFetched(const Result<std::string>&);
template Result<MainJavaManifest> DecodeFetched(const Result<std::string>&);
template Result<JavaManifest> DecodeFetched(const Result<std::string>&);
template std::vector<Result<LauncherManifest>> DoGetRequests(const FetchOptions&,
                                                             const std::vector<std::string>&);
template std::vector<Result<MainJavaManifest>> DoGetRequests(const FetchOptions&,
                                                             const std::vector<std::string>&);
template std::vector<Result<JavaManifest>> DoGetRequests(const FetchOptions&,
                                                         const std::vector<std::string>&);
template Result<LauncherManifest> GetOrCached(const FetchOptions&, const std::string&,
                                              const std::string&,
                                              const FetchedAhead<LauncherManifest>&);
template Result<MainJavaManifest> GetOrCached(const FetchOptions&, const std::string&,
                                              const std::string&,
                                              const FetchedAhead<MainJavaManifest>&);
template Result<JavaManifest> GetOrCached(const FetchOptions&, const std::string&,
                                          const std::string&, const FetchedAhead<JavaManifest>&);

}  // namespace tb
