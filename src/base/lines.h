// Diagnostic lines of the lower layers. They never print: they hand each
// line to a sink that the caller passes down, and the caller decides where
// it goes (the program prints it on standard output; tests collect it).
#pragma once

#include <functional>
#include <string_view>

namespace tb {

// Receives one line, without its line feed. Called on the thread of the
// operation that was given it, in the order the lines occur.
using LineSink = std::function<void(std::string_view line)>;

}  // namespace tb
