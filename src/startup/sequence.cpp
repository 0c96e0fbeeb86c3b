#include "startup/sequence.h"

namespace tb {

void RunBootstrapSequence(StatusWindow&, const BootstrapSettings&, std::int64_t) {}

}  // namespace tb
