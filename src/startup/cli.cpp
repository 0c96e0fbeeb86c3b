/*
 * Turns the arguments into a CommandLine in one pass from left to right. Each turn of the loop
 * takes one option, along with its value when that stands as the next argument. A path is stored
 * and the loop goes on, while help, version and mistakes return a new result at once, so a path
 * read before them is dropped. The texts are asked for only on those returning branches.
 */
#include "startup/cli.h"

namespace tb {

namespace {

constexpr std::string_view kPathOption = "path";
constexpr std::string_view kVersionOption = "version";

CommandLine Exit(std::string message, int status) {
  CommandLine result;
  result.action = CommandLine::Action::kExit;
  result.message = std::move(message);
  result.status = status;
  return result;
}

CommandLine Misuse(std::string_view program, const std::function<ProgramTexts()>& texts,
                   std::string error) {
  return Exit(std::move(error) + "\n" + UsageText(program, texts()), 2);
}

}  // namespace

std::string UsageText(std::string_view program, const ProgramTexts& texts) {
  return "Usage of " + std::string(program) + ":\n  -path string\n    \t" + texts.path_help +
         "\n  -" + std::string(kVersionOption) + "\n    \t" + texts.version_help + "\n\n" +
         texts.summary + "\n";
}

CommandLine ParseCommandLine(std::string_view program, std::span<const std::string_view> args,
                             const std::function<ProgramTexts()>& texts) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // "-" alone and anything without a leading dash end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--": the options end here
    }
    std::string_view name = arg.substr(dashes);
    // Refuses "---path", whose name would start with a dash, and "-=x", whose name would be empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Misuse(program, texts, "bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    // Only the first "=" splits: "-path=a=b" gives the value "a=b", and "-path=" gives an empty
    // value that still counts as given.
    const auto equals = name.find('=');
    const bool has_value = equals != std::string_view::npos;
    if (has_value) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != kPathOption) {
      if (name == "h" || name == "help") return Exit(UsageText(program, texts()), 0);
      if (name == kVersionOption) {
        CommandLine printed;
        printed.action = CommandLine::Action::kPrint;
        printed.message = texts().version + "\n";
        return printed;
      }
      return Misuse(program, texts, "flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      // The next argument is the value, whatever it looks like.
      if (i + 1 == args.size()) {
        return Misuse(program, texts, "flag needs an argument: -" + std::string(name));
      }
      // Stepping i keeps the loop from reading the value as an option: "-path -h" sets the path to
      // "-h" and shows no usage.
      value = args[++i];
    }
    // A repeated -path replaces the earlier one.
    result.path = std::string(value);
  }
  return result;
}

}  // namespace tb
