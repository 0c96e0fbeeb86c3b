#include "manifests/cached_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "base/fs_error.h"
#include "base/paths.h"
#include "net/http_client.h"

namespace tb {
namespace {

// The whole content of `path`; fails with the file error.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FsError("open", path, errno));
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(FsError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The decoder's text as one line: line breaks become spaces.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates a new file "<path>.tmp-XXXXXX" beside `path` with mode 0666 less
// the umask (as the cache file itself would get). Returns the descriptor and
// fills `tmp_path`, or -1 with errno set.
int CreateTemporary(const std::string& path, std::string& tmp_path) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_path = path + ".tmp-";
    for (int i = 0; i < 6; ++i) tmp_path.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    int fd = ::open(tmp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Replaces the file at `path` with `bytes` in one step: the bytes go to a
// temporary file in the same directory, are flushed to disk and then renamed
// over `path`, so that a crash or a failed write never leaves half a cache
// file and a failure keeps the old copy. Errors name `path`.
Status ReplaceFile(const std::string& path, std::string_view bytes) {
  std::string tmp_path;
  int fd = CreateTemporary(path, tmp_path);
  if (fd < 0) return Fail(FsError("open", path, errno));
  if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return Fail(FsError("write", path, err));
  }
  ::close(fd);  // an error of the close is ignored: the bytes are flushed
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    return Fail(FsError("rename", path, err));
  }
  // Make the rename itself durable; the copy is in place either way.
  int dir = ::open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

template <class Doc>
Result<std::optional<Doc>> LoadFromCache(const std::string& filepath, const LineSink& notes) {
  struct stat st;
  if (::stat(filepath.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Doc>();
    return Fail(FsError("stat", filepath, errno));
  }
  Result<std::string> content = ReadWholeFile(filepath);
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
  Result<std::optional<Doc>> cached = LoadFromCache<Doc>(cachePath, options.notes);
  if (!cached) return Fail(cached.error());

  Result<Doc> live = DoGetRequest<Doc>(options, url);
  if (!live) {
    if (cached->has_value()) return std::move(**cached);
    return Fail(live.error());
  }

  if (Status made = MakeDirs(ParentDir(cachePath)); !made) return Fail(made.error());
  if (Status stored = ReplaceFile(cachePath, EncodeDocument(*live)); !stored) {
    return Fail(stored.error());
  }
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
