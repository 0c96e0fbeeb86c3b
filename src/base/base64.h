// Strict decoding of standard base64 (RFC 4648, the "+/" alphabet, "="
// padding), for texts that must have exactly one spelling, such as keys and
// signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tb {

// The bytes that `text` encodes, or nothing when `text` is not canonical
// base64: its length is not a multiple of 4, it holds a character outside the
// alphabet (white space included), "=" other than as one or two final
// padding characters, or non-zero bits in the unused tail of its last
// character. "" decodes to no bytes.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tb
