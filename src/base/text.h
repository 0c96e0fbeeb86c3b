// Small text helpers shared by the program and its tests. ASCII only: the
// texts they serve (header names, schemes, host names, locale entries) are
// ASCII by definition, and the C library's locale must not change them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tb {

// The pieces of `s` between occurrences of `separator`, in order, empty ones
// included: "a,,b" gives "a", "", "b"; "" gives one empty piece. The pieces
// view `s`.
std::vector<std::string_view> Split(std::string_view s, char separator);

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at its two
// ends. The result views `s`.
std::string_view Trim(std::string_view s);

// `c` with A-Z mapped to a-z; every other byte as it is.
constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 for any
// other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with A-Z mapped to a-z; every other byte as it is.
std::string ToLowerAscii(std::string_view s);

// True when `a` and `b` are equal once A-Z are mapped to a-z.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace tb
