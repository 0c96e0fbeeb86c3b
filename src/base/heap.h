// The C library's heap, set up for the download run: thousands of transfers
// alive at once, each with a few KiB of state that is touched once.
#pragma once

#include <cstddef>

namespace tb {

// Makes the heap of every thread started from now on begin with 32 MiB of
// room, address space that holds memory only where it is touched, so that a
// download run's state fits in one stretch that a HugePageHeap can hand to
// huge pages. Call first in main, before any thread exists: a
// thread's heap is made at its first allocation.
void ReserveThreadHeaps();

// While it lives, asks the kernel to back the calling thread's heap with
// huge pages (2 MiB) where it allows them, so that fresh heap memory costs
// one page fault per 2 MiB instead of one per 4 KiB: on a virtual machine a
// fault costs about 10 us, and 2,000 transfers touch some 30 MiB. Best
// effort: nothing changes where the system has no huge pages or the heap
// cannot be found.
//
// Its end withdraws the request for that stretch: otherwise the kernel's
// background collapsing would, while the game runs, fill every partly used
// 2 MiB of it with memory, up to the whole stretch.
class HugePageHeap {
 public:
  HugePageHeap();
  ~HugePageHeap();
  HugePageHeap(const HugePageHeap&) = delete;
  HugePageHeap& operator=(const HugePageHeap&) = delete;

 private:
  void* start_ = nullptr;
  std::size_t size_ = 0;
};

// Gives the free memory of every heap back to the system (a few ms after a
// download run): the process then waits for the launcher for as long as the
// game runs.
void ReleaseFreeHeap();

}  // namespace tb
