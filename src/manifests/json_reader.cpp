// The strict reader behind DecodeRecord: syntax, the reading rules of
// json_codec.h, and the error texts.
#include "manifests/json_codec.h"

#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "manifests/json_bytes.h"

namespace tb::json_internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The four hex digits at p as a code unit, or -1.
int Hex4(const char* p) {
  // Four bytes are read with no end check, so the caller must know that they lie within the input.
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigitValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as it is named in a syntax error: 'x', '\n', '\x01'.
std::string QuoteByte(char c) {
  // Unsigned, so that a byte from 0x80 up gives table indexes 0 to 15 below and not negative ones:
  // 0xE9 is shown as '\xe9'.
  const auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[u >> 4], kHex[u & 0xF], '\''};
}

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kFalse:
    case ValueKind::kTrue:
      return "bool";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kString:
      return "string";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kObject:
      return "object";
  }
  return "value";
}

// "value of type T" at the top level, "field Root.a.b of type T" below it.
std::string DescribeTarget(const Target& target, std::string_view type_name) {
  if (target.parent == nullptr) return "value of type " + std::string(type_name);
  // The chain runs from the innermost target out to the root, so the names are gathered in that
  // order and joined in reverse.
  std::vector<std::string_view> names;
  for (const Target* t = &target; t != nullptr; t = t->parent) names.push_back(t->name);
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  return "field " + path + " of type " + std::string(type_name);
}

// How many bytes of `name` spell `key` under simple case folding, when
// `name` begins with it.
std::optional<std::size_t> FoldedPrefixLength(std::string_view name, std::string_view key) {
  // Under simple case folding an ASCII letter shares its class with exactly
  // two non-ASCII characters: the Kelvin sign with k and the long s with s.
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A
  static constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F
  // `i` counts bytes of `name` and can run ahead of the position in `key`: a Kelvin sign followed
  // by "ey" matches "key" after 3 + 1 + 1 = 5 bytes. A non-ASCII byte in `key` matches nothing.
  std::size_t i = 0;
  for (const char k : key) {
    const char want = ToLowerAscii(k);
    if (i < name.size() && static_cast<unsigned char>(name[i]) < 0x80) {
      if (ToLowerAscii(name[i]) != want) return std::nullopt;
      ++i;
    } else if (name.substr(i, kKelvin.size()) == kKelvin && want == 'k') {
      i += kKelvin.size();
    } else if (name.substr(i, kLongS.size()) == kLongS && want == 's') {
      i += kLongS.size();
    } else {
      // Also reached when `name` runs out before `key`. `i` is then equal to the size, where
      // substr still yields an empty view instead of throwing.
      return std::nullopt;
    }
  }
  return i;
}

}  // namespace

bool FoldEquals(std::string_view name, std::string_view key) {
  // An empty optional compares unequal to any size, so a mismatch and a name with bytes left over
  // both give false.
  return FoldedPrefixLength(name, key) == name.size();
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view bytes)
    : begin_(bytes.data()), cursor_(bytes.data()), end_(bytes.data() + bytes.size()) {}

// The first syntax error wins and stays set; later ones leave its text alone. The result is false
// in every case, so that callers can return the call directly.
bool Reader::Fail(std::string text) {
  if (!syntax_failed_) {
    syntax_failed_ = true;
    syntax_error_ = std::move(text);
  }
  return false;
}

bool Reader::FailAtCursor(std::string_view context) {
  // Must come before the dereference below. At the end of input the context is dropped, because
  // there is no byte to name.
  if (cursor_ == end_) return Fail("unexpected end of JSON input");
  return Fail("invalid character " + QuoteByte(*cursor_) + " " + std::string(context) +
              " at offset " + std::to_string(cursor_ - begin_));
}

void Reader::SkipSpace() {
  while (cursor_ != end_ && IsSpace(*cursor_)) ++cursor_;
}

// Consumes white space only and judges the kind by one byte, so "txyz" counts as kTrue here and is
// refused later by ReadLiteral. `kind` is left alone on failure.
bool Reader::Peek(ValueKind& kind) {
  if (syntax_failed_) return false;
  SkipSpace();
  if (cursor_ == end_) return Fail("unexpected end of JSON input");
  switch (*cursor_) {
    case '{':
      kind = ValueKind::kObject;
      return true;
    case '[':
      kind = ValueKind::kArray;
      return true;
    case '"':
      kind = ValueKind::kString;
      return true;
    case 't':
      kind = ValueKind::kTrue;
      return true;
    case 'f':
      kind = ValueKind::kFalse;
      return true;
    case 'n':
      kind = ValueKind::kNull;
      return true;
    default:
      if (*cursor_ == '-' || IsDigit(*cursor_)) {
        kind = ValueKind::kNumber;
        return true;
      }
      return FailAtCursor("looking for beginning of value");
  }
}

// Stops on the first wrong byte so that the error names it: "nul1" at the start of the input
// reports '1' at offset 3, expecting 'l'. What follows a complete word is left to the next call.
bool Reader::ScanLiteral(std::string_view word) {
  for (char expected : word) {
    if (cursor_ == end_ || *cursor_ != expected) {
      return FailAtCursor("in literal " + std::string(word) + " (expecting " + QuoteByte(expected) +
                          ")");
    }
    ++cursor_;
  }
  return true;
}

bool Reader::ReadLiteral(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull:
      return ScanLiteral("null");
    case ValueKind::kTrue:
      return ScanLiteral("true");
    case ValueKind::kFalse:
      return ScanLiteral("false");
    default:
      return FailAtCursor("looking for beginning of value");
  }
}

bool Reader::ReadString(std::string& out) {
  out.clear();
  return ReadStringInto(out);
}

// Appends to `out`, which is why ReadString clears it first. After a failure `out` holds whatever
// was decoded up to that point.
bool Reader::ReadStringInto(std::string& out) {
  ++cursor_;  // the opening quote, checked by Peek or NextMember
  for (;;) {
    // Plain bytes are copied as one run. The code below takes a flagged byte that is not a quote,
    // a control character or 0x80 and up to be a backslash, so the table must flag no other byte.
    const char* run = cursor_;
    while (cursor_ != end_ && !kBytes.read_special[static_cast<unsigned char>(*cursor_)]) {
      ++cursor_;
    }
    out.append(run, cursor_);
    if (cursor_ == end_) return Fail("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(*cursor_);
    if (c == '"') {
      ++cursor_;
      return true;
    }
    if (c >= 0x80) {
      const int length = Utf8Length(reinterpret_cast<const unsigned char*>(cursor_),
                                    reinterpret_cast<const unsigned char*>(end_));
      // Only one byte is given up for each replacement, so the byte after it is judged afresh and
      // may start a good sequence.
      if (length == 0) {
        out += kReplacement;
        ++cursor_;
      } else {
        out.append(cursor_, static_cast<std::size_t>(length));
        cursor_ += length;
      }
      continue;
    }
    if (c < 0x20) return FailAtCursor("in string literal");
    // A backslash.
    ++cursor_;
    if (cursor_ == end_) return Fail("unexpected end of JSON input");
    const char e = *cursor_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        ++cursor_;
        // Checking digit by digit puts the error on the first bad one and tests for the end before
        // each read. Hex4 below can then neither run past the input nor return -1.
        for (int i = 0; i < 4; ++i) {
          if (cursor_ + i == end_) {
            cursor_ = end_;
            return Fail("unexpected end of JSON input");
          }
          if (HexDigitValue(cursor_[i]) < 0) {
            cursor_ += i;
            return FailAtCursor("in \\u hexadecimal character escape");
          }
        }
        std::uint32_t unit = static_cast<std::uint32_t>(Hex4(cursor_));
        cursor_ += 4;
        if (unit >= 0xD800 && unit < 0xDC00) {
          // A pair only when a low surrogate escape follows at once; a lone
          // half becomes U+FFFD and what follows is read on its own.
          if (end_ - cursor_ >= 6 && cursor_[0] == '\\' && cursor_[1] == 'u') {
            // Six bytes are known to be left, so this read stays inside the input. Bad digits give
            // -1, which fails the range test; nothing is consumed, and the next round of the loop
            // reports them.
            const int low = Hex4(cursor_ + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
              cursor_ += 6;
              AppendUtf8(out, unit);
              continue;
            }
          }
          out += kReplacement;
        } else if (unit >= 0xDC00 && unit < 0xE000) {
          out += kReplacement;
        } else {
          AppendUtf8(out, unit);
        }
        // The cursor is already past the digits, so this skips the shared step at the foot of the
        // loop, which is meant for one-letter escapes.
        continue;
      }
      default:
        return FailAtCursor("in string escape code");
    }
    ++cursor_;
  }
}

// Needs the cursor on a '-' or a digit, as Peek has established, because the first byte is read
// unchecked. `text` is a view into the input, so it must not outlive that buffer. `integral` goes
// by spelling: 1.0 and 1e3 are not integral.
bool Reader::ScanNumber(std::string_view& text, bool& integral) {
  const char* start = cursor_;
  integral = true;
  if (*cursor_ == '-') ++cursor_;
  if (cursor_ == end_) return Fail("unexpected end of JSON input");
  if (*cursor_ == '0') {
    // A leading zero stands alone. In [012] the scan ends after "0", and NextElement then refuses
    // the '1'.
    ++cursor_;
  } else if (IsDigit(*cursor_)) {
    while (cursor_ != end_ && IsDigit(*cursor_)) ++cursor_;
  } else {
    return FailAtCursor("in numeric literal");
  }
  if (cursor_ != end_ && *cursor_ == '.') {
    integral = false;
    ++cursor_;
    if (cursor_ == end_ || !IsDigit(*cursor_)) {
      return FailAtCursor("after decimal point in numeric literal");
    }
    while (cursor_ != end_ && IsDigit(*cursor_)) ++cursor_;
  }
  if (cursor_ != end_ && (*cursor_ == 'e' || *cursor_ == 'E')) {
    integral = false;
    ++cursor_;
    if (cursor_ != end_ && (*cursor_ == '+' || *cursor_ == '-')) ++cursor_;
    if (cursor_ == end_ || !IsDigit(*cursor_)) {
      return FailAtCursor("in exponent of numeric literal");
    }
    while (cursor_ != end_ && IsDigit(*cursor_)) ++cursor_;
  }
  text = std::string_view(start, static_cast<std::size_t>(cursor_ - start));
  return true;
}

// False means a syntax error only. A well-formed number that is no int64 returns true, leaves
// `out` unchanged and records a mismatch, so reading goes on to the end of the document.
bool Reader::ReadInt64(std::int64_t& out, const Target& target) {
  const char* start = cursor_;
  std::string_view text;
  bool integral = false;
  if (!ScanNumber(text, integral)) return false;
  if (integral) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value out of range, such as 9223372036854775808, sets `ec` and falls through to the
    // mismatch.
    if (ec == std::errc() && end == text.data() + text.size()) {
      out = value;
      return true;
    }
  }
  if (mismatch_.empty()) {
    // Keep the text short: a number can be arbitrarily long.
    std::string shown(text.substr(0, 40));
    if (text.size() > 40) shown += "...";
    mismatch_ = "json: cannot unmarshal number " + shown + " into " +
                DescribeTarget(target, "int64") + " at offset " + std::to_string(start - begin_);
  }
  return true;
}

bool Reader::Enter() {
  // This limit also bounds the recursion in SkipValue, which goes one call deeper for each level.
  if (++depth_ > kMaxJsonDepth) {
    return Fail("json: nesting deeper than " + std::to_string(kMaxJsonDepth) +
                " levels at offset " + std::to_string(cursor_ - begin_));
  }
  ++cursor_;
  // One flag serves every depth: the next NextMember or NextElement clears it before a nested
  // container can be entered, and it is still clear when that container closes.
  container_start_ = true;
  return true;
}

bool Reader::BeginObject() { return Enter(); }
bool Reader::BeginArray() { return Enter(); }

// The caller must consume each value before asking for the next member. On success with `more`
// set, the name is in `key_` and the cursor is just past the colon. On failure `more` is not set.
bool Reader::NextMember(bool& more) {
  if (syntax_failed_) return false;
  SkipSpace();
  if (cursor_ == end_) return Fail("unexpected end of JSON input");
  const bool first = container_start_;
  container_start_ = false;
  // Tested before the comma, so {} is accepted. In {"a":1,} the comma has been passed when '}'
  // turns up, and the test for a quote refuses it.
  if (*cursor_ == '}') {
    ++cursor_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (*cursor_ != ',') return FailAtCursor("after object key:value pair");
    ++cursor_;
    SkipSpace();
  }
  if (cursor_ == end_ || *cursor_ != '"') {
    return FailAtCursor("looking for beginning of object key string");
  }
  if (!ReadString(key_)) return false;
  SkipSpace();
  if (cursor_ == end_ || *cursor_ != ':') return FailAtCursor("after object key");
  ++cursor_;
  more = true;
  return true;
}

bool Reader::NextElement(bool& more) {
  if (syntax_failed_) return false;
  SkipSpace();
  if (cursor_ == end_) return Fail("unexpected end of JSON input");
  const bool first = container_start_;
  container_start_ = false;
  if (*cursor_ == ']') {
    ++cursor_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (*cursor_ != ',') return FailAtCursor("after array element");
    ++cursor_;
  }
  // No look at what follows the comma: for [1,] this reports another element, and the Peek for
  // that element fails on ']'.
  more = true;
  return true;
}

// The skipped value is still checked in full, so a syntax error inside it is reported. Nested
// objects overwrite `key_`; a caller that needs its own member name must take it first.
bool Reader::SkipValue() {
  ValueKind kind = ValueKind::kNull;
  if (!Peek(kind)) return false;
  switch (kind) {
    case ValueKind::kNull:
    case ValueKind::kTrue:
    case ValueKind::kFalse:
      return ReadLiteral(kind);
    case ValueKind::kNumber: {
      std::string_view text;
      bool integral = false;
      return ScanNumber(text, integral);
    }
    case ValueKind::kString:
      return ReadString(scratch_);
    case ValueKind::kObject: {
      if (!BeginObject()) return false;
      for (;;) {
        // Left unset on purpose: it is read only after NextMember succeeds, and success sets it.
        bool more;
        if (!NextMember(more)) return false;
        if (!more) return true;
        if (!SkipValue()) return false;
      }
    }
    case ValueKind::kArray: {
      if (!BeginArray()) return false;
      for (;;) {
        bool more;
        if (!NextElement(more)) return false;
        if (!more) return true;
        if (!SkipValue()) return false;
      }
    }
  }
  return false;
}

bool Reader::Mismatch(ValueKind found, const Target& target, std::string_view type_name) {
  // Taken before the value is consumed, so that the message points at its start.
  const std::ptrdiff_t offset = cursor_ - begin_;
  std::string shown(KindName(found));
  if (found == ValueKind::kNumber) {
    std::string_view text;
    bool integral = false;
    // Scanned here and not through SkipValue because the message quotes the digits.
    if (!ScanNumber(text, integral)) return false;
    shown += ' ';
    shown += text.substr(0, 40);
    if (text.size() > 40) shown += "...";
  } else if (!SkipValue()) {
    return false;
  }
  // Only the first mismatch is kept, but later values are still consumed, so a syntax error
  // further on is found.
  if (mismatch_.empty()) {
    mismatch_ = "json: cannot unmarshal " + shown + " into " + DescribeTarget(target, type_name) +
                " at offset " + std::to_string(offset);
  }
  return true;
}

Status Reader::Finish(DocumentSource source, bool& syntax_error) {
  // Bytes after the value are an error only for a cache file; for other sources they are left
  // unread.
  if (!syntax_failed_ && source == DocumentSource::kCacheFile) {
    SkipSpace();
    // The result can be dropped, since the failure is recorded in the members tested next.
    if (cursor_ != end_) FailAtCursor("after top-level value");
  }
  syntax_error = syntax_failed_;
  // A syntax error outranks a mismatch, even one recorded earlier.
  if (syntax_failed_) return tb::Fail(syntax_error_);
  if (!mismatch_.empty()) return tb::Fail(mismatch_);
  return {};
}

}  // namespace tb::json_internal

namespace tb {

// Lists the top-level names in document order, repeats included. Names gathered before an error
// are discarded, and a document that is not an object, null included, ends as a mismatch.
Result<std::vector<std::string>> MemberNames(std::string_view bytes, DocumentSource source) {
  using json_internal::ValueKind;
  json_internal::Reader reader(bytes);
  std::vector<std::string> names;
  ValueKind kind = ValueKind::kNull;
  if (reader.Peek(kind)) {
    if (kind != ValueKind::kObject) {
      reader.Mismatch(kind, json_internal::Target{"object", nullptr}, "object");
    } else if (reader.BeginObject()) {
      bool more = true;
      // Ends on failure as well as on the closing brace; Finish tells the two apart.
      while (reader.NextMember(more) && more) {
        // Taken before SkipValue, which reuses the key buffer for nested objects.
        names.push_back(reader.TakeKey());
        if (!reader.SkipValue()) break;
      }
    }
  }
  bool syntax_error = false;
  if (Status status = reader.Finish(source, syntax_error); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return names;
}

bool MemberNameMatches(std::string_view name, std::string_view key) {
  return json_internal::FoldEquals(name, key);
}

bool MemberNameStartsWith(std::string_view name, std::string_view prefix) {
  // An empty prefix matches every name, because a length of 0 is still a value.
  return json_internal::FoldedPrefixLength(name, prefix).has_value();
}

}  // namespace tb
