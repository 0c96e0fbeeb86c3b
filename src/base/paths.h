// Path texts: joined with "/" and cleaned lexically, compared as exact bytes;
// and the rules for names that the file system can hold.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tb {

// Cleans a path lexically: repeated separators collapse, "." elements are
// dropped, ".." removes the element before it (at the root it is dropped; in a
// relative path with nothing left to remove it stays), and no trailing "/"
// remains. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result. A later element
// never replaces an earlier one: Join({"R", "/bin/java"}) is "R/bin/java".
// Returns "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// True when `path` is `root` itself or lies below it ("root/..."), compared as
// texts; "../.." is not below "..". Both are expected to be cleaned.
bool IsWithin(std::string_view root, std::string_view path);

// The directory part of a cleaned path: everything before the last "/" ("."
// when there is none, "/" for an element directly under the root).
std::string ParentDir(std::string_view path);

// The last element of a path (after the last "/").
std::string_view BaseName(std::string_view path);

// Makes a path absolute against the current working directory and cleans it;
// an absolute path is only cleaned.
std::string AbsolutePath(std::string_view path);

// The longest path element, and the longest whole path, that the file
// system takes (NAME_MAX, and PATH_MAX less its terminating NUL).
inline constexpr std::size_t kMaxElementBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4095;

// Why the file system cannot hold `path` as a name, as the end of an error
// text: "holds a control character" (U+0000 to U+001F, U+007F; a NUL would cut
// the name short), "has an element longer than 255 bytes" or "is longer than
// 4095 bytes", tried in that order. The empty text when it can. Pure: callers
// pass the path in the form that reaches the system (cleaned, joined and
// absolute) for the lengths to mean what the system counts.
std::string_view PathFault(std::string_view path);

}  // namespace tb
