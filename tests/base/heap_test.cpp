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

TEST(Heap, AThreadsHeapIsGivenToHugePagesAheadOfItsUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the C library's heap";
#endif
  if (!HugePagesOffered()) GTEST_SKIP() << "this system offers no transparent huge pages";
  ReserveThreadHeaps();
  std::string before;
  std::string after;
  std::thread([&] {
    // Without the call a heap is left to the system's choice.
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(4096));
    before = FlagsOfMapping(reinterpret_cast<std::uintptr_t>(blocks.back()));
    for (void* b : blocks) std::free(b);
  }).join();
  std::thread([&] {
    // What a download run allocates after the call: many blocks of a few
    // KiB, all on the heap, the last of them well past the call's point.
    UseHugePagesForThreadHeap();
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(4096));
    after = FlagsOfMapping(reinterpret_cast<std::uintptr_t>(blocks.back()));
    for (void* b : blocks) std::free(b);
  }).join();
  EXPECT_NE(after.find(" hg"), std::string::npos) << after;
  EXPECT_EQ(before.find(" hg"), std::string::npos) << before;
}

}  // namespace
}  // namespace tb
