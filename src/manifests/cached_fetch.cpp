#include "manifests/cached_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/paths.h"

namespace tb {
namespace {

// Writes the decoder's text as one line on standard output.
void PrintLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string UserAgent(const BootstrapSettings& bs) {
  return bs.Brand + " (TarvolinBootstrap v" + std::string(BootstrapVersionText()) +
         ", linux, amd64)";
}

void SetUserAgent(const BootstrapSettings& bs, HttpGet& req) { req.user_agent = UserAgent(bs); }

template <class Doc>
Result<std::optional<Doc>> LoadFromCache(const std::string& filepath) {
  struct stat st;
  if (::stat(filepath.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Doc>();
    return Fail(FsError("stat", filepath, errno));
  }
  Result<std::string> content = ReadFile(AT_FDCWD, filepath);
  if (!content) return Fail(content.error());
  Result<Doc> doc = DecodeDocument<Doc>(*content, DocumentSource::kCacheFile);
  if (!doc) {
    PrintLine(doc.error().text());
    return std::optional<Doc>();
  }
  return std::optional<Doc>(std::move(*doc));
}

template <class Doc>
Result<Doc> DoGetRequest(const BootstrapSettings& bs, const std::string& url,
                         std::chrono::seconds stall_limit) {
  std::vector<HttpGet> requests(1);
  HttpGet& req = requests[0];
  req.url = url;
  req.stall_limit = stall_limit;
  std::string body;
  req.on_body = [&body](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  };
  SetUserAgent(bs, req);
  std::vector<Status> outcome = RunGets(requests);
  if (!outcome[0]) return Fail(outcome[0].error());
  return DecodeDocument<Doc>(body, DocumentSource::kNetwork);
}

template <class Doc>
Result<Doc> GetOrCached(const BootstrapSettings& bs, const std::string& cachePath,
                        const std::string& url, std::chrono::seconds stall_limit) {
  Result<std::optional<Doc>> cached = LoadFromCache<Doc>(cachePath);
  if (!cached) return Fail(cached.error());

  Result<Doc> live = DoGetRequest<Doc>(bs, url, stall_limit);
  if (!live) {
    if (cached->has_value()) return std::move(**cached);
    return Fail(live.error());
  }

  if (Status made = MakeDirs(ParentDir(cachePath)); !made) return Fail(made.error());
  if (Status stored = ReplaceFile(AT_FDCWD, cachePath, EncodeDocument(*live)); !stored) {
    return Fail(stored.error());
  }
  return live;
}

template Result<std::optional<LauncherManifest>> LoadFromCache(const std::string&);
template Result<std::optional<MainJavaManifest>> LoadFromCache(const std::string&);
template Result<std::optional<JavaManifest>> LoadFromCache(const std::string&);
template Result<LauncherManifest> DoGetRequest(const BootstrapSettings&, const std::string&,
                                               std::chrono::seconds);
template Result<MainJavaManifest> DoGetRequest(const BootstrapSettings&, const std::string&,
                                               std::chrono::seconds);
template Result<JavaManifest> DoGetRequest(const BootstrapSettings&, const std::string&,
                                           std::chrono::seconds);
template Result<LauncherManifest> GetOrCached(const BootstrapSettings&, const std::string&,
                                              const std::string&, std::chrono::seconds);
template Result<MainJavaManifest> GetOrCached(const BootstrapSettings&, const std::string&,
                                              const std::string&, std::chrono::seconds);
template Result<JavaManifest> GetOrCached(const BootstrapSettings&, const std::string&,
                                          const std::string&, std::chrono::seconds);

}  // namespace tb
