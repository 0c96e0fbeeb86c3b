#include "base/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

bool HugePagesOffered() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

// The VmFlags line of the mapping that holds `address`.
std::string FlagsOfMapping(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0;
    unsigned long hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= address && address < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

TEST(Heap, AThreadsHeapUsesHugePagesWhileAskedAndOnlyThen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the C library's heap";
#endif
  if (!HugePagesOffered()) GTEST_SKIP() << "this system offers no transparent huge pages";
  ReserveThreadHeaps();
  std::string unasked;
  std::string asked;
  std::string withdrawn;
  std::thread([&] {
    // Without a HugePageHeap the heap is left to the system's choice.
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(4096));
    unasked = FlagsOfMapping(reinterpret_cast<std::uintptr_t>(blocks.back()));
    for (void* b : blocks) std::free(b);
  }).join();
  std::thread([&] {
    // What a download run allocates meanwhile: many blocks of a few KiB, all
    // on the heap, the last of them well past the point where it began.
    std::vector<void*> blocks;
    std::uintptr_t last = 0;
    {
      HugePageHeap huge_pages;
      for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(4096));
      last = reinterpret_cast<std::uintptr_t>(blocks.back());
      asked = FlagsOfMapping(last);
    }
    withdrawn = FlagsOfMapping(last);
    for (void* b : blocks) std::free(b);
  }).join();
  EXPECT_EQ(unasked.find(" hg"), std::string::npos) << unasked;
  EXPECT_NE(asked.find(" hg"), std::string::npos) << asked;
  EXPECT_EQ(withdrawn.find(" hg"), std::string::npos) << withdrawn;
  EXPECT_NE(withdrawn.find(" nh"), std::string::npos) << withdrawn;
}

}  // namespace
}  // namespace tb
