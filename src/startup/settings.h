// The built-in settings, the version text and the User-Agent texts made of
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// The one settings record of the process. Made by the worker before any other
// thread exists, then only read.
struct BootstrapSettings {
  std::string ManifestURL;   // "launcher_manifest"
  std::string Brand;         // "launcher_brand"
  std::string FolderName;    // "launcher_foldername"
  std::string LauncherPath;  // resolved launcher directory; never read from or written to JSON
};

// The version text fixed at build time (BOOTSTRAP_VERSION).
std::string_view BootstrapVersionText();

// The bytes of the settings document fixed at build time (BOOTSTRAP_SETTINGS_STR).
std::string_view BootstrapSettingsDocument();

// Parses a version text as a signed decimal integer with an optional sign;
// no spaces, no other base, within int64. Fails with the parse error's text.
Result<std::int64_t> ParseVersion(std::string_view text);

// Decodes a settings document into a new record. A decode error is ignored:
// fields that fail to decode stay empty.
BootstrapSettings DecodeSettings(std::string_view document);

// The User-Agent of document requests: Brand + " (TarvolinBootstrap v" + the
// version text + ", linux, amd64)".
std::string DocumentUserAgent(const BootstrapSettings& settings);

// The User-Agent of file downloads: "TarvolinBootstrap/" + the version text.
std::string DownloadUserAgent();

}  // namespace tb
