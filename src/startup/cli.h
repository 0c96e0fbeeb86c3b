// The command line: -path, -h and -version, in the classic single-dash flag
// syntax.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tb {

// What the command line asks for.
struct CommandLine {
  enum class Action {
    kRun,    // go on; `path` holds the -path value (empty when absent or empty)
    kExit,   // print `message` on standard error and end with `status`
    kPrint,  // print `message` on standard output and end with status 0
  };
  Action action = Action::kRun;
  std::string path;
  std::string message;
  int status = 0;
};

// The texts of the usage and of -version beyond the syntax, in the user's
// language (RenderProgramTexts makes them from the catalogs).
struct ProgramTexts {
  std::string path_help;     // the -path option's help
  std::string version_help;  // the -version option's help
  std::string summary;       // one line: what the program does and where it keeps its files
  std::string version;       // the line -version prints
};

// Parses the arguments after the program name. `program` (argv[0]) names the
// program in the usage text; `texts` is called, once, only when the usage or
// the version is printed. Options take one or two dashes; a value follows "="
// or stands as the next argument. Parsing stops at the first argument that is
// not an option, and after a lone "--". -h, -help (or --h, --help) ask for the
// usage, status 0; -version (or --version) for the version line with a line
// break, on standard output; a value given to either with "=" is ignored. An
// unknown option, -path without a value or a malformed option give an error
// line then the usage, status 2. Pure but for what `texts` does.
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string_view> args,
                             const std::function<ProgramTexts()>& texts);

// The usage text: "Usage of <program>:", each option with its help, then a
// blank line and the summary.
std::string UsageText(std::string_view program, const ProgramTexts& texts);

}  // namespace tb
