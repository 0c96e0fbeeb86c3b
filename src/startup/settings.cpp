#include "startup/settings.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/quote.h"
#include "base/text.h"
#include "manifests/json_codec.h"

// The settings document, embedded at build time.
std::string_view BuiltinSettingsDocument();

namespace tb {
namespace {

// The signing members' names, as the field table reads them and as the
// refusals name them.
constexpr const char* kSigningKeys = "signing_keys";
constexpr const char* kMaxAgeDays = "signature_max_age_days";

}  // namespace

template <>
struct RecordFields<BootstrapSettings> {
  static constexpr std::string_view kName = "BootstrapSettings";
  static constexpr std::tuple kFields{Field{"launcher_manifest", &BootstrapSettings::ManifestURL},
                                      Field{"launcher_brand", &BootstrapSettings::Brand},
                                      Field{"launcher_foldername", &BootstrapSettings::FolderName},
                                      Field{kSigningKeys, &BootstrapSettings::SigningKeys},
                                      Field{kMaxAgeDays, &BootstrapSettings::SignatureMaxAgeDays}};
};

namespace {

// The largest age limit whose seconds still fit an int64.
constexpr std::int64_t kMaxAgeDaysLimit = std::numeric_limits<std::int64_t>::max() / 86400;

std::unexpected<Error> SettingsFail(std::string_view why) {
  return Fail("settings: " + std::string(why));
}

// The keys of a "signing_keys" list, each parsed, no key number twice.
Result<std::vector<MinisignKey>> ParseSigningKeys(const std::vector<std::string>& texts) {
  const std::string member = QuoteText(kSigningKeys);
  if (texts.empty()) {
    return SettingsFail(member +
                        " is an empty list: give at least one public key or leave the member out");
  }
  std::vector<MinisignKey> keys;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Result<MinisignKey> key = ParseMinisignKey(texts[i]);
    if (!key) {
      return SettingsFail(member + " entry " + std::to_string(i + 1) + ": " + key.error().text());
    }
    // The signature's key number picks the key: a second key of the same
    // number would never be used.
    const auto same = std::ranges::find(keys, key->id, &MinisignKey::id);
    if (same != keys.end()) {
      return SettingsFail(member + " entries " + std::to_string(same - keys.begin() + 1) + " and " +
                          std::to_string(i + 1) + " have the same key number " +
                          KeyNumberText(key->id));
    }
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace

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

Result<SignaturePolicy> SignaturePolicyOf(std::string_view document) {
  Result<std::vector<std::string>> names = MemberNames(document, DocumentSource::kCacheFile);
  if (!names) {
    // Which members an unreadable document names is unknown; when it may
    // ask for signatures, building it unsigned would be the silent failure.
    const std::string lower = ToLowerAscii(document);
    if (lower.contains("signing") || lower.contains("signature")) {
      return SettingsFail(names.error().text());
    }
    return SignaturePolicy{};
  }
  bool has_keys = false;
  bool has_age = false;
  for (const std::string& name : *names) {
    if (MemberNameMatches(name, kSigningKeys)) {
      has_keys = true;
    } else if (MemberNameMatches(name, kMaxAgeDays)) {
      has_age = true;
    } else if (MemberNameStartsWith(name, "signing") || MemberNameStartsWith(name, "signature")) {
      return SettingsFail("unknown member " + QuoteText(name) + " (the signing members are " +
                          QuoteText(kSigningKeys) + " and " + QuoteText(kMaxAgeDays) + ")");
    }
  }
  if (!has_keys) {
    if (has_age) {
      return SettingsFail(QuoteText(kMaxAgeDays) + " is set without " + QuoteText(kSigningKeys));
    }
    return SignaturePolicy{};
  }
  Result<BootstrapSettings> settings =
      DecodeRecord<BootstrapSettings>(document, DocumentSource::kCacheFile);
  if (!settings) return SettingsFail(settings.error().text());
  if (!settings->SigningKeys) {
    return SettingsFail(QuoteText(kSigningKeys) +
                        " is null: give a list of public keys or leave the member out");
  }
  Result<std::vector<MinisignKey>> keys = ParseSigningKeys(*settings->SigningKeys);
  if (!keys) return Fail(std::move(keys.error()));

  const std::int64_t days = settings->SignatureMaxAgeDays;
  if (days < 0 || days > kMaxAgeDaysLimit) {
    return SettingsFail(QuoteText(kMaxAgeDays) + " is " + (days < 0 ? "negative" : "too large") +
                        " (" + std::to_string(days) + ")");
  }
  return SignaturePolicy{.keys = std::move(*keys),
                         .max_age_days = days > 0 ? std::optional(days) : std::nullopt};
}

std::string DocumentUserAgent(const BootstrapSettings& settings) {
  return settings.Brand + " (" + std::string(kProductName) + " v" +
         std::string(BootstrapVersionText()) + ", linux, amd64)";
}

std::string DownloadUserAgent() {
  return std::string(kProductName) + "/" + std::string(BootstrapVersionText());
}

}  // namespace tb
