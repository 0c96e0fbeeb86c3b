/*
 * Checks a detached signature file over a document's bytes and returns what its trusted comment
 * claims. Control runs one way: the text is split into four lines, the two base64 lines are
 * decoded to exact lengths, a key is picked by number, and then two Ed25519 checks follow, first
 * over the document or its digest, then over that signature joined with the trusted comment. Only
 * after both pass are the comment's pairs parsed. The early length checks let the later slicing go
 * without bounds checks. No state is kept between calls.
 */
#include "manifests/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/base64.h"
#include "base/text.h"

namespace tb {
namespace {

// Both key and signature lines start with the algorithm's two bytes: "Ed" is
// Ed25519 over the document itself, "ED" Ed25519 over its BLAKE2b-512 digest.
constexpr std::string_view kLegacyAlgorithm = "Ed";
// Differs from the legacy mark only in the case of the second letter, so the comparison has to be
// case-sensitive.
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kIdBytes = 8;
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
// 2 + 8 + 32 = 42 bytes.
constexpr std::size_t kKeyBytes = kAlgorithmBytes + kIdBytes + kEd25519KeyBytes;
// 2 + 8 + 64 = 74 bytes; the global signature line carries the bare 64 bytes, with no algorithm or
// key number.
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kIdBytes + kEd25519SignatureBytes;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::unexpected<Error> Malformed(std::string_view why) {
  return Fail("malformed signature: " + std::string(why));
}

// The four lines of a .minisig file, each without its line end.
struct SignatureLines {
  // The four views point into the text given to SplitLines, which must outlive them.
  std::string_view untrusted_comment;
  std::string_view signature;
  // Held without its "trusted comment: " prefix, since that is the form the global signature
  // covers.
  std::string_view trusted_comment;
  std::string_view global_signature;
};

Result<SignatureLines> SplitLines(std::string_view file) {
  if (file.size() > kMaxSignatureBytes) {
    return Malformed("longer than " + std::to_string(kMaxSignatureBytes) + " bytes");
  }
  if (file.empty()) return Malformed("empty file");
  std::vector<std::string_view> lines = Split(file, '\n');
  // Only one empty piece is dropped, so a further blank line at the end still counts and the file
  // is refused as not having 4 lines.
  if (lines.back().empty()) lines.pop_back();  // the last line's own end
  if (lines.size() != 4) return Malformed("not 4 lines");
  for (std::string_view& line : lines) {
    // The carriage return is not part of the signed text; left on the trusted comment, it would
    // make the global signature fail.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Malformed("first line does not start with \"untrusted comment: \"");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Malformed("third line does not start with \"trusted comment: \"");
  }
  return SignatureLines{lines[0], lines[1], lines[2].substr(kTrustedPrefix.size()), lines[3]};
}

// The bytes of a base64 line that must decode to exactly `size` bytes.
Result<std::string> DecodeExactly(std::string_view line, std::size_t size, std::string_view what) {
  std::optional<std::string> bytes = DecodeBase64(line);
  if (!bytes) return Malformed(std::string(what) + " is not base64");
  // Callers cut the result at fixed offsets and rely on this exact size.
  if (bytes->size() != size) {
    return Malformed(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, not " +
                     std::to_string(size));
  }
  return std::move(*bytes);
}

// Copies N bytes starting at offset without a bounds check; the caller must already know that
// offset + N lies within bytes.
template <std::size_t N>
std::array<std::uint8_t, N> BytesAt(std::string_view bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, N, out.begin());
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using Ed25519Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's form of `key`, made once for both of a file's signatures; null
// when OpenSSL cannot make it (out of memory).
Ed25519Key Ed25519PublicKey(const std::array<std::uint8_t, 32>& key) {
  return Ed25519Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
}

// True when `signature` is `key`'s Ed25519 signature over `message`.
bool Ed25519Verifies(const Ed25519Key& key, std::string_view message, std::string_view signature) {
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A key or context that could not be made counts as not verified, so running out of memory never
  // passes a document.
  if (!key || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires a null digest for
  // this key type.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match; OpenSSL reports a mismatch or an error with other values, some of them
  // negative, so the result must not be used as a plain truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The BLAKE2b-512 digest of `document`, or nothing when OpenSSL cannot make it.
std::optional<std::string> Blake2b512(std::string_view document) {
  // 512 bits are 64 bytes; the length reported by OpenSSL is compared with this size below.
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(document.data(), document.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

// The timestamp and file named by a verified trusted comment: tab-separated
// "key:value" pairs, the value running from the first colon to the tab.
Result<SignedClaims> ReadClaims(std::string_view trusted_comment) {
  // Optionals tell a missing pair from an empty one: "file:" counts as present with an empty name.
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> file;
  for (const std::string_view pair : Split(trusted_comment, '\t')) {
    const auto colon = pair.find(':');
    if (colon == std::string_view::npos) continue;  // e.g. "hashed"
    // The split is at the first colon, so "file:a:b" has the name "file" and the value "a:b".
    const std::string_view name = pair.substr(0, colon);
    std::optional<std::string_view>* slot =
        name == "timestamp" ? &timestamp : (name == "file" ? &file : nullptr);
    if (slot == nullptr) continue;
    if (slot->has_value()) return Fail("trusted comment repeats " + std::string(name));
    *slot = pair.substr(colon + 1);
  }
  if (!timestamp) return Fail("trusted comment has no timestamp");
  if (!file) return Fail("trusted comment has no file");

  SignedClaims claims;
  const char* const end = timestamp->data() + timestamp->size();
  // from_chars takes a leading minus sign: only digits are a number of seconds here.
  const bool digits_only =
      !timestamp->empty() && timestamp->front() >= '0' && timestamp->front() <= '9';
  const auto [stop, ec] = std::from_chars(timestamp->data(), end, claims.timestamp);
  // Three conditions cover different input: the first refuses "-5" and an empty value, the error
  // code catches a number too large for int64, and stop != end catches trailing text such as
  // "12x".
  if (!digits_only || ec != std::errc() || stop != end) {
    return Fail("trusted comment timestamp is not a number");
  }
  claims.file = std::string(*file);
  return claims;
}

}  // namespace

// The decoded 42 bytes are laid out as algorithm at 0 to 1, key number at 2 to 9 and Ed25519 key
// at 10 to 41.
Result<MinisignKey> ParseMinisignKey(std::string_view text) {
  const std::optional<std::string> bytes = DecodeBase64(Trim(text));
  if (!bytes) return Fail("malformed public key: not base64");
  if (bytes->size() != kKeyBytes) {
    return Fail("malformed public key: " + std::to_string(bytes->size()) + " bytes, not " +
                std::to_string(kKeyBytes));
  }
  if (!bytes->starts_with(kLegacyAlgorithm)) {
    return Fail("malformed public key: not an Ed25519 key");
  }
  return MinisignKey{BytesAt<kIdBytes>(*bytes, kAlgorithmBytes),
                     BytesAt<kEd25519KeyBytes>(*bytes, kAlgorithmBytes + kIdBytes)};
}

std::string KeyNumberText(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first, so the bytes 01 02 03 04 05 06 07 08 give
  // "0807060504030201".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text.push_back(kHex[*byte >> 4]);
    text.push_back(kHex[*byte & 0x0f]);
  }
  return text;
}

// The form of both signature lines is checked before any key is looked up, so a damaged file is
// reported as malformed even when its key is unknown.
Result<SignedClaims> VerifyMinisign(std::string_view document, std::string_view signature_file,
                                    std::span<const MinisignKey> keys) {
  const Result<SignatureLines> lines = SplitLines(signature_file);
  if (!lines) return Fail(lines.error());
  const Result<std::string> signature =
      DecodeExactly(lines->signature, kSignatureLineBytes, "signature line");
  if (!signature) return Fail(signature.error());
  const Result<std::string> global =
      DecodeExactly(lines->global_signature, kEd25519SignatureBytes, "global signature line");
  if (!global) return Fail(global.error());

  // This view and the one named ed25519 point into the decoded signature string, which lives until
  // the function returns.
  const std::string_view algorithm = std::string_view(*signature).substr(0, kAlgorithmBytes);
  if (algorithm != kLegacyAlgorithm && algorithm != kPrehashedAlgorithm) {
    return Malformed("unknown signature algorithm");
  }
  const auto key_id = BytesAt<kIdBytes>(*signature, kAlgorithmBytes);
  // The key number only selects a candidate; whether the signature is good is decided by the
  // checks below. An empty key list finds nothing and ends as an unknown key.
  const auto key = std::ranges::find(keys, key_id, &MinisignKey::id);
  if (key == keys.end()) return Fail("signed by unknown key " + KeyNumberText(key_id));

  const std::string_view ed25519 = std::string_view(*signature).substr(kAlgorithmBytes + kIdBytes);
  std::optional<std::string> digest;
  // The digest stays unset for the legacy form, and that is what later selects the document itself
  // as the signed message.
  if (algorithm == kPrehashedAlgorithm) {
    digest = Blake2b512(document);
    if (!digest) return Fail("signature does not match the document");
  }
  const Ed25519Key public_key = Ed25519PublicKey(key->key);
  if (!Ed25519Verifies(public_key, digest ? std::string_view(*digest) : document, ed25519)) {
    return Fail("signature does not match the document");
  }
  // The global signature binds the trusted comment to this very signature.
  std::string signed_comment(ed25519);
  // The message is the 64 raw signature bytes followed directly by the comment, so a 30-byte
  // comment gives 94 bytes. The algorithm and key number are left out.
  signed_comment.append(lines->trusted_comment);
  if (!Ed25519Verifies(public_key, signed_comment, *global)) {
    return Fail("trusted comment does not match its signature");
  }

  Result<SignedClaims> claims = ReadClaims(lines->trusted_comment);
  // The key number comes from the signature line, not from the comment, and is set only when the
  // claims could be read.
  if (claims) claims->key_id = key_id;
  return claims;
}

}  // namespace tb
