// What the JSON binding (json_codec.h) and the records it binds
// (manifests.h) both speak of: lists and maps that may be absent, and where
// a document's bytes come from. The lowest header of the folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tb {

// Lists and maps may be absent (written null) or empty (written [] / {}).
template <class T>
using List = std::optional<std::vector<T>>;
template <class T>
using Map = std::optional<std::map<std::string, T>>;  // keys in byte order

// Where a document comes from: the network reads only the first JSON value
// and ignores what follows; a cache file may hold only whitespace after it.
enum class DocumentSource { kNetwork, kCacheFile };

}  // namespace tb
