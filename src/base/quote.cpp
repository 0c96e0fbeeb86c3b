#include "base/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace tb {

namespace {

// Letters, marks, numbers, punctuation and symbols print as they are; of the
// spaces only the ASCII space does.
bool IsPrintable(UChar32 c) {
  if (c == ' ') return true;
  return (U_GET_GC_MASK(c) &
          (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

// Appends `text` to `out` with every byte that QuoteText escapes escaped;
// `quotes` says whether '"' and '\\' are escaped as well.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // One escape per byte of an ill-formed sequence, then go on with the
      // next byte: the reader sees exactly which bytes were there.
      AppendHex(out, "\\x%02x", bytes[start]);
      i = start + 1;
      continue;
    }
    if (!quotes && (c == '"' || c == '\\')) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(c)) {
      out.append(text.substr(start, i - start));
    } else if (c < ' ' || c == 0x7f) {
      AppendHex(out, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      AppendHex(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      AppendHex(out, "\\U%08x", static_cast<unsigned>(c));
    }
  }
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string SafeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

}  // namespace tb
