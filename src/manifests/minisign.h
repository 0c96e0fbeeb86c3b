// Detached signatures in minisign's format: its public keys and .minisig
// files, checked over a document's exact bytes. Pure: bytes in, result out,
// no I/O; every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tb {

// One trusted public key: minisign's key number and the Ed25519 key.
struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// Parses the base64 line that `minisign -G` writes to its .pub file ("RW..."),
// surrounding whitespace ignored. Fails with "malformed public key: not
// base64", "malformed public key: <n> bytes, not 42" or "malformed public key:
// not an Ed25519 key".
Result<MinisignKey> ParseMinisignKey(std::string_view text);

// A key number as minisign prints it: 16 upper-case hexadecimal digits, the
// bytes in reverse order (the 8 bytes read as a little-endian number).
std::string KeyNumberText(const std::array<std::uint8_t, 8>& id);

// What a good signature's trusted comment says, and which key made it.
struct SignedClaims {
  std::int64_t timestamp = 0;  // "timestamp": seconds since the epoch
  std::string file;            // "file": the name the signer gave the document
  std::array<std::uint8_t, 8> key_id{};
};

// The longest .minisig file that is read; a longer one is refused unread.
inline constexpr std::size_t kMaxSignatureBytes = 4096;

// Verifies `signature_file` (a .minisig file's bytes) over `document` against
// `keys`, the key being picked by the signature's key number (the first of
// equal numbers). Both of minisign's algorithms are accepted: "ED", over the
// document's BLAKE2b-512 digest (its default), and "Ed", over the document
// itself (its legacy form); the key's own algorithm is always "Ed" and is not
// compared with the signature's. Lines may end in LF or CRLF, the last one may
// have no end. Fails with one short lower-case text (the caller prefixes
// `verify "<url>": `):
//   "malformed signature: <why>"  the file is too long, has other than four
//                                  lines, wrong prefixes, bad base64, wrong
//                                  lengths or an unknown algorithm;
//   "signed by unknown key <KeyNumberText>";
//   "signature does not match the document";
//   "trusted comment does not match its signature" (the global signature);
//   "trusted comment has no timestamp", "trusted comment has no file",
//   "trusted comment timestamp is not a number", or
//   "trusted comment repeats <name>" (a repeated timestamp or file is refused
//   rather than one of them chosen). Other trusted comment pairs are ignored.
// The trusted comment is read only once both signatures are good.
Result<SignedClaims> VerifyMinisign(std::string_view document, std::string_view signature_file,
                                    std::span<const MinisignKey> keys);

// What a build trusts: its keys (empty: documents are not signed, nothing is
// asked for) and the oldest signature it accepts (none: no age limit).
struct SignaturePolicy {
  std::vector<MinisignKey> keys;
  std::optional<std::int64_t> max_age_days;
};

}  // namespace tb
