// One pending download, as found by an installation check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tb {

struct Downloadable {
  std::string Url;          // where the file is fetched from
  std::string Path;         // destination: the entry's joined path
  std::string Sha1;         // expected SHA-1 (runtime checks), else empty
  std::string Sha256;       // expected SHA-256 (launcher check), else empty
  std::int64_t Size = 0;    // size the manifest states; 0 when none
  bool Executable = false;  // make executable once downloaded

  bool operator==(const Downloadable&) const = default;
};

}  // namespace tb
