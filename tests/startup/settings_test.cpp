#include "startup/settings.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(ParseVersion, TakesSignedDecimalIntegersOnly) {
  const struct {
    const char* text;
    std::int64_t value;  // when `error` is empty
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
  const auto mismatch = DecodeSettings(R"({"launcher_brand": 5, "launcher_foldername": "f"})");
  EXPECT_EQ(mismatch.Brand, "");
  EXPECT_EQ(mismatch.FolderName, "f");

  const auto broken = DecodeSettings(R"({"launcher_brand": "B", )");
  EXPECT_EQ(broken.Brand, "");
  EXPECT_EQ(DecodeSettings("").FolderName, "");
}

TEST(DecodeSettings, BuiltInDocumentNamesAnHttpsManifest) {
  const auto s = DecodeSettings(BootstrapSettingsDocument());
  EXPECT_TRUE(s.ManifestURL.starts_with("https://")) << s.ManifestURL;
  EXPECT_TRUE(s.ManifestURL.ends_with("/latest.json")) << s.ManifestURL;
  EXPECT_FALSE(s.Brand.empty());
}

TEST(UserAgents, DocumentsNameTheBrandAndFilesTheVersionOnly) {
  BootstrapSettings settings;
  settings.Brand = "Brackwold";
  const std::string version(BootstrapVersionText());
  EXPECT_EQ(DocumentUserAgent(settings),
            "Brackwold (TarvolinBootstrap v" + version + ", linux, amd64)");
  EXPECT_EQ(DownloadUserAgent(), "TarvolinBootstrap/" + version);
}

}  // namespace
}  // namespace tb
