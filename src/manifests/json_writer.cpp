// The cache-file writer behind EncodeRecord: byte-exact escapes and layout.
#include "manifests/json_codec.h"

#include <charconv>

#include "manifests/json_bytes.h"

namespace tb::json_internal {

// Bytes that need no escape are gathered into a run and appended in one go; the loop stops only at
// bytes flagged in write_special. Multi-byte characters are measured from their first byte, so p
// lands on a character boundary after each step.
void Writer::String(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    const unsigned char* run = p;
    while (p != end && !kBytes.write_special[*p]) ++p;
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const int length = Utf8Length(p, end);
      if (length == 0) {
        // Only a record built in code can hold invalid UTF-8; decoded text
        // never does.
        out_ += "\\ufffd";
        // Only one byte is skipped, so the bytes after a broken one are examined afresh and a
        // valid character right behind it survives.
        ++p;
      } else if (length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // Line and paragraph separators end lines in JavaScript.
        out_ += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
        p += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        // The other control characters and the HTML-sensitive < > &.
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
        break;
    }
    ++p;
  }
  out_ += '"';
}

void Writer::Int(std::int64_t value) {
  // The longest value, the smallest int64, takes 20 characters, so to_chars cannot run out of
  // room.
  char buffer[24];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

// The separator is written before an item, not after it, so the last item never leaves a trailing
// comma.
void Writer::Item(bool& first) {
  out_ += first ? "\n" : ",\n";
  first = false;
  out_.append(static_cast<std::size_t>(2 * depth_), ' ');
}

void Writer::Key(std::string_view key) {
  String(key);
  out_ += ": ";
}

// The depth drops first, so the bracket lines up with the line that opened it; an empty container
// gets its bracket at once, as in [] or {}.
void Writer::Close(char bracket, bool empty) {
  --depth_;
  if (!empty) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(2 * depth_), ' ');
  }
  out_ += bracket;
}

}  // namespace tb::json_internal
