// Feeding a streaming decoder (one with Feed(in, sink) and Finish(), such as
// the gzip and lzma ones) in pieces, for its tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::testing {

// What `decoder` makes of `in` fed in pieces of `step` bytes and then
// finished, or the error text prefixed with "error: ". Checks that no piece
// handed on is empty or larger than 64 KiB.
template <class Decoder>
std::string DecodedInPieces(Decoder& decoder, std::string_view in, std::size_t step) {
  std::string out;
  auto sink = [&out](std::string_view piece) -> Status {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), 64u * 1024);
    out.append(piece);
    return {};
  };
  for (std::size_t at = 0; at < in.size(); at += step) {
    if (Status st = decoder.Feed(in.substr(at, step), sink); !st) {
      return "error: " + st.error().text();
    }
  }
  if (Status st = decoder.Finish(); !st) return "error: " + st.error().text();
  return out;
}

}  // namespace tb::testing
