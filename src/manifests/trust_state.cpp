#include "manifests/trust_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.h"
#include "base/file.h"
#include "base/fs_error.h"
#include "base/paths.h"
#include "base/quote.h"
#include "manifests/json_codec.h"

namespace tb {

template <>
struct RecordFields<TrustedCache> {
  static constexpr std::string_view kName = "TrustedCache";
  static constexpr std::tuple kFields{Field{"sha256", &TrustedCache::sha256},
                                      Field{"sha1", &TrustedCache::sha1}};
};

template <>
struct RecordFields<TrustState> {
  static constexpr std::string_view kName = "TrustState";
  static constexpr std::tuple kFields{Field{"timestamps", &TrustState::timestamps},
                                      Field{"caches", &TrustState::caches}};
};

namespace {

std::string RoleName(SignedRole role) {
  return role == SignedRole::kLauncherManifest ? "launcher_manifest" : "runtime_index";
}

// The state read as missing, with why in one line.
TrustState Ignored(const std::string& path, std::string_view why, const LineSink& notes) {
  if (notes) notes(SafeLine("trust state " + path + " ignored: " + std::string(why)));
  return {};
}

}  // namespace

std::optional<std::int64_t> AcceptedTimestamp(const TrustState& state, SignedRole role) {
  if (!state.timestamps) return std::nullopt;
  const auto it = state.timestamps->find(RoleName(role));
  if (it == state.timestamps->end()) return std::nullopt;
  return it->second;
}

void Accept(TrustState& state, SignedRole role, std::int64_t timestamp) {
  if (!state.timestamps) state.timestamps.emplace();
  (*state.timestamps)[RoleName(role)] = timestamp;
}

void RecordCache(TrustState& state, std::string_view name, std::string_view bytes,
                 std::string received_sha1) {
  if (!state.caches) state.caches.emplace();
  (*state.caches)[std::string(name)] = {BytesDigest(bytes, DigestKind::kSha256),
                                        std::move(received_sha1)};
}

const TrustedCache* TrustedCacheOf(const TrustState& state, std::string_view name,
                                   std::string_view bytes) {
  if (!state.caches) return nullptr;
  const auto it = state.caches->find(std::string(name));
  if (it == state.caches->end() || it->second.sha256.empty()) return nullptr;
  return it->second.sha256 == BytesDigest(bytes, DigestKind::kSha256) ? &it->second : nullptr;
}

Result<TrustState> ReadTrustState(const std::string& path, const LineSink& notes) {
  // O_NONBLOCK: a FIFO planted in its place must not hang the start.
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) {
    if (errno == ENOENT) return TrustState{};
    if (errno == ELOOP) return Ignored(path, "it is a symbolic link", notes);
    return Fail(FsError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(FsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Ignored(path, "it is not a regular file", notes);
  std::string content;
  char buf[1024];
  while (content.size() <= kMaxTrustStateBytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FsError("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (content.size() > kMaxTrustStateBytes) {
    return Ignored(path, "longer than " + std::to_string(kMaxTrustStateBytes) + " bytes", notes);
  }
  Result<TrustState> state = DecodeRecord<TrustState>(content, DocumentSource::kCacheFile);
  if (!state) return Ignored(path, state.error().text(), notes);
  return state;
}

Status WriteTrustState(const std::string& path, const TrustState& state) {
  RemoveTempsBeside(AT_FDCWD, path);
  if (Status made = MakeDirs(ParentDir(path)); !made) return Fail(made.error());
  return ReplaceFile(AT_FDCWD, path, EncodeRecord(state));
}

}  // namespace tb
