#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tb {

namespace {

constexpr std::size_t kThreadHeapRoom = std::size_t{32} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The mapping that holds `address`, from the process's map.
bool FindMapping(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& end) {
  std::unique_ptr<std::FILE, FileCloser> maps(std::fopen("/proc/self/maps", "re"));
  if (!maps) return false;
  char line[512];
  while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
    unsigned long lo = 0;
    unsigned long hi = 0;
    if (std::sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo <= address && address < hi) {
      start = lo;
      end = hi;
      return true;
    }
  }
  return false;
}

}  // namespace

void ReserveThreadHeaps() {
  // glibc gives a new thread heap the top padding as its first room (the
  // main heap grows by it through brk); the default pads by 128 KiB, so a
  // thread heap would otherwise grow a page or two at a time.
  mallopt(M_TOP_PAD, static_cast<int>(kThreadHeapRoom));
}

HugePageHeap::HugePageHeap() {
  void* probe = std::malloc(64);
  if (probe == nullptr) return;
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  if (!FindMapping(at, start, end)) return;
  // Only whole huge pages from the heap's free end on; at most the room one
  // heap gets (a sanitizer's allocator maps far more than a heap).
  const std::uintptr_t from = (std::max(start, at) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = std::min(end, from + 2 * kThreadHeapRoom) & ~(kHugePage - 1);
  if (to <= from) return;
  if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) != 0) return;
  start_ = reinterpret_cast<void*>(from);
  size_ = to - from;
}

HugePageHeap::~HugePageHeap() {
  // The huge pages already made stay until the heap gives their memory back.
  if (size_ > 0) ::madvise(start_, size_, MADV_NOHUGEPAGE);
}

void ReleaseFreeHeap() { malloc_trim(0); }

}  // namespace tb
