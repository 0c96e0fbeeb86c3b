// Parses each input, split at NUL bytes into arguments, as the command line
// and checks what the program's start relies on:
// - every result is "run" with a path the user gave, "exit" with the usage
//   (status 0) or with one error line followed by the usage (status 2), or
//   "print" with the version line;
// - the path to run with is the value of a -path option as written: the
//   argument after "-path"/"--path", or the text after "-path="/"--path=".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "startup/cli.h"

namespace {

constexpr std::string_view kProgram = "/opt/game/bootstrap";

tb::ProgramTexts Texts() {
  return {.path_help = "path help",
          .version_help = "version help",
          .summary = "summary",
          .version = "Brand (Product version 1)"};
}

[[noreturn]] void Broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool IsPathOption(std::string_view arg) { return arg == "-path" || arg == "--path"; }

// True when `path` is the value of some -path option among `args`.
bool IsGivenPath(const std::vector<std::string_view>& args, std::string_view path) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && IsPathOption(args[i - 1]) && args[i] == path) return true;
    const auto equals = args[i].find('=');
    if (equals != std::string_view::npos && IsPathOption(args[i].substr(0, equals)) &&
        args[i].substr(equals + 1) == path) {
      return true;
    }
  }
  return false;
}

void CheckMisuse(std::string_view message, const std::string& usage) {
  if (!message.ends_with("\n" + usage)) Broken("misuse without the usage", message);
  const std::string_view error = message.substr(0, message.size() - usage.size() - 1);
  for (std::string_view prefix :
       {"flag provided but not defined: -", "flag needs an argument: -", "bad flag syntax: "}) {
    if (error.starts_with(prefix)) {
      if (error.size() == prefix.size()) Broken("error names nothing", message);
      return;
    }
  }
  Broken("unknown error form", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  if (!bytes.empty()) {
    for (;;) {
      const auto at = bytes.find('\0');
      args.push_back(bytes.substr(0, at));
      if (at == std::string_view::npos) break;
      bytes.remove_prefix(at + 1);
    }
  }

  const tb::CommandLine result = tb::ParseCommandLine(kProgram, args, Texts);
  const std::string usage = tb::UsageText(kProgram, Texts());
  switch (result.action) {
    case tb::CommandLine::Action::kRun:
      if (result.status != 0 || !result.message.empty())
        Broken("run with a message", result.message);
      if (!result.path.empty() && !IsGivenPath(args, result.path)) {
        Broken("path not given as a -path value", result.path);
      }
      break;
    case tb::CommandLine::Action::kExit:
      if (result.status == 0) {
        if (result.message != usage) Broken("help is not the usage", result.message);
      } else if (result.status == 2) {
        CheckMisuse(result.message, usage);
      } else {
        Broken("unexpected exit status", std::to_string(result.status));
      }
      break;
    case tb::CommandLine::Action::kPrint:
      if (result.status != 0 || result.message != Texts().version + "\n")
        Broken("print is not the version line", result.message);
      break;
    default:
      Broken("unknown action", std::to_string(static_cast<int>(result.action)));
  }
  return 0;
}
