// How many transfers a run keeps live, by the descriptors free and the
// libcurl in use.
#include "net/poller.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace tb {
namespace {

TEST(LiveTransferBound, StreamsOfTheGroupsWithinTheDescriptors) {
  constexpr unsigned int k788 = 0x075801;
  constexpr unsigned int k8141 = 0x080e01;
  struct Case {
    std::size_t free_descriptors;
    unsigned int curl_version;
    std::size_t bound;
  };
  const Case cases[] = {
      // Twenty groups of a hundred with a libcurl that shares its buffer.
      {100000, kCurlWithSharedReceiveBuffer, 2000},
      {100000, k8141, 2000},
      // Ten groups of ten with one that gives each transfer its own.
      {100000, kCurlWithSharedReceiveBuffer - 1, 100},
      {100000, k788, 100},
      // Two descriptors a transfer, 32 left to the rest of the process.
      {1032, k8141, 500},
      {132, k788, 50},
      // At least one, however few are free.
      {33, k8141, 1},
      {0, k788, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LiveTransferBound(c.free_descriptors, c.curl_version), c.bound)
        << c.free_descriptors << " free, libcurl 0x" << std::hex << c.curl_version;
  }
}

}  // namespace
}  // namespace tb
