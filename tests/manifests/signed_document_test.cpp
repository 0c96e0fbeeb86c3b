/*
 * Table-driven checks of the rules that decide whether a fetched document may be used, run on
 * plain strings and numbers. The first test derives the signature's address and the signed file
 * name from a document's address. The second holds a signature's claims against that name, the
 * last accepted timestamp and a maximum age. The third compares a document's digest and length
 * with a pin instead of a signature. Each table pairs an input with its exact error text, empty or
 * a plain result when it passes.
 */
#include "manifests/signed_document.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(SignedDocument, SignatureAddressAndFileNameComeFromThePathAlone) {
  const struct {
    std::string url;
    // The suffix goes in where the path ends, at the first "?" or "#": in "latest.json#top?x" the
    // "#" comes first, so "?x" stays behind it as part of the fragment.
    std::string signature;
    // The path is split at its last literal slash before escapes are decoded, so "a%20b%2Fc.json"
    // gives the one name "a b/c.json" and not "c.json".
    std::string file;  // "error: " + text when refused
  } cases[] = {
      {"https://h/d/latest.json", "https://h/d/latest.json.minisig", "latest.json"},
      {"https://h/latest.json?v=2&x=/y.json", "https://h/latest.json.minisig?v=2&x=/y.json",
       "latest.json"},
      {"https://h/latest.json#top?x", "https://h/latest.json.minisig#top?x", "latest.json"},
      {"https://h/a%20b%2Fc.json", "https://h/a%20b%2Fc.json.minisig", "a b/c.json"},
      {"https://h/dir/", "https://h/dir/.minisig", "error: address names no file"},
      {"https://h", "https://h.minisig", "error: address names no file"},
      {"https://h?latest.json", "https://h.minisig?latest.json", "error: address names no file"},
      {"https://h/x%2", "https://h/x%2.minisig", "error: address has a bad percent escape"},
      {"https://h/x%zz", "https://h/x%zz.minisig", "error: address has a bad percent escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SignatureUrl(c.url), c.signature);
    Result<std::string> file = SignedFileName(c.url);
    EXPECT_EQ(file ? *file : "error: " + file.error().text(), c.file);
  }
}

TEST(SignedDocument, ClaimsAreCheckedForNameRollbackAndAge) {
  const std::int64_t accepted = 1793613600;  // 2026-11-02 10:00:00 UTC
  const std::int64_t day = 24 * 60 * 60;
  const std::string url = "https://h/latest.json";
  const struct {
    const char* name;
    SignedClaims claims;
    // Days, or no limit when empty. The largest int64 cannot be turned into seconds without
    // overflow, and it has to act as a limit that is not reached.
    std::optional<std::int64_t> max_age_days;
    std::string error;  // "" when accepted
  } cases[] = {
      {"same timestamp", {accepted, "latest.json", {}}, std::nullopt, ""},
      {"another file",
       {accepted, "java-runtimes.json", {}},
       std::nullopt,
       R"(signed for "java-runtimes.json", not "latest.json")"},
      {"rolled back",
       {accepted - 1, "latest.json", {}},
       std::nullopt,
       "older than the copy already accepted (2026-11-02 10:00:00 UTC)"},
      {"exactly the maximum age", {accepted, "latest.json", {}}, 30, ""},
      {"past the maximum age",
       {accepted + 1, "latest.json", {}},
       29,
       "signature older than 29 days (signed 2026-11-02 10:00:01 UTC)"},
      {"a maximum age too large to compute",
       {accepted, "latest.json", {}},
       std::numeric_limits<std::int64_t>::max(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands 30 days after the accepted timestamp. A limit of 30 just passes, while a
    // signature one second younger is 2591999 seconds old, beyond the 2505600 of 29 days.
    Status checked = CheckClaims(c.claims, url, accepted, c.max_age_days, accepted + 30 * day);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
  }
  // With no accepted timestamp and no maximum age, even timestamp 0 passes.
  EXPECT_TRUE(CheckClaims({0, "latest.json", {}}, url, std::nullopt, std::nullopt, 0));
}

TEST(SignedDocument, RuntimeManifestMustMatchItsPin) {
  const DocumentEvidence evidence = Examine("{}", nullptr, {});
  EXPECT_FALSE(evidence.signature);
  const std::string sha1 = "bf21a9e8fbc5a3846fb05b4fa0859e0917b2202f";  // of "{}"
  EXPECT_EQ(evidence.sha1, sha1);
  const struct {
    // The size is an upper bound: the two bytes of "{}" pass under 5 and fail under 1. Hex case
    // does not matter, but an empty sha1 is refused, not skipped.
    ManifestPin pin;
    std::string error;
  } cases[] = {
      {{sha1, 2}, ""},
      {{"BF21A9E8FBC5A3846FB05B4FA0859E0917B2202F", 5}, ""},
      {{"", 2}, "the runtime index gives no sha1 for it"},
      {{sha1, 1}, "longer than the 1 bytes the runtime index gives"},
      {{std::string(40, '0'), 2},
       "sha1 " + sha1 + " differs from the runtime index's " + std::string(40, '0')},
  };
  for (const auto& c : cases) {
    Status checked = CheckPinned(evidence, c.pin);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tb
