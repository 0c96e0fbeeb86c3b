// One file that must be present: what a manifest entry names, what an
// installation check returns when the file is missing or damaged, and what
// the download run fetches. The one shape of such a file from the check to
// the download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "install/digest.h"

namespace tb {

struct Downloadable {
  std::string Url;          // where the file is fetched from
  std::string Path;         // destination (joined under the install root by the check)
  std::string Sha1;         // expected SHA-1 (runtime files), else empty
  std::string Sha256;       // expected SHA-256 (launcher files), else empty
  std::int64_t Size = 0;    // size the manifest states; 0 when none
  bool Executable = false;  // make executable once downloaded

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
