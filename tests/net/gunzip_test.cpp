#include "net/gunzip.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/decoded.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::Gzip;

// The body decoded from `in` fed in pieces of `step` bytes, or the error
// text prefixed with "error: ".
std::string Decoded(const std::string& in, std::size_t step) {
  Gunzip gunzip;
  return testing::DecodedInPieces(gunzip, in, step);
}

TEST(Gunzip, DecodesWhateverThePieces) {
  std::string large;
  for (int i = 0; large.size() < 300 * 1024; ++i) large += std::to_string(i * 7919) + ",";
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"one member", Gzip("hello"), "hello"},
      {"members in a row", Gzip("one,") + Gzip("") + Gzip("two"), "one,two"},
      {"larger than a piece", Gzip(large), large},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      EXPECT_EQ(Decoded(c.in, step), c.want);
    }
  }
}

TEST(Gunzip, DamagedBodiesFail) {
  std::string gz = Gzip("hello world, hello world");
  std::string flipped = gz;
  flipped[flipped.size() - 6] ^= 0x55;  // the checksum in the trailer
  EXPECT_EQ(Decoded(gz.substr(0, gz.size() - 6), 4), "error: gzip: unexpected EOF");
  EXPECT_EQ(Decoded(gz.substr(0, 5), 4), "error: gzip: unexpected EOF");
  EXPECT_EQ(Decoded(Gzip("a") + gz.substr(0, 12), 100), "error: gzip: unexpected EOF");
  EXPECT_EQ(Decoded("not gzip at all", 100), "error: gzip: incorrect header check");
  EXPECT_EQ(Decoded(flipped, 100), "error: gzip: incorrect data check");
  EXPECT_EQ(Decoded(gz + "x", 100).substr(0, 13), "error: gzip: ");
}

TEST(Gunzip, SinkErrorIsPassedOnUnchanged) {
  Gunzip gunzip;
  int calls = 0;
  Status st = gunzip.Feed(Gzip(std::string(200 * 1024, 'b')), [&](std::string_view) -> Status {
    ++calls;
    return Fail("write /dest/file: no space left on device");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write /dest/file: no space left on device");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tb
