/*
 * Tests reading minisign public keys and verifying signature files against a document.
 * VerifyMinisign takes the document's bytes, the signature file's text and a list of keys, and
 * gives either the claims of the trusted comment with the signer's id or an error. Most cases
 * start from a good fixture, change one line or one encoded byte with WithLine or WithDecodedLine,
 * and compare the exact error text. Lines and Join take a signature file apart and put it together
 * again for them. The last test has the installed minisign program make new signatures, so that
 * agreement does not rest on stored files alone.
 */
#include "manifests/minisign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::ReadFile;

// The fixtures in tests/fixtures/minisign were made once with minisign 0.11:
// two key pairs (`minisign -G -W`, the secret keys thrown away), then
// `minisign -S` (prehashed), `minisign -S -l` (legacy) and `minisign -S -t
// <comment>` over document.json, signed at 1797555859 by key A unless named.
constexpr std::int64_t kSignedAt = 1797555859;
// Key numbers in the form KeyNumberText gives; the "signed by unknown key" error ends with the
// same text.
constexpr const char* kKeyANumber = "4C4B327A57F3534B";
constexpr const char* kKeyBNumber = "B6DA7DA646EDD45A";

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(TEST_FIXTURES_DIR) + "/minisign/" + name);
}

// The key on the second line of a .pub file.
MinisignKey PublicKey(const std::string& pub_file) {
  // The views point into `pub_file`, so they are used only while this call lasts.
  const std::vector<std::string_view> lines = Split(pub_file, '\n');
  EXPECT_GE(lines.size(), 2u) << pub_file;
  // With fewer than two lines an empty text is parsed instead, so a bad fixture is reported as a
  // failure and does not index past the end.
  const Result<MinisignKey> key = ParseMinisignKey(lines.size() >= 2 ? lines[1] : "");
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().text());
  // ASSERT cannot be used in a function that returns a value. After a failed check an empty key is
  // returned and the test runs on.
  return key.value_or(MinisignKey{});
}

const MinisignKey& KeyA() {
  // Read once, on first use; the reference stays valid for the rest of the run.
  static const MinisignKey key = PublicKey(Fixture("key_a.pub"));
  return key;
}
const MinisignKey& KeyB() {
  static const MinisignKey key = PublicKey(Fixture("key_b.pub"));
  return key;
}

// The lines of a .minisig file without their line ends.
std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> lines;
  // Copied into strings so that the lines can be edited and outlive `file`. Splitting at the line
  // feed leaves a carriage return on its line.
  for (const std::string_view line : Split(file, '\n')) lines.emplace_back(line);
  // The piece after the final line feed is dropped, but only that one: a blank line before it
  // still counts as a line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Puts a line end after the last line too, so Join(Lines(file)) gives back a file that ends in a
// line feed.
std::string Join(const std::vector<std::string>& lines, std::string_view line_end = "\n") {
  std::string file;
  for (const std::string& line : lines) file += line + std::string(line_end);
  return file;
}

std::string Base64(const std::string& bytes) {
  // Every 3 bytes started take 4 characters, and EVP_EncodeBlock adds a NUL, hence the 1. For 74
  // bytes that is 4 * 25 + 1 = 101.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off.
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// `file` with its line `index` (0-3) changed by `change`.
template <class Change>
std::string WithLine(const std::string& file, std::size_t index, Change change) {
  std::vector<std::string> lines = Lines(file);
  change(lines.at(index));
  return Join(lines);
}

// `file` with the bytes that its line `index` encodes changed by `change`.
template <class Change>
std::string WithDecodedLine(const std::string& file, std::size_t index, Change change) {
  return WithLine(file, index, [&](std::string& line) {
    std::string bytes = DecodeBase64(line).value();
    change(bytes);
    line = Base64(bytes);
  });
}

TEST(MinisignKnownAnswer, VerifiesBothAlgorithmsAndReadsTheClaims) {
  EXPECT_EQ(KeyNumberText(KeyA().id), kKeyANumber);  // as the .pub file's comment prints it
  EXPECT_EQ(KeyNumberText(KeyB().id), kKeyBNumber);
  const std::string document = Fixture("document.json");
  for (const char* signature : {"prehashed.minisig", "legacy.minisig", "other_pairs.minisig"}) {
    const MinisignKey keys[] = {KeyA()};
    const Result<SignedClaims> claims = VerifyMinisign(document, Fixture(signature), keys);
    ASSERT_TRUE(claims.has_value()) << signature << ": " << claims.error().text();
    EXPECT_EQ(claims->timestamp, kSignedAt) << signature;
    EXPECT_EQ(claims->file, "document.json") << signature;
    EXPECT_EQ(claims->key_id, KeyA().id) << signature;
  }
}

TEST(MinisignKey, ParsesThePubLineAndRefusesOthers) {
  // The copy is needed: the text returned by Fixture is gone after this statement, and the views
  // from Split with it.
  const std::string line = std::string(Split(Fixture("key_a.pub"), '\n').at(1));
  // White space around the key is ignored, as when a line is pasted or comes from a CRLF file. A
  // space inside the key is refused below.
  const Result<MinisignKey> padded = ParseMinisignKey(" \t" + line + "\r\n");
  ASSERT_TRUE(padded.has_value()) << padded.error().text();
  EXPECT_EQ(padded->id, KeyA().id);
  EXPECT_EQ(padded->key, KeyA().key);

  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  const std::string bytes = DecodeBase64(line).value();
  // The 41 and 43 byte cases are valid base64, so only the length check can refuse them. "ED" has
  // the right length and differs from the expected "Ed" in case alone.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "malformed public key: 0 bytes, not 42"},
      {"RWRLU/NXejJLTDPhBoq0cW9zi6tZ2WZkM60B21nvKcS2/+JKxqNHEXG!",
       "malformed public key: not base64"},
      {"RWRLU/NX ejJLTDPhBoq0cW9zi6tZ2WZkM60B21nvKcS2/+JKxqNHEXGD",
       "malformed public key: not base64"},
      {Base64(bytes.substr(0, 41)), "malformed public key: 41 bytes, not 42"},
      {Base64(bytes + "x"), "malformed public key: 43 bytes, not 42"},
      {Base64("ED" + bytes.substr(2)), "malformed public key: not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    const Result<MinisignKey> key = ParseMinisignKey(c.text);
    // "accepted" takes the place of an error text, so a key that is wrongly accepted shows up as a
    // plain mismatch.
    EXPECT_EQ(key ? "accepted" : key.error().text(), c.error) << c.text;
  }
}

// What is accepted besides minisign's own output: other line ends, a missing
// last line end, a long untrusted comment up to the bound, and any key order.
TEST(MinisignVerify, AcceptsEachSpellingAndPicksTheKeyByItsNumber) {
  const std::string document = Fixture("document.json");
  const std::string prehashed = Fixture("prehashed.minisig");
  // Fills the untrusted comment with dots until the file has exactly the allowed size. No
  // signature covers that line, so the file still verifies.
  const std::string at_bound = WithLine(prehashed, 0, [&](std::string& line) {
    line += std::string(kMaxSignatureBytes - prehashed.size(), '.');
  });
  ASSERT_EQ(at_bound.size(), kMaxSignatureBytes);
  const std::string crlf = Join(Lines(prehashed), "\r\n");
  // Key B comes first, so a verifier that just tried the first key would fail for the signatures
  // made by key A.
  const MinisignKey both[] = {KeyB(), KeyA()};
  // Cutting two characters from the CRLF text removes a whole line end; the LF text needs only one
  // cut.
  const struct {
    const char* name;
    std::string signature;
    std::array<std::uint8_t, 8> signer;
  } cases[] = {
      {"CRLF", crlf, KeyA().id},
      {"CRLF, no last line end", crlf.substr(0, crlf.size() - 2), KeyA().id},
      {"LF, no last line end", prehashed.substr(0, prehashed.size() - 1), KeyA().id},
      {"exactly the bound", at_bound, KeyA().id},
      {"legacy", Fixture("legacy.minisig"), KeyA().id},
      {"key B", Fixture("key_b.minisig"), KeyB().id},
  };
  for (const auto& c : cases) {
    const Result<SignedClaims> claims = VerifyMinisign(document, c.signature, both);
    ASSERT_TRUE(claims.has_value()) << c.name << ": " << claims.error().text();
    EXPECT_EQ(claims->key_id, c.signer) << c.name;
    EXPECT_EQ(claims->file, "document.json") << c.name;
  }
}

TEST(MinisignVerify, RefusesEachFault) {
  const std::string document = Fixture("document.json");
  const std::string prehashed = Fixture("prehashed.minisig");
  const std::string legacy = Fixture("legacy.minisig");
  std::string changed_document = document;
  // One flipped bit is enough to make the document differ from what was signed.
  changed_document[10] ^= 0x01;
  // The inner lambda captures by value because `tail` is gone by the time WithLine calls it.
  const auto append = [](std::string tail) { return [=](std::string& s) { s += tail; }; };
  const auto drop_last = [](std::string& s) { s.pop_back(); };
  // One byte over the bound, the counterpart of the accepted file of exactly that size.
  const std::string too_long = WithLine(prehashed, 0, [&](std::string& line) {
    line += std::string(kMaxSignatureBytes + 1 - prehashed.size(), '.');
  });

  const MinisignKey only_a[] = {KeyA()};
  // The signature line decodes to 2 algorithm bytes, 8 id bytes and 64 signature bytes. So b[1]
  // switches between prehashed 'D' and legacy 'd', and b[40] lies in the signature. The last line
  // signs that signature together with the trusted comment, which is why another file's does not
  // fit. Bad timestamps and missing files need fixtures of their own: an edited trusted comment
  // would already fail at its signature. For three lines, rfind starts before the final line feed
  // and finds the one before line four.
  const struct {
    const char* name;
    std::string document;
    std::string signature;
    std::string error;
  } cases[] = {
      {"unknown key", document, Fixture("key_b.minisig"),
       std::string("signed by unknown key ") + kKeyBNumber},
      {"changed document", changed_document, prehashed, "signature does not match the document"},
      {"changed document, legacy", changed_document, legacy,
       "signature does not match the document"},
      {"prehashed signature relabelled legacy", document,
       WithDecodedLine(prehashed, 1, [](std::string& b) { b[1] = 'd'; }),
       "signature does not match the document"},
      {"document signature changed", document,
       WithDecodedLine(prehashed, 1, [](std::string& b) { b[40] ^= 0x01; }),
       "signature does not match the document"},
      {"changed trusted comment", document,
       WithLine(prehashed, 2,
                [](std::string& line) { line.replace(line.find("document"), 8, "runtimes"); }),
       "trusted comment does not match its signature"},
      {"trusted comment with a trailing space", document, WithLine(prehashed, 2, append(" ")),
       "trusted comment does not match its signature"},
      {"changed global signature", document,
       WithDecodedLine(prehashed, 3, [](std::string& b) { b[0] ^= 0x01; }),
       "trusted comment does not match its signature"},
      {"global signature of another file", document,
       WithLine(prehashed, 3, [&](std::string& line) { line = Lines(legacy)[3]; }),
       "trusted comment does not match its signature"},
      {"garbage", document, "<html>Not found</html>\n", "malformed signature: not 4 lines"},
      {"empty file", document, "", "malformed signature: empty file"},
      {"over the bound", document, too_long, "malformed signature: longer than 4096 bytes"},
      {"an extra empty line", document, prehashed + "\n", "malformed signature: not 4 lines"},
      {"three lines", document, prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2)),
       "malformed signature: not 4 lines"},
      {"untrusted comment prefix", document,
       WithLine(prehashed, 0, [](std::string& line) { line.erase(0, 2); }),
       "malformed signature: first line does not start with \"untrusted comment: \""},
      {"trusted comment prefix", document,
       WithLine(prehashed, 2, [](std::string& line) { line[0] = 'T'; }),
       "malformed signature: third line does not start with \"trusted comment: \""},
      {"signature line not base64", document, WithLine(prehashed, 1, append("A")),
       "malformed signature: signature line is not base64"},
      {"global line not base64", document,
       WithLine(prehashed, 3, [](std::string& line) { line[5] = '*'; }),
       "malformed signature: global signature line is not base64"},
      {"short signature line", document, WithDecodedLine(prehashed, 1, drop_last),
       "malformed signature: signature line has 73 bytes, not 74"},
      {"long global signature", document, WithDecodedLine(prehashed, 3, append("x")),
       "malformed signature: global signature line has 65 bytes, not 64"},
      {"unknown algorithm", document,
       WithDecodedLine(prehashed, 1, [](std::string& b) { b[1] = 'X'; }),
       "malformed signature: unknown signature algorithm"},
      {"no timestamp", document, Fixture("no_timestamp.minisig"),
       "trusted comment has no timestamp"},
      {"no file", document, Fixture("no_file.minisig"), "trusted comment has no file"},
      {"timestamp not a number", document, Fixture("timestamp_text.minisig"),
       "trusted comment timestamp is not a number"},
      {"negative timestamp", document, Fixture("timestamp_negative.minisig"),
       "trusted comment timestamp is not a number"},
      {"timestamp twice", document, Fixture("timestamp_twice.minisig"),
       "trusted comment repeats timestamp"},
  };
  for (const auto& c : cases) {
    const Result<SignedClaims> claims = VerifyMinisign(c.document, c.signature, only_a);
    EXPECT_EQ(claims ? "accepted" : claims.error().text(), c.error) << c.name;
  }
  // With no keys at all the error is the same as for an unknown key, and it names the key the
  // signature asks for.
  EXPECT_EQ(VerifyMinisign(document, prehashed, {}).error().text(),
            std::string("signed by unknown key ") + kKeyANumber);
}

// Runs `command` in a shell; fails the test when it does not succeed.
void RunCommand(const std::string& command) {
  // The program's output is discarded. A failed ASSERT leaves only this function; the calling test
  // carries on.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The minisign program (scripts/setup installs it) signs with a fresh key
// pair, both ways, a document holding every byte value; ours verifies it.
TEST(MinisignProgram, ItsSignaturesVerify) {
  // Checked first, so that a missing program is named as the cause.
  ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0)
      << "the minisign program is missing: scripts/setup installs it";
  testing::TempDir dir;
  std::string document;
  // 64 * 256 = 16384 bytes. They include NUL, CR and LF, so a step that treated the document as
  // text would break the match.
  for (int round = 0; round < 64; ++round) {
    for (int byte = 0; byte < 256; ++byte) document.push_back(static_cast<char>(byte));
  }
  testing::WriteFile(dir / "runtimes.json", document);
  // -W makes a key without a password, so no prompt can stall the test.
  RunCommand("minisign -G -W -p " + (dir / "key.pub") + " -s " + (dir / "key.key"));
  RunCommand("minisign -S -s " + (dir / "key.key") + " -m " + (dir / "runtimes.json"));
  // The first signature went to the default name, runtimes.json.minisig. -x sends this one
  // elsewhere so that it does not overwrite it.
  RunCommand("minisign -S -l -s " + (dir / "key.key") + " -m " + (dir / "runtimes.json") + " -x " +
             (dir / "legacy.minisig"));
  // Key A signed neither file; it is there so that the right key has to be found by its id.
  const MinisignKey keys[] = {KeyA(), PublicKey(ReadFile(dir / "key.pub"))};

  for (const char* signature : {"runtimes.json.minisig", "legacy.minisig"}) {
    const Result<SignedClaims> claims = VerifyMinisign(document, ReadFile(dir / signature), keys);
    ASSERT_TRUE(claims.has_value()) << signature << ": " << claims.error().text();
    // The claim holds the bare file name although the program was given a path.
    EXPECT_EQ(claims->file, "runtimes.json");
    EXPECT_EQ(claims->key_id, keys[1].id);
    // The program stamps the current time. Ten minutes either way leaves room for a slow run.
    EXPECT_LE(std::abs(claims->timestamp - std::time(nullptr)), 600) << claims->timestamp;
    // With one bit of the last byte changed the same signature must be refused. The second XOR
    // restores the byte, since the next signature is checked against the same document.
    document.back() ^= 0x01;
    EXPECT_FALSE(VerifyMinisign(document, ReadFile(dir / signature), keys).has_value());
    document.back() ^= 0x01;
  }
}

}  // namespace
}  // namespace tb
