/*
 * Runs ".lzma" and ".xz" input through LzmaStream and compares the decoded bytes or the error text
 * with what is expected. Decoded gives every call a fresh stream and folds both outcomes into one
 * string, so a test needs a single comparison. Bad input is cut from, altered in or added to the
 * good fixtures, or built with LzmaHeader. The last test calls Feed itself because it needs a sink
 * that fails.
 */
#include "download/lzma_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "download/lzma_fixtures.h"
#include "support/decoded.h"

namespace tb {
namespace {

using testing::LzmaFixture;
using testing::RuntimeFileContent;

// What `in`, fed in pieces of `step` bytes, decodes to, or the error text
// prefixed with "error: ".
std::string Decoded(std::string_view in, std::size_t step,
                    std::uint64_t memory_limit = kLzmaMemoryLimit) {
  LzmaStream stream(memory_limit);
  return testing::DecodedInPieces(stream, in, step);
}

// A ".lzma" header: the usual properties, then the dictionary size and the
// decoded size (unknown), little-endian.
std::string LzmaHeader(std::uint32_t dictionary) {
  std::string header(1, '\x5d');
  // Lowest byte first: 0x00800000 becomes 00 00 80 00. With the byte before and the eight after,
  // the header is 13 bytes, the length the "header only" case keeps.
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(dictionary >> (8 * i)));
  header.append(8, '\xff');
  return header;
}

TEST(LzmaStream, DecodesBothFormatsWhateverThePieces) {
  const std::string want = RuntimeFileContent();
  for (const char* name : {"runtime_file.lzma", "runtime_file.xz"}) {
    const std::string packed = LzmaFixture(name);
    // Pieces of one byte put a boundary at every offset, inside the headers too, so the decoder
    // must keep its state between calls.
    for (std::size_t step : {std::size_t{1}, std::size_t{1000}, packed.size()}) {
      SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(step));
      // Compared inside EXPECT_TRUE so that a mismatch does not print 20000 lines.
      EXPECT_TRUE(Decoded(packed, step) == want);
    }
  }
}

TEST(LzmaStream, DamagedOrOversizedStreamsFail) {
  const std::string lzma = LzmaFixture("runtime_file.lzma");
  const std::string xz = LzmaFixture("runtime_file.xz");
  std::string flipped = xz;
  // XOR with a nonzero value changes the byte whatever it was.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  const struct {
    const char* name;
    std::string in;
    std::string error;
    std::uint64_t memory_limit = kLzmaMemoryLimit;
  } cases[] = {
      {"truncated lzma", lzma.substr(0, lzma.size() - 10), "lzma: unexpected end of the stream"},
      {"truncated xz", xz.substr(0, xz.size() / 2), "lzma: unexpected end of the stream"},
      {"header only", lzma.substr(0, 13), "lzma: unexpected end of the stream"},
      {"empty", "", "lzma: unexpected end of the stream"},
      {"garbage", std::string(100, '\xee'), "lzma: not a compressed stream"},
      {"bit flipped in xz", flipped, "lzma: compressed data is corrupt"},
      {"trailing bytes", xz + "more", "lzma: data after the end of the stream"},
      // A header may claim a dictionary of 4 GiB: the decoder never takes it.
      {"huge dictionary", LzmaHeader(0xffffffffu) + std::string(100, '\0'),
       "lzma: the stream needs more than 128 MiB of memory"},
      {"xz over a small limit", xz, "lzma: the stream needs more than 1 MiB of memory", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decoded(c.in, 4096, c.memory_limit), "error: " + c.error);
  }
}

TEST(LzmaStream, SinkErrorIsReturnedUnchanged) {
  LzmaStream stream;
  Status fed = stream.Feed(LzmaFixture("runtime_file.xz"),
                           [](std::string_view) -> Status { return Fail("disk full"); });
  // Stops here on success, when there would be no error to read below.
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().text(), "disk full");
}

}  // namespace
}  // namespace tb
