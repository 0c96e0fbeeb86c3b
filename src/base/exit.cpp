/*
 * Flushes the C++ streams and C stdio first, because _exit flushes neither.
 */
#include "base/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tb {

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tb
