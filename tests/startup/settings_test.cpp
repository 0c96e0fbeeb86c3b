/*
 * Pins down how the launcher's startup settings are read: version numbers, the JSON settings
 * document, the signing policy taken from that same document, and the user agent strings built
 * from the results. The plain decode is lenient and leaves a field empty when it can't be read,
 * while the policy reader returns an error as soon as signing members are involved. Error texts
 * are compared in full, so rewording a message means changing the tables here. The tests share no
 * mutable state and can run in any order.
 */
#include "startup/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

TEST(ParseVersion, TakesSignedDecimalIntegersOnly) {
  // The two limits of a signed 64-bit integer parse and their outer neighbours fail with "value
  // out of range", a different error from the one for malformed text. Nothing is trimmed, so a
  // space on either side is a syntax error.
  const struct {
    const char* text;
    std::int64_t value;  // when `error` is empty
    // Quoted input is escaped in the message: the raw string for "v1\n" holds a backslash and an
    // n, not a line break.
    const char* error;
  } cases[] = {
      {"1", 1, ""},
      {"+7", 7, ""},
      {"-3", -3, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", 0, R"(parsing "": invalid syntax)"},
      {" 1", 0, R"(parsing " 1": invalid syntax)"},
      {"1 ", 0, R"(parsing "1 ": invalid syntax)"},
      {"1.0", 0, R"(parsing "1.0": invalid syntax)"},
      {"+", 0, R"(parsing "+": invalid syntax)"},
      {"+-1", 0, R"(parsing "+-1": invalid syntax)"},
      {"0x10", 0, R"(parsing "0x10": invalid syntax)"},
      {"1_000", 0, R"(parsing "1_000": invalid syntax)"},
      {"v1\n", 0, R"(parsing "v1\n": invalid syntax)"},
      {"9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(parsing "-9223372036854775809": value out of range)"},
  };
  for (const auto& c : cases) {
    const auto r = ParseVersion(c.text);
    if (*c.error == '\0') {
      // ASSERT leaves the test at the first failure, so the dereference below is not reached
      // without a value; the remaining rows are then not run either.
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(DecodeSettings, ReadsTheThreeMembers) {
  const auto s = DecodeSettings(R"({"launcher_manifest": "https://h/latest.json",
      "launcher_brand": "Brand", "LAUNCHER_FOLDERNAME": "folder", "other": 1})");
  EXPECT_EQ(s.ManifestURL, "https://h/latest.json");
  EXPECT_EQ(s.Brand, "Brand");
  EXPECT_EQ(s.FolderName, "folder");  // keys match ignoring case too
  EXPECT_EQ(s.LauncherPath, "");
}

TEST(DecodeSettings, KeepsWhatFitsAndIgnoresErrors) {
  // A value of the wrong type costs only its own field: the number leaves Brand empty, and the
  // member after it is still read.
  const auto mismatch = DecodeSettings(R"({"launcher_brand": 5, "launcher_foldername": "f"})");
  EXPECT_EQ(mismatch.Brand, "");
  EXPECT_EQ(mismatch.FolderName, "f");

  // A syntax error is different from a type mismatch: Brand was complete before the text broke
  // off, yet it is not kept.
  const auto broken = DecodeSettings(R"({"launcher_brand": "B", )");
  EXPECT_EQ(broken.Brand, "");
  EXPECT_EQ(DecodeSettings("").FolderName, "");
}

TEST(DecodeSettings, BuiltInDocumentNamesAnHttpsManifest) {
  // DecodeSettings reports no errors, so a syntax error in the built-in document would show up
  // here as empty fields.
  const auto s = DecodeSettings(BootstrapSettingsDocument());
  EXPECT_TRUE(s.ManifestURL.starts_with("https://")) << s.ManifestURL;
  EXPECT_TRUE(s.ManifestURL.ends_with("/latest.json")) << s.ManifestURL;
  EXPECT_FALSE(s.Brand.empty());
}

// Two keys that `minisign -G` made (tests/fixtures/minisign).
constexpr std::string_view kKeyA = "RWRLU/NXejJLTDPhBoq0cW9zi6tZ2WZkM60B21nvKcS2/+JKxqNHEXGD";
constexpr std::string_view kKeyB = "RWRa1O1Gpn3atvVPkpgmMAxGGNlF7lCxazQsl3/2oaxVwYNQpZnFUFEN";

// Without signing members even a truncated document gives an empty policy; with them, the same
// kind of damage is an error. Near misses such as "signing_key" are refused too, so a typo can't
// quietly turn signing off.
TEST(SignaturePolicyOf, TakesAListOfValidKeysAndRefusesAnythingElse) {
  const std::string a = "\"" + std::string(kKeyA) + "\"";
  const std::string b = "\"" + std::string(kKeyB) + "\"";
  // Left open so that each row adds its members and the closing brace. Its length matters: these
  // 47 bytes plus the 16 of "signing_keys": with its quotes and trailing space give the offset 63
  // expected in the type error.
  const std::string base = R"({"launcher_manifest": "https://h/latest.json", )";
  const struct {
    std::string document;
    // In list order. White space around a key is accepted, as the row with a leading space and a
    // trailing newline shows.
    std::vector<std::string> key_numbers;  // when `error` is empty
    // Empty both when the member is absent and when it is 0, so zero means no limit is set. The
    // refused 106751991167301 is the first day count whose seconds (times 86400) no longer fit in
    // a signed 64-bit integer.
    std::optional<std::int64_t> max_age_days;
    std::string error;
  } cases[] = {
      // No member: nothing is signed, as before; errors stay ignored.
      {R"({"launcher_brand": "B"})", {}, {}, ""},
      {R"({"launcher_brand": 5})", {}, {}, ""},
      {R"({"launcher_brand": "B", )", {}, {}, ""},
      {base + R"("signing_keys": [)" + a + "]}", {"4C4B327A57F3534B"}, {}, ""},
      {base + R"("signing_keys": [)" + a + ", \" " + std::string(kKeyB) + "\\n\"], " +
           R"("signature_max_age_days": 30})",
       {"4C4B327A57F3534B", "B6DA7DA646EDD45A"},
       30,
       ""},
      // Names match case-folded, as the decode reads them (a long s is an s).
      {base + "\"\xC5\xBFIGNING_Keys\": [" + b + R"(], "Signature_Max_Age_Days": 0})",
       {"B6DA7DA646EDD45A"},
       {},
       ""},
      {base + R"("signing_keys": )" + a + "}",
       {},
       {},
       "settings: json: cannot unmarshal string into field BootstrapSettings.signing_keys of type "
       "[]string at offset 63"},
      {base + R"("signing_keys": []})",
       {},
       {},
       R"(settings: "signing_keys" is an empty list: give at least one public key or leave the )"
       "member out"},
      {base + R"("signing_keys": null})",
       {},
       {},
       R"(settings: "signing_keys" is null: give a list of public keys or leave the member out)"},
      {base + R"("signing_keys": [)" + a + R"(, "RWRLU/NXejJL"]})",
       {},
       {},
       R"(settings: "signing_keys" entry 2: malformed public key: 9 bytes, not 42)"},
      {base + R"("signing_keys": [)" + a + ", " + b + ", " + a + "]}",
       {},
       {},
       R"(settings: "signing_keys" entries 1 and 3 have the same key number 4C4B327A57F3534B)"},
      {base + R"("signing_key": [)" + a + "]}",
       {},
       {},
       R"(settings: unknown member "signing_key" (the signing members are "signing_keys" and )"
       R"("signature_max_age_days"))"},
      {base + R"("signing_keys": [)" + a + R"(], "SignatureMaxAge": 3})",
       {},
       {},
       R"(settings: unknown member "SignatureMaxAge" (the signing members are "signing_keys" and )"
       R"("signature_max_age_days"))"},
      {base + R"("signing_keys": [)" + a + R"(], "signature_max_age_days": -1})",
       {},
       {},
       R"(settings: "signature_max_age_days" is negative (-1))"},
      {base + R"("signing_keys": [)" + a + R"(], "signature_max_age_days": 106751991167301})",
       {},
       {},
       R"(settings: "signature_max_age_days" is too large (106751991167301))"},
      {base + R"("signature_max_age_days": 30})",
       {},
       {},
       R"(settings: "signature_max_age_days" is set without "signing_keys")"},
      // With keys asked for, the rest of the document must decode too.
      {R"({"launcher_brand": 5, "signing_keys": [)" + a + "]}",
       {},
       {},
       "settings: json: cannot unmarshal number 5 into field BootstrapSettings.launcher_brand of "
       "type string at offset 19"},
      {base + R"("signing_keys": [)" + a + "]", {}, {}, "settings: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const Result<SignaturePolicy> policy = SignaturePolicyOf(c.document);
    if (c.error.empty()) {
      ASSERT_TRUE(policy) << c.document << ": " << policy.error().text();
      std::vector<std::string> numbers;
      // Keys are compared by their number in text form, the same form the duplicate-key error
      // prints.
      for (const MinisignKey& key : policy->keys) numbers.push_back(KeyNumberText(key.id));
      EXPECT_EQ(numbers, c.key_numbers) << c.document;
      EXPECT_EQ(policy->max_age_days, c.max_age_days) << c.document;
    } else {
      ASSERT_FALSE(policy) << c.document;
      EXPECT_EQ(policy.error().text(), c.error) << c.document;
    }
  }
}

TEST(UserAgents, DocumentsNameTheBrandAndFilesTheVersionOnly) {
  BootstrapSettings settings;
  settings.Brand = "Brackwold";
  // Copied into a std::string so that it can be joined with + below.
  const std::string version(BootstrapVersionText());
  EXPECT_EQ(DocumentUserAgent(settings),
            "Brackwold (TarvolinBootstrap v" + version + ", linux, amd64)");
  // Takes no settings, so the brand can't reach it; the version also follows a slash here, without
  // the "v" used above.
  EXPECT_EQ(DownloadUserAgent(), "TarvolinBootstrap/" + version);
}

}  // namespace
}  // namespace tb
