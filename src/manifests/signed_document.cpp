/*
 * Gathers evidence about received bytes and judges it in separate steps. Examine computes the
 * SHA-1 and length and, for a signed document, stores the signature's verdict without acting on
 * it. CheckClaims later weighs a good signature's claims against the requested address, the newest
 * accepted timestamp and the clock, while CheckPinned compares the bytes' evidence with a pin. The
 * address helpers agree on where a path ends, so the signature's address and the expected file
 * name come from the same element.
 */
#include "manifests/signed_document.h"

#include <ctime>

#include "base/digest.h"
#include "base/quote.h"
#include "base/text.h"

namespace tb {
namespace {

constexpr std::string_view kSignatureSuffix = ".minisig";
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// Where the path of `url` ends: at the first "?" or "#", or at its end.
std::size_t PathEnd(std::string_view url) {
  const std::size_t end = url.find_first_of("?#");
  return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

bool HasKeys(const SignaturePolicy* policy) { return policy != nullptr && !policy->keys.empty(); }

std::string SignatureUrl(std::string_view url) {
  std::string out(url);
  // Inserting at the path's end turns "/a.json?v=1" into "/a.json.minisig?v=1".
  out.insert(PathEnd(url), kSignatureSuffix);
  return out;
}

Result<std::string> SignedFileName(std::string_view url) {
  std::string_view path = url.substr(0, PathEnd(url));
  // The authority is no part of the path: "https://host" has no file.
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    // The search starts after the three characters of "://", or the scheme's own slashes would be
    // taken for the start of the path.
    const std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const std::size_t last = path.rfind('/');
  const std::string_view element = last == std::string_view::npos ? path : path.substr(last + 1);
  if (element.empty()) return Fail("address names no file");
  std::string name;
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (element[i] != '%') {
      name.push_back(element[i]);
      continue;
    }
    // Both digits must lie within the element, so "%4" at its end is refused. "%41" gives 4 * 16 +
    // 1 = 65, the letter A. Decoding comes after the split at slashes, so "%2F" puts a slash into
    // the name and does not divide the path.
    const int high = i + 2 < element.size() ? HexDigitValue(element[i + 1]) : -1;
    const int low = i + 2 < element.size() ? HexDigitValue(element[i + 2]) : -1;
    if (high < 0 || low < 0) return Fail("address has a bad percent escape");
    name.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return name;
}

DocumentEvidence Examine(std::string_view body, const Result<std::string>* signature_file,
                         std::span<const MinisignKey> keys) {
  DocumentEvidence evidence;
  evidence.sha1 = BytesDigest(body, DigestKind::kSha1);
  evidence.size = body.size();
  // A null pointer leaves the verdict unset, for a document that is not signed itself; a pointer
  // to a failed request records a failure instead.
  if (signature_file != nullptr) {
    if (!*signature_file) {
      evidence.signature = Fail("no signature (" + SafeLine(signature_file->error().text()) + ")");
    } else {
      evidence.signature = VerifyMinisign(body, **signature_file, keys);
    }
  }
  return evidence;
}

Status CheckClaims(const SignedClaims& claims, std::string_view url,
                   std::optional<std::int64_t> accepted, std::optional<std::int64_t> max_age_days,
                   std::int64_t now) {
  Result<std::string> name = SignedFileName(url);
  if (!name) return Fail(name.error());
  if (claims.file != *name) {
    return Fail("signed for " + QuoteText(claims.file) + ", not " + QuoteText(*name));
  }
  if (accepted && claims.timestamp < *accepted) {
    return Fail("older than the copy already accepted (" + UtcTimeText(*accepted) + ")");
  }
  if (max_age_days) {
    // The oldest timestamp accepted; a limit too large to compute is none.
    std::int64_t span = 0;
    std::int64_t oldest = 0;
    // With 7 days and now at 1000000, span is 604800 and oldest 395200; a timestamp of exactly
    // 395200 still passes. The subtraction runs only if the product did not overflow.
    const bool unbounded = __builtin_mul_overflow(*max_age_days, kSecondsPerDay, &span) ||
                           __builtin_sub_overflow(now, span, &oldest);
    if (!unbounded && claims.timestamp < oldest) {
      return Fail("signature older than " + std::to_string(*max_age_days) + " days (signed " +
                  UtcTimeText(claims.timestamp) + ")");
    }
  }
  return {};
}

Status CheckPinned(const DocumentEvidence& evidence, const ManifestPin& pin) {
  if (pin.sha1.empty()) return Fail("the runtime index gives no sha1 for it");
  // The sign is tested before the cast, which would turn -1 into a huge limit. Fewer bytes than
  // the pin gives are not refused here; the SHA-1 comparison decides about them.
  if (pin.size < 0 || evidence.size > static_cast<std::uint64_t>(pin.size)) {
    return Fail("longer than the " + std::to_string(pin.size) + " bytes the runtime index gives");
  }
  if (!EqualsIgnoreAsciiCase(evidence.sha1, pin.sha1)) {
    return Fail("sha1 " + evidence.sha1 + " differs from the runtime index's " + pin.sha1);
  }
  return {};
}

std::string UtcTimeText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[64];
  // gmtime_r fails when the year does not fit its field; the plain count of seconds is then given,
  // so there is text for any value.
  if (::gmtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(seconds) + " seconds since 1970 UTC";
  }
  return text;
}

}  // namespace tb
