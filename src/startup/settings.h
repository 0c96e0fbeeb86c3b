// The built-in settings, the version text and the User-Agent texts made of
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifests/json_shapes.h"
#include "manifests/minisign.h"

namespace tb {

// The one settings record of the process. Made by the worker before any other
// thread exists, then only read.
struct BootstrapSettings {
  std::string ManifestURL;  // "launcher_manifest"
  std::string Brand;        // "launcher_brand"
  std::string FolderName;   // "launcher_foldername"
  // "signing_keys": minisign public keys ("RW..."); absent: nothing is signed.
  List<std::string> SigningKeys;
  std::int64_t SignatureMaxAgeDays = 0;  // "signature_max_age_days"; 0: no age limit
  std::string LauncherPath;  // resolved launcher directory; never read from or written to JSON
};

// The program's own name, as the User-Agents and -version show it.
inline constexpr std::string_view kProductName = "TarvolinBootstrap";

// The version text fixed at build time (BOOTSTRAP_VERSION).
std::string_view BootstrapVersionText();

// The bytes of the settings document fixed at build time (BOOTSTRAP_SETTINGS_STR).
std::string_view BootstrapSettingsDocument();

// Parses a version text as a signed decimal integer with an optional sign;
// no spaces, no other base, within int64. Fails with the parse error's text.
Result<std::int64_t> ParseVersion(std::string_view text);

// Decodes a settings document into a new record. A decode error is ignored:
// fields that fail to decode stay empty (SignaturePolicyOf refuses such a
// document when it asks for signatures).
BootstrapSettings DecodeSettings(std::string_view document);

// What documents a build built with settings document `document` must be
// signed with. Without a "signing_keys" member the policy is empty (nothing
// is signed, nothing asked for). With it, the document must decode whole and
// the member be a non-empty list of public keys that ParseMinisignKey takes,
// with no two of the same key number; "signature_max_age_days" must then be
// 0 or more (0 or absent: no age limit). Also refused: a member whose
// case-folded name begins with "signing" or "signature" and is not one of
// these two, "signature_max_age_days" without "signing_keys", and a document
// that does not decode while it mentions "signing" or "signature" at all (it
// may ask for keys that cannot be read). Every failure is one text beginning
// "settings: " that names the member or entry and why. Pure; any thread.
Result<SignaturePolicy> SignaturePolicyOf(std::string_view document);

// The User-Agent of document requests: Brand + " (TarvolinBootstrap v" + the
// version text + ", linux, amd64)".
std::string DocumentUserAgent(const BootstrapSettings& settings);

// The User-Agent of file downloads: "TarvolinBootstrap/" + the version text.
std::string DownloadUserAgent();

}  // namespace tb
