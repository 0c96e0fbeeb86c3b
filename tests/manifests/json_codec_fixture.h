// What the JSON codec tests share: the two sources a document is read from.
#pragma once

#include "manifests/json_shapes.h"

namespace tb::testing {

inline constexpr auto kNet = DocumentSource::kNetwork;
inline constexpr auto kCache = DocumentSource::kCacheFile;

}  // namespace tb::testing
