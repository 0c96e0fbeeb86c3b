// Renders each input as the text of a catalog message, through a localizer
// built from catalog files made here, and checks what the window's texts rely
// on:
// - a text without "{{" renders exactly as stored, with data or without;
// - a render either succeeds or fails with one non-empty line that names the
//   message and a line of its text;
// - a successful render leaves no "{{" behind when the data holds none;
// - data naming "<no value>" renders as no data at all, and data never turns
//   a failure into a success or back;
// - rendering the same message again (from the parsed form kept) gives the
//   same result.
// Inputs that are not UTF-8 cannot stand in a catalog and are skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/translations.h"

namespace {

constexpr std::string_view kId = "m";

[[noreturn]] void Broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t length;
    char32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// `text` as a TOML basic string: quotes and backslashes escaped, control
// characters as \uXXXX, everything else as it is.
std::string TomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", b);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Outcome(const tb::Result<std::string>& r) {
  return r ? "ok: " + *r : "error: " + r.error().text();
}

void CheckFailure(const tb::Error& error, std::string_view text) {
  const std::string& message = error.text();
  if (message.empty()) Broken("empty error text", text);
  if (message.find('\n') != std::string::npos) Broken("error text spans lines", message);
  // "template: m:<line>: ...", the line within the text.
  const std::string head = "template: " + std::string(kId) + ":";
  if (!message.starts_with(head)) Broken("error does not name the message", message);
  const std::size_t line = std::strtoul(message.c_str() + head.size(), nullptr, 10);
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  if (line < 1 || line > lines) Broken("error names a line outside the text", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!IsUtf8(text)) return -1;  // not kept in the corpus

  const std::string catalog = std::string(kId) + " = " + TomlString(text) + "\n";
  const tb::FileTree files{{"lang/locale.en.toml", catalog}, {"lang/locale.fr.toml", ""}};
  const auto localizer =
      tb::GetLocalizer([](const char*) -> const char* { return nullptr; }, files);

  const tb::Result<std::string> bare = localizer->Localize(kId);
  if (!bare && bare.error().text().starts_with("message ")) {
    Broken("catalog did not load", bare.error().text());
  }
  const tb::RenderData no_value{{"Err", "<no value>"}, {"A", "<no value>"}};
  const tb::RenderData given{{"Err", "E"}, {"A", "a value"}};
  const tb::Result<std::string> with_no_value = localizer->Localize(kId, &no_value);
  const tb::Result<std::string> with_data = localizer->Localize(kId, &given);

  if (Outcome(localizer->Localize(kId)) != Outcome(bare)) Broken("second render differs", text);
  if (Outcome(localizer->Localize(kId, &given)) != Outcome(with_data)) {
    Broken("second render with data differs", text);
  }
  if (Outcome(with_no_value) != Outcome(bare)) Broken("\"<no value>\" data differs", text);

  if (!bare) {
    CheckFailure(bare.error(), text);
    if (with_data) Broken("data made a broken text render", text);
    if (with_data.error().text() != bare.error().text()) Broken("data changed the error", text);
    return 0;
  }
  if (!with_data) Broken("data made a good text fail", with_data.error().text());
  if (text.find("{{") == std::string_view::npos) {
    if (*bare != text) Broken("plain text changed", *bare);
    if (*with_data != text) Broken("plain text changed by data", *with_data);
  }
  if (bare->find("{{") != std::string::npos) Broken("placeholder left in the render", *bare);
  if (with_data->find("{{") != std::string::npos) {
    Broken("placeholder left in the render with data", *with_data);
  }
  return 0;
}
