// Small text helpers shared by the program and its tests.
#pragma once

#include <string_view>
#include <vector>

namespace tb {

// The pieces of `s` between occurrences of `separator`, in order, empty ones
// included: "a,,b" gives "a", "", "b"; "" gives one empty piece. The pieces
// view `s`.
std::vector<std::string_view> Split(std::string_view s, char separator);

}  // namespace tb
