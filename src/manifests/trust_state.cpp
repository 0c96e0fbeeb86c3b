/*
 * Keeps the newest accepted timestamp per role and the digests of cache files in a JSON file
 * beside them. ReadTrustState yields a TrustState, which AcceptedTimestamp and TrustedCacheOf
 * query. Accept and RecordCache change it in memory only, so WriteTrustState has to follow for a
 * change to reach the disk. The RecordFields specializations give the JSON keys that decoding and
 * encoding share.
 */
#include "manifests/trust_state.h"

#include <fcntl.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/fs_error.h"
#include "base/launcher_layout.h"
#include "base/own_file.h"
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

// These strings are map keys in the stored file. Any role but kLauncherManifest maps to
// "runtime_index", so a further role would share that timestamp unless it gets its own branch.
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

// Overwrites without comparing: with 200 stored, accepting 100 leaves 100. Callers that need the
// value to only grow check AcceptedTimestamp first.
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

// The pointer returned points into `state`, so it must not outlive that entry.
const TrustedCache* TrustedCacheOf(const TrustState& state, std::string_view name,
                                   std::string_view bytes) {
  if (!state.caches) return nullptr;
  const auto it = state.caches->find(std::string(name));
  // An entry with an empty sha256 counts as no record.
  if (it == state.caches->end() || it->second.sha256.empty()) return nullptr;
  return it->second.sha256 == BytesDigest(bytes, DigestKind::kSha256) ? &it->second : nullptr;
}

std::string TrustStateFor(std::string_view cache_path) {
  return JoinPath({ParentDir(cache_path), kTrustStateName});
}

Result<TrustState> ReadTrustState(const std::string& path, const LineSink& notes) {
  Result<OwnBytes> file = ReadOwnFile(path, kCacheFileDepth, kMaxTrustStateBytes);
  if (!file) return Fail(file.error());
  if (file->found == OwnFound::kNothing) return TrustState{};
  if (file->found == OwnFound::kOther) return Ignored(path, file->why, notes);
  Result<TrustState> state = DecodeRecord<TrustState>(file->bytes, DocumentSource::kCacheFile);
  if (!state) return Ignored(path, state.error().text(), notes);
  return state;
}

Status WriteTrustState(const std::string& path, const TrustState& state) {
  // Runs before ReplaceFile, so this write's own temporary file is not among those removed.
  RemoveTempsBeside(AT_FDCWD, path);
  if (Status made = MakeDirs(ParentDir(path)); !made) return Fail(made.error());
  return ReplaceFile(AT_FDCWD, path, EncodeRecord(state));
}

}  // namespace tb
