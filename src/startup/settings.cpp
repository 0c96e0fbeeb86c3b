#include "startup/settings.h"

#include <algorithm>
#include <charconv>

#include "base/quote.h"
#include "manifests/json_codec.h"

// The settings document, embedded at build time.
std::string_view BuiltinSettingsDocument();

namespace tb {

template <>
struct RecordFields<BootstrapSettings> {
  static constexpr std::string_view kName = "BootstrapSettings";
  static constexpr std::tuple kFields{Field{"launcher_manifest", &BootstrapSettings::ManifestURL},
                                      Field{"launcher_brand", &BootstrapSettings::Brand},
                                      Field{"launcher_foldername", &BootstrapSettings::FolderName}};
};

std::string_view BootstrapVersionText() { return BOOTSTRAP_VERSION; }

std::string_view BootstrapSettingsDocument() { return BuiltinSettingsDocument(); }

Result<std::int64_t> ParseVersion(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail("parsing " + QuoteText(text) + ": " + std::string(why));
  };
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid syntax");
  }
  // from_chars takes a minus sign but no plus; give it the sign it knows, so
  // the most negative value still parses.
  std::string number;
  if (negative) number.push_back('-');
  number.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || end != number.data() + number.size()) return fail("invalid syntax");
  return value;
}

BootstrapSettings DecodeSettings(std::string_view document) {
  BootstrapSettings settings;
  // A document that does not fit is ignored: the fields that did fit stay.
  (void)DecodeRecordInto(document, DocumentSource::kCacheFile, settings);
  return settings;
}

std::string DocumentUserAgent(const BootstrapSettings& settings) {
  return settings.Brand + " (TarvolinBootstrap v" + std::string(BootstrapVersionText()) +
         ", linux, amd64)";
}

std::string DownloadUserAgent() {
  return "TarvolinBootstrap/" + std::string(BootstrapVersionText());
}

}  // namespace tb
