// The state of trust of one launcher directory, for builds with keys: per
// signed role the newest timestamp accepted, and the digest of each cache
// file written from a verified (or, for a runtime manifest, pinned)
// document. Kept in one small JSON file in the cache directory
// (kTrustStateName), written whole in one step when a document takes effect
// at its stage, and never by a build without keys.
//
//   {
//     "timestamps": {"launcher_manifest": 1793613600, "runtime_index": 1793613600},
//     "caches": {
//       "launcher_manifest.json": {"sha256": "<hex of the cache file>", "sha1": "<hex>"},
//       ...
//     }
//   }
//
// "sha1" is that of the bytes received, from which the cache file was
// written: a runtime manifest's cached copy stands in only for the copy its
// index pins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lines.h"
#include "manifests/json_shapes.h"
#include "manifests/signed_document.h"

namespace tb {

// One cache file that the state trusts.
struct TrustedCache {
  std::string sha256;  // of the cache file's bytes
  std::string sha1;    // of the received bytes it was written from

  bool operator==(const TrustedCache&) const = default;
};

struct TrustState {
  Map<std::int64_t> timestamps;  // by role: "launcher_manifest", "runtime_index"
  Map<TrustedCache> caches;      // by cache file name

  bool operator==(const TrustState&) const = default;
};

// A state file longer than this is not read (it holds a few hundred bytes).
inline constexpr std::size_t kMaxTrustStateBytes = 8 * 1024;

// The newest timestamp accepted for `role`, if any.
std::optional<std::int64_t> AcceptedTimestamp(const TrustState& state, SignedRole role);

// Records `timestamp` as the newest accepted for `role`.
void Accept(TrustState& state, SignedRole role, std::int64_t timestamp);

// Records the cache file named `name` as holding `bytes`, written from
// received bytes whose SHA-1 is `received_sha1`.
void RecordCache(TrustState& state, std::string_view name, std::string_view bytes,
                 std::string received_sha1);

// The record of the cache file named `name` when it holds `bytes` as
// recorded; nullptr when the state does not trust those bytes.
const TrustedCache* TrustedCacheOf(const TrustState& state, std::string_view name,
                                   std::string_view bytes);

// The state file that vouches for the cache file at `cache_path`: the one
// beside it, named kTrustStateName. The one place that derives its path.
std::string TrustStateFor(std::string_view cache_path);

// Reads the state file at `path` (TrustStateFor's), opened as the cache
// files are (an own file, see base/own_file.h: never through a link, never
// blocking), a regular file of at most kMaxTrustStateBytes.
// - Nothing there: the empty state (no timestamps, no trusted caches).
// - A link, something other than a regular file, too long, or content that
//   does not decode: the empty state, and one line to `notes` saying why
//   ("trust state <path> ignored: it is a FIFO").
// - Another open, status or read failure: the file error ("stat <path>: ...",
//   "open <path>: ...", "read <path>: ...").
// Never changes the file. Thread-safe.
Result<TrustState> ReadTrustState(const std::string& path, const LineSink& notes);

// Replaces the state file at `path` with `state` in one step (ReplaceFile:
// temporary file, flush, rename, directory flush), its directory made as
// needed: the old file stays whole when this fails, with the file error.
// Leftover temporary files of a killed write are removed first. Not for
// concurrent calls on one path.
Status WriteTrustState(const std::string& path, const TrustState& state);

}  // namespace tb
