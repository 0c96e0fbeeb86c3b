// Typed JSON binding. Each record is described once by a field table; the same
// table drives the strict reader and the byte-exact cache-file writer, so no
// record has parse or print code of its own.
//
// Describing a record (in namespace tb, visible where it is decoded):
//
//   template <>
//   struct RecordFields<BootstrapSettings> {
//     static constexpr std::string_view kName = "BootstrapSettings";
//     static constexpr std::tuple kFields{
//         Field{"launcher_manifest", &BootstrapSettings::ManifestURL},
//         Field{"launcher_brand", &BootstrapSettings::Brand},
//         Field{"launcher_foldername", &BootstrapSettings::FolderName}};
//   };
//
//   Result<BootstrapSettings> s = DecodeRecord<BootstrapSettings>(bytes,
//   DocumentSource::kCacheFile); std::string text = EncodeRecord(*s);
//
// Members not named in the table (LauncherPath above) are never read or
// written. A record whose JSON form is one member's value rather than an
// object gives `static constexpr auto kValue = &Record::Member;` in place of
// kFields.
//
// Field kinds follow from the member's type: std::string (text),
// std::int64_t (integer), bool, another described record, List<T> and Map<T>
// of any of these (absent lists and maps are std::nullopt).
//
// Reading rules:
// - A member fills the field whose key is the same text; failing that, the
//   field whose key equals it under Unicode simple case folding (the Kelvin
//   sign matches "k"). Members that fill no field are skipped; when several
//   members fill one field the last one wins. Map member names are data and
//   are taken exactly.
// - null leaves a field as it was; for a list or a map it makes it absent.
//   A null list element is a zero-valued element, a null map value an empty
//   value.
// - Integers must be JSON numbers without fraction or exponent, within int64.
// - A member whose JSON kind does not fit its field is a mismatch; a mismatch
//   anywhere or a syntax error refuses the document. Syntax errors are
//   reported in preference to mismatches.
// - Invalid UTF-8 in strings (member names too) becomes U+FFFD, byte by
//   byte; an escaped lone surrogate becomes U+FFFD.
// - Nesting deeper than kMaxJsonDepth arrays and objects is refused.
// - kNetwork: only the first JSON value counts, anything after it is ignored;
//   kCacheFile: only whitespace may follow the value.
//
// Writing: fields in table order, every field always, map keys in ascending
// byte order, absent list or map as null, empty as [] or {}, two spaces of
// indentation per level, no final line feed. Strings escape '"', '\\', the
// control characters (\b \f \n \r \t, others as \u00xx), '<', '>', '&',
// U+2028 and U+2029; everything else is written as raw UTF-8.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "manifests/json_shapes.h"

namespace tb {

// Arrays and objects nested deeper than this refuse the document.
inline constexpr int kMaxJsonDepth = 512;

// One entry of a field table: the JSON key (ASCII) and the member it fills.
template <class Record, class Value>
struct Field {
  std::string_view key;
  Value Record::*member;
};
template <class Record, class Value>
Field(const char*, Value Record::*) -> Field<Record, Value>;

// Specialise for each record: kName (used in error texts) and either kFields
// (a std::tuple of Field) or kValue (a member pointer). See the top of file.
template <class T>
struct RecordFields;

// Reads `bytes` into a new T. Fails with the reader's one-line error text on
// a syntax error, too deep a nesting, or any mismatch; no record then.
// Thread-safe (no shared state).
template <class T>
Result<T> DecodeRecord(std::string_view bytes, DocumentSource source);

// Reads `bytes` into the existing `out`, field by field. On a syntax error
// `out` is unchanged; on mismatches every member that fits has been stored in
// `out` and the first mismatch is returned. For readers that keep what fits.
template <class T>
Status DecodeRecordInto(std::string_view bytes, DocumentSource source, T& out);

// The record in the cache-file form described above. Cannot fail.
template <class T>
std::string EncodeRecord(const T& record);

// The names of the members of the object that `bytes` holds, as written, in
// document order, repeats kept. Fails with the reader's one-line error text
// on a syntax error, too deep a nesting, or a value that is not an object.
// For readers that must know which members a document names, not only what
// fits a record. Thread-safe.
Result<std::vector<std::string>> MemberNames(std::string_view bytes, DocumentSource source);

// True when a member called `name` fills a field whose key is the ASCII `key`
// (the reading rules above).
bool MemberNameMatches(std::string_view name, std::string_view key);

// True when `name` begins with the ASCII `prefix` under the same case folding
// ("\xC5\xBFigning_key", with a long s, begins with "signing").
bool MemberNameStartsWith(std::string_view name, std::string_view prefix);

// ---------------------------------------------------------------------------
// Implementation details below; not for direct use.

namespace json_internal {

enum class ValueKind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// Where a value is read into, for mismatch texts: the chain of keys from the
// top-level record down to the field.
struct Target {
  std::string_view name;
  const Target* parent;
};

// A pull reader over one document. Every method returns false once the
// document has a syntax error; the caller then returns false at once.
// Mismatches are recorded (the first one is kept) and the value is skipped,
// so reading goes on and syntax errors later on still win.
class Reader {
 public:
  explicit Reader(std::string_view bytes);

  // Skips whitespace and tells the kind of the next value by its first byte.
  bool Peek(ValueKind& kind);
  // Consumes the literal null, true or false that Peek announced.
  bool ReadLiteral(ValueKind kind);
  // Replaces `out` with the string value at the cursor.
  bool ReadString(std::string& out);
  // Reads an integer into `out`; anything else that is a number is recorded
  // as a mismatch against `target` and leaves `out` unchanged.
  bool ReadInt64(std::int64_t& out, const Target& target);

  // Objects: BeginObject at '{', then NextMember until it sets more=false.
  // The member name is in key() until the next call into the reader.
  bool BeginObject();
  bool NextMember(bool& more);
  const std::string& key() const { return key_; }
  std::string TakeKey() { return std::move(key_); }
  // Arrays: BeginArray at '[', then NextElement until it sets more=false.
  bool BeginArray();
  bool NextElement(bool& more);

  // Skips the next value, checking its syntax.
  bool SkipValue();
  // Records that a value of kind `found` cannot go into `target` (of type
  // `type_name`), then skips it.
  bool Mismatch(ValueKind found, const Target& target, std::string_view type_name);

  // After the top-level value: checks what may follow it, then gives the
  // outcome. `syntax_error` tells whether the document was unreadable.
  Status Finish(DocumentSource source, bool& syntax_error);

 private:
  void SkipSpace();
  bool Fail(std::string text);
  bool FailAtCursor(std::string_view context);
  bool ReadStringInto(std::string& out);
  bool ScanNumber(std::string_view& text, bool& integral);
  bool ScanLiteral(std::string_view word);
  bool Enter();

  const char* begin_;
  const char* cursor_;
  const char* end_;
  int depth_ = 0;
  bool container_start_ = false;  // just past '{' or '['
  bool syntax_failed_ = false;
  std::string syntax_error_;
  std::string mismatch_;
  std::string key_;
  std::string scratch_;  // strings that are skipped
};

// Builds the cache-file form.
class Writer {
 public:
  void String(std::string_view text);
  void Int(std::int64_t value);
  void Bool(bool value) { out_ += value ? "true" : "false"; }
  void Null() { out_ += "null"; }
  // Containers: Open, then Item before each member or element (Key after it
  // for objects), then Close with whether anything was written.
  void Open(char bracket) {
    out_ += bracket;
    ++depth_;
  }
  void Item(bool& first);
  void Key(std::string_view key);
  void Close(char bracket, bool empty);
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  int depth_ = 0;
};

// True when `name` (any UTF-8) equals the ASCII `key` under simple case
// folding.
bool FoldEquals(std::string_view name, std::string_view key);

template <class T>
concept DescribedRecord = requires {
  { RecordFields<T>::kName } -> std::convertible_to<std::string_view>;
};
template <class T>
concept FieldTableRecord = DescribedRecord<T> && requires {
  RecordFields<T>::kFields;
};
template <class T>
concept ValueRecord = DescribedRecord<T> && requires {
  RecordFields<T>::kValue;
};

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static bool Read(Reader& r, std::string& v, const Target& t) {
    ValueKind k = ValueKind::kNull;
    if (!r.Peek(k)) return false;
    if (k == ValueKind::kString) return r.ReadString(v);
    if (k == ValueKind::kNull) return r.ReadLiteral(k);
    return r.Mismatch(k, t, TypeName());
  }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
};

template <>
struct Codec<std::int64_t> {
  static std::string TypeName() { return "int64"; }
  static bool Read(Reader& r, std::int64_t& v, const Target& t) {
    ValueKind k = ValueKind::kNull;
    if (!r.Peek(k)) return false;
    if (k == ValueKind::kNumber) return r.ReadInt64(v, t);
    if (k == ValueKind::kNull) return r.ReadLiteral(k);
    return r.Mismatch(k, t, TypeName());
  }
  static void Write(Writer& w, std::int64_t v) { w.Int(v); }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static bool Read(Reader& r, bool& v, const Target& t) {
    ValueKind k = ValueKind::kNull;
    if (!r.Peek(k)) return false;
    if (k == ValueKind::kTrue || k == ValueKind::kFalse) {
      v = k == ValueKind::kTrue;
      return r.ReadLiteral(k);
    }
    if (k == ValueKind::kNull) return r.ReadLiteral(k);
    return r.Mismatch(k, t, TypeName());
  }
  static void Write(Writer& w, bool v) { w.Bool(v); }
};

template <class T>
struct Codec<std::optional<std::vector<T>>> {
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  // Elements are read over the ones already there, so a repeated member
  // refines the earlier list element by element; the list is then cut to the
  // new count.
  static bool Read(Reader& r, std::optional<std::vector<T>>& v, const Target& t) {
    ValueKind k = ValueKind::kNull;
    if (!r.Peek(k)) return false;
    if (k == ValueKind::kNull) {
      v.reset();
      return r.ReadLiteral(k);
    }
    if (k != ValueKind::kArray) return r.Mismatch(k, t, TypeName());
    if (!r.BeginArray()) return false;
    if (!v) v.emplace();
    std::vector<T>& items = *v;
    std::size_t count = 0;
    for (;;) {
      bool more;
      if (!r.NextElement(more)) return false;
      if (!more) break;
      if (count == items.size()) items.emplace_back();
      if (!Codec<T>::Read(r, items[count], t)) return false;
      ++count;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(count), items.end());
    return true;
  }
  static void Write(Writer& w, const std::optional<std::vector<T>>& v) {
    if (!v) return w.Null();
    w.Open('[');
    bool first = true;
    for (const T& item : *v) {
      w.Item(first);
      Codec<T>::Write(w, item);
    }
    w.Close(']', first);
  }
};

template <class T>
struct Codec<std::optional<std::map<std::string, T>>> {
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
  // Each value starts from empty; a repeated name replaces the earlier value.
  static bool Read(Reader& r, std::optional<std::map<std::string, T>>& v, const Target& t) {
    ValueKind k = ValueKind::kNull;
    if (!r.Peek(k)) return false;
    if (k == ValueKind::kNull) {
      v.reset();
      return r.ReadLiteral(k);
    }
    if (k != ValueKind::kObject) return r.Mismatch(k, t, TypeName());
    if (!r.BeginObject()) return false;
    if (!v) v.emplace();
    for (;;) {
      bool more;
      if (!r.NextMember(more)) return false;
      if (!more) break;
      std::string name = r.TakeKey();
      T value{};
      if (!Codec<T>::Read(r, value, t)) return false;
      v->insert_or_assign(std::move(name), std::move(value));
    }
    return true;
  }
  static void Write(Writer& w, const std::optional<std::map<std::string, T>>& v) {
    if (!v) return w.Null();
    w.Open('{');
    bool first = true;
    for (const auto& [name, value] : *v) {
      w.Item(first);
      w.Key(name);
      Codec<T>::Write(w, value);
    }
    w.Close('}', first);
  }
};

template <class Tuple, std::size_t... I>
consteval bool KeysAreAscii(const Tuple& fields, std::index_sequence<I...>) {
  auto ascii = [](std::string_view key) {
    for (char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return !key.empty();
  };
  return (ascii(std::get<I>(fields).key) && ...);
}

template <FieldTableRecord T>
struct Codec<T> {
  static constexpr auto& kFields = RecordFields<T>::kFields;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;
  static_assert(KeysAreAscii(kFields, std::make_index_sequence<kCount>{}),
                "field keys must be non-empty ASCII");

  static std::string TypeName() { return std::string(RecordFields<T>::kName); }

  using FieldReader = bool (*)(Reader&, T&, const Target&);

  template <std::size_t... I>
  static constexpr auto Keys(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{std::get<I>(kFields).key...};
  }
  template <std::size_t... I>
  static constexpr auto Readers(std::index_sequence<I...>) {
    return std::array<FieldReader, kCount>{&ReadField<I>...};
  }

  // Index of the field that member `name` fills, or kCount for none.
  static std::size_t Match(std::string_view name) {
    static constexpr auto kKeys = Keys(std::make_index_sequence<kCount>{});
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kKeys[i] == name) return i;
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      if (FoldEquals(name, kKeys[i])) return i;
    }
    return kCount;
  }

  static bool Read(Reader& r, T& v, const Target& t) {
    static constexpr auto kReaders = Readers(std::make_index_sequence<kCount>{});
    ValueKind k = ValueKind::kNull;
    if (!r.Peek(k)) return false;
    if (k == ValueKind::kNull) return r.ReadLiteral(k);
    if (k != ValueKind::kObject) return r.Mismatch(k, t, TypeName());
    if (!r.BeginObject()) return false;
    for (;;) {
      bool more;
      if (!r.NextMember(more)) return false;
      if (!more) return true;
      const std::size_t index = Match(r.key());
      const bool ok = index == kCount ? r.SkipValue() : kReaders[index](r, v, t);
      if (!ok) return false;
    }
  }

  template <std::size_t I>
  static bool ReadField(Reader& r, T& v, const Target& t) {
    const auto& field = std::get<I>(kFields);
    const Target inner{field.key, &t};
    using Value = std::remove_cvref_t<decltype(v.*field.member)>;
    return Codec<Value>::Read(r, v.*field.member, inner);
  }

  static void Write(Writer& w, const T& v) {
    w.Open('{');
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          ((w.Item(first), w.Key(field.key),
            Codec<std::remove_cvref_t<decltype(v.*field.member)>>::Write(w, v.*field.member)),
           ...);
        },
        kFields);
    w.Close('}', first);
  }
};

template <ValueRecord T>
struct Codec<T> {
  using Value = std::remove_cvref_t<decltype(std::declval<T&>().*RecordFields<T>::kValue)>;
  static std::string TypeName() { return std::string(RecordFields<T>::kName); }
  static bool Read(Reader& r, T& v, const Target& t) {
    return Codec<Value>::Read(r, v.*RecordFields<T>::kValue, t);
  }
  static void Write(Writer& w, const T& v) { Codec<Value>::Write(w, v.*RecordFields<T>::kValue); }
};

}  // namespace json_internal

template <class T>
Status DecodeRecordInto(std::string_view bytes, DocumentSource source, T& out) {
  json_internal::Reader reader(bytes);
  const json_internal::Target root{RecordFields<T>::kName, nullptr};
  T record = out;
  json_internal::Codec<T>::Read(reader, record, root);
  bool syntax_error = false;
  Status status = reader.Finish(source, syntax_error);
  if (!syntax_error) out = std::move(record);
  return status;
}

template <class T>
Result<T> DecodeRecord(std::string_view bytes, DocumentSource source) {
  T record{};
  if (Status status = DecodeRecordInto(bytes, source, record); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return record;
}

template <class T>
std::string EncodeRecord(const T& record) {
  json_internal::Writer writer;
  json_internal::Codec<T>::Write(writer, record);
  return writer.Take();
}

}  // namespace tb
