// What the JSON reader and writer both know about bytes: which end a plain
// run inside a string, and where a valid UTF-8 sequence ends. Internal to
// json_reader.cpp and json_writer.cpp.
#pragma once

#include <cstddef>

namespace tb::json_internal {

// Bytes that end a plain run inside a string: one table look-up per byte
// keeps the copy loops of large documents short.
struct ByteClass {
  bool read_special[256] = {};   // reading: '"', '\\', controls, non-ASCII
  bool write_special[256] = {};  // writing: the same plus '<', '>', '&'
  constexpr ByteClass() {
    for (int c = 0; c < 256; ++c) {
      read_special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      write_special[c] = read_special[c] || c == '<' || c == '>' || c == '&';
    }
  }
};
inline constexpr ByteClass kBytes;

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the byte at p
// does not start one. Overlong forms, surrogates and values above U+10FFFF
// are invalid.
inline int Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return cont(1) ? 2 : 0;
  if (b0 < 0xF0) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace tb::json_internal
