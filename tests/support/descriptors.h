// What a program started by this process would inherit from it.
#pragma once

#include <vector>

namespace tb::testing {

// Every descriptor this process has open beyond 0, 1 and 2 that would
// survive an exec (no FD_CLOEXEC), in ascending order. Fails the test when
// /proc/self/fd cannot be listed.
std::vector<int> InheritedDescriptors();

}  // namespace tb::testing
