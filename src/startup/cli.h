// The command line: one option, -path, in the classic single-dash flag syntax.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tb {

// What the command line asks for.
struct CommandLine {
  enum class Action {
    kRun,   // go on; `path` holds the -path value (empty when absent or empty)
    kExit,  // print `message` on standard error and end with `status`
  };
  Action action = Action::kRun;
  std::string path;
  std::string message;
  int status = 0;
};

// Parses the arguments after the program name. `program` (argv[0]) names the
// program in the usage text. Options take one or two dashes; a value follows
// "=" or stands as the next argument. Parsing stops at the first argument that
// is not an option, and after a lone "--". -h, -help (or --h, --help) ask for
// the usage, status 0; an unknown option, -path without a value or a
// malformed option give an error line then the usage, status 2. Pure.
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string_view> args);

// The usage text: "Usage of <program>:" and the option with its help.
std::string UsageText(std::string_view program);

}  // namespace tb
