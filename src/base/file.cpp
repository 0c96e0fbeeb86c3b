#include "base/file.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>

#include "base/fs_error.h"

namespace tb {
namespace {

// Marks the files being written, so that a leftover from a killed process is
// recognisable; the next check removes it as a file nobody listed.
constexpr std::string_view kPartMarker = ".tb-part-";
// Keeps ".<name>.tb-part-XXXXXX" within the 255-byte limit of a file name.
constexpr std::size_t kMaxNameInTemp = 200;
constexpr int kTempAttempts = 100;

// The failure a test injects into ReplaceFile, if any.
std::atomic<ReplaceFault> replace_fault{nullptr};

// The errno a test injects for `step`, or 0.
int InjectedFault(ReplaceStep step) {
  const ReplaceFault fault = replace_fault.load();
  return fault == nullptr ? 0 : fault(step);
}

// `path` split after its last "/": the directory part keeps the "/" (""
// when there is none), so that directory part + name gives `path` back.
struct PathParts {
  std::string_view dir;
  std::string_view name;
};

PathParts SplitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Six random letters and digits. One generator per thread: no lock, and
// threads never share a sequence.
void AppendRandomSuffix(std::string& out) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t bits = random();
  for (int i = 0; i < 6; ++i, bits >>= 6) out.push_back(kChars[bits % (sizeof kChars - 1)]);
}

}  // namespace

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view path) {
  const int fd = release();
  if (fd < 0) return {};
  // Not retried on EINTR: Linux has released the descriptor whatever close
  // returns, and a second close could hit a descriptor another thread opened.
  if (::close(fd) != 0) return Fail(FsError("close", path, errno));
  return {};
}

Result<std::string> ReadFile(int dir, const std::string& path) {
  UniqueFd fd;
  do {
    fd.reset(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return Fail(FsError("open", path, errno));
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FsError("read", path, errno));
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return WriteAll(fd, std::span<iovec>(&piece, 1), path);
}

Status WriteAll(int fd, std::span<iovec> pieces, std::string_view path) {
  while (!pieces.empty()) {
    if (pieces.front().iov_len == 0) {
      pieces = pieces.subspan(1);
      continue;
    }
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FsError("write", path, errno));
    }
    // A regular file never takes zero bytes of a non-empty write unless the
    // device is full; do not spin on it.
    if (n == 0) return Fail(FsError("write", path, ENOSPC));
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && left >= pieces.front().iov_len) {
      left -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (left > 0) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
      pieces.front().iov_len -= left;
    }
  }
  return {};
}

Result<TempFile> CreateTempBeside(int dir, std::string_view path, mode_t mode,
                                  std::string_view shown) {
  if (shown.empty()) shown = path;
  const PathParts parts = SplitPath(path);
  // A path that names no file (empty, or ending in "/") would otherwise get
  // a temporary name inside the directory it names.
  if (parts.name.empty()) return Fail(FsError("open", shown, path.empty() ? ENOENT : EISDIR));
  const std::string_view name = parts.name.substr(0, kMaxNameInTemp);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string temp(parts.dir);
    temp.append(".").append(name).append(kPartMarker);
    AppendRandomSuffix(temp);
    // O_EXCL: never opens something that already stands there. The kernel
    // applies the umask, so nothing reads or changes the process umask.
    UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd) return TempFile{std::move(fd), std::move(temp)};
    if (errno != EEXIST && errno != EINTR) return Fail(FsError("open", shown, errno));
  }
  return Fail(FsError("open", shown, EEXIST));
}

void RemoveTempsBeside(int dir, std::string_view path) {
  const PathParts parts = SplitPath(path);
  if (parts.name.empty()) return;
  const std::string prefix =
      "." + std::string(parts.name.substr(0, kMaxNameInTemp)) + std::string(kPartMarker);
  auto is_temp = [&](std::string_view name) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::ranges::all_of(name.substr(prefix.size()), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
  };
  const std::string parent = parts.dir.empty() ? std::string(".") : std::string(parts.dir);
  const int fd = ::openat(dir, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // Removing entries while listing is safe with readdir: each name left in
  // place is still listed once.
  while (const dirent* ent = ::readdir(d)) {
    // unlinkat without AT_REMOVEDIR refuses a directory and never follows a
    // link.
    if (is_temp(ent->d_name)) ::unlinkat(fd, ent->d_name, 0);
  }
  ::closedir(d);
}

void SetReplaceFaultForTesting(ReplaceFault fault) { replace_fault.store(fault); }

Status ReplaceFile(int dir, const std::string& path, std::string_view bytes) {
  Result<TempFile> temp = CreateTempBeside(dir, path, 0666);
  if (!temp) return Fail(temp.error());
  auto discard = [&](Error error) -> Status {
    temp->fd.reset();
    ::unlinkat(dir, temp->path.c_str(), 0);
    return Fail(std::move(error));
  };
  if (const int injected = InjectedFault(ReplaceStep::kWrite); injected != 0) {
    return discard(FsError("write", path, injected));
  }
  if (Status written = WriteAll(temp->fd.get(), bytes, path); !written) {
    return discard(written.error());
  }
  if (::fsync(temp->fd.get()) != 0) return discard(FsError("write", path, errno));
  temp->fd.reset();  // an error of the close is ignored: the bytes are flushed
  // Rename over the old copy: a crash must never leave half a file.
  if (const int injected = InjectedFault(ReplaceStep::kRename); injected != 0) {
    return discard(FsError("rename", path, injected));
  }
  if (::renameat(dir, temp->path.c_str(), dir, path.c_str()) != 0) {
    return discard(FsError("rename", path, errno));
  }
  // Make the rename itself durable; the copy is in place either way.
  const std::string_view parent_dir = SplitPath(path).dir;
  const std::string parent = parent_dir.empty() ? std::string(".") : std::string(parent_dir);
  UniqueFd parent_fd(::openat(dir, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd) ::fsync(parent_fd.get());
  return {};
}

}  // namespace tb
