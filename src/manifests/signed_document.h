// The checks that make a fetched document trusted when the build has keys:
// where a document's signature lies, what the bytes received show (the
// signature's verdict, their SHA-1 and length), and the checks of those
// against what the start already accepted (the trusted comment's file name,
// rollback, maximum age) or against the runtime index that pins a runtime
// manifest. Pure: texts in, outcomes out, no I/O; thread-safe.
//
// Every failure is one short lower-case reason; the fetch shows it as
// `verify "<url>": <reason>`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifests/minisign.h"

namespace tb {

// The two signed documents. Each keeps its own newest accepted timestamp, so
// that one cannot stand in for the other's freshness.
enum class SignedRole { kLauncherManifest, kRuntimeIndex };

// Whether `policy` has keys, so that documents must be verified (nullptr:
// none).
bool HasKeys(const SignaturePolicy* policy);

// The address of `url`'s detached signature: ".minisig" added to the end of
// its path, before the first "?" or "#" (query and fragment kept).
std::string SignatureUrl(std::string_view url);

// The name a signature must give in its trusted comment's `file` for a
// document requested from `url`: the last element of the path (query and
// fragment left out), percent-decoded. Fails with "address names no file"
// when that element is empty, and with "address has a bad percent escape"
// when a "%" is not followed by two hexadecimal digits.
Result<std::string> SignedFileName(std::string_view url);

// What the bytes of one received document show, gathered where they arrive
// so that the checks can be made where the document takes effect.
struct DocumentEvidence {
  // For a signed document: the signature's verdict over the bytes (its
  // claims, or why there is none: the signature's request failing included).
  // Unset for a document that is not signed itself (a runtime manifest).
  std::optional<Result<SignedClaims>> signature;
  std::string sha1;  // lower-case hex SHA-1 of the bytes
  std::uint64_t size = 0;
};

// Examines `body`: its SHA-1 and length, and, when `signature_file` is given
// (a signed document), the signature's verdict with `keys` (VerifyMinisign);
// a signature whose request failed gives "no signature (<its error>)".
DocumentEvidence Examine(std::string_view body, const Result<std::string>* signature_file,
                         std::span<const MinisignKey> keys);

// The checks of a good signature's claims for a document requested from
// `url`, at `now` (seconds since the epoch):
// - `file` must be SignedFileName(url): else "signed for <file>, not <name>"
//   (both quoted), or SignedFileName's failure;
// - its timestamp must not be older than `accepted`, the newest one taken
//   before for its role (equal passes): else "older than the copy already
//   accepted (<accepted as YYYY-MM-DD hh:mm:ss UTC>)";
// - with `max_age_days`, it must not be older than that many days before
//   `now`: else "signature older than <n> days (signed <time> UTC)".
Status CheckClaims(const SignedClaims& claims, std::string_view url,
                   std::optional<std::int64_t> accepted, std::optional<std::int64_t> max_age_days,
                   std::int64_t now);

// What the runtime index in effect gives for a runtime manifest: its
// "manifest" entry's "sha1" and "size".
struct ManifestPin {
  std::string sha1;
  std::int64_t size = 0;

  bool operator==(const ManifestPin&) const = default;
};

// The check of a runtime manifest's bytes against `pin`: fails with "the
// runtime index gives no sha1 for it" when the entry has none, "longer than
// the <size> bytes the runtime index gives" when the bytes are longer than
// its size, and "sha1 <got> differs from the runtime index's <pin>".
Status CheckPinned(const DocumentEvidence& evidence, const ManifestPin& pin);

// `seconds` since the epoch as "YYYY-MM-DD hh:mm:ss UTC".
std::string UtcTimeText(std::int64_t seconds);

}  // namespace tb
