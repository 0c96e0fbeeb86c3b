// One file that must be present: what a manifest entry names, what an
// installation check returns when the file is missing or damaged, and what
// the download run fetches. The one shape of such a file from the check to
// the download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/digest.h"

namespace tb {

// A compressed form of a file that may be fetched in place of the file
// itself: a ".lzma" or ".xz" stream, checked by the SHA-1 of its own bytes.
struct CompressedDownload {
  std::string Url;        // where the compressed form is fetched from
  std::string Sha1;       // expected SHA-1 of the compressed bytes
  std::int64_t Size = 0;  // its length as the manifest states it; 0 when none

  bool operator==(const CompressedDownload&) const = default;
};

struct Downloadable {
  std::string Url;          // where the file is fetched from
  std::string Path;         // destination (joined under the install root by the check)
  std::string Sha1;         // expected SHA-1 (runtime files), else empty
  std::string Sha256;       // expected SHA-256 (launcher files), else empty
  std::int64_t Size = 0;    // size the manifest states; 0 when none
  bool Executable = false;  // make executable once downloaded
  // A compressed form to try first (runtime files that offer one): the file
  // it decodes to is checked against Size and the digest above, as a plain
  // download is, and any failure on its way falls back to Url.
  std::optional<CompressedDownload> Lzma;

  // The field that holds the expected digest of `kind`: Sha1 or Sha256.
  std::string& Expected(DigestKind kind) { return kind == DigestKind::kSha1 ? Sha1 : Sha256; }
  const std::string& Expected(DigestKind kind) const {
    return kind == DigestKind::kSha1 ? Sha1 : Sha256;
  }

  // The digest a downloaded copy is checked against: SHA-1 when Sha1 is set,
  // else SHA-256 when Sha256 is set; none when both are empty, and the file
  // is then taken as it comes.
  std::optional<DigestKind> CheckedDigest() const {
    if (!Sha1.empty()) return DigestKind::kSha1;
    if (!Sha256.empty()) return DigestKind::kSha256;
    return std::nullopt;
  }

  bool operator==(const Downloadable&) const = default;
};

}  // namespace tb
