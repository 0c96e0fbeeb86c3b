/*
 * Checks what a list of arguments turns into: a run with a path, a line to print, or an exit with
 * a status and a message. Parse hands ParseCommandLine the function Texts itself, not its result,
 * so the wording is made inside the call, if at all. The help and misuse cases expect kUsage,
 * which spells out the wording of Texts by hand, so the two have to change together.
 */
#include "startup/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace tb {
namespace {

using Action = CommandLine::Action;

// Compared byte for byte: the tab before each help text, the blank line before the summary and the
// final line feed all count.
constexpr std::string_view kUsage =
    "Usage of ./tb:\n"
    "  -path string\n"
    "    \tThe path to store launcher data (i.e. portable-mode)\n"
    "  -version\n"
    "    \tPrint the version\n"
    "\n"
    "Keeps its files in /d.\n";

std::string Usage() { return std::string(kUsage); }

ProgramTexts Texts() {
  // The version carries no line feed here; the -version cases expect one added to it.
  return {.path_help = "The path to store launcher data (i.e. portable-mode)",
          .version_help = "Print the version",
          .summary = "Keeps its files in /d.",
          .version = "Brand (Product version 7)"};
}

CommandLine Parse(std::span<const std::string_view> args) {
  return ParseCommandLine("./tb", args, Texts);
}

TEST(CommandLine, AcceptsEveryFormOfThePathOption) {
  const struct {
    std::vector<std::string_view> args;
    const char* path;
  } cases[] = {
      {{}, ""},
      {{"-path", "/data"}, "/data"},
      {{"--path", "/data"}, "/data"},
      {{"-path=/data"}, "/data"},
      {{"--path=/data"}, "/data"},
      {{"-path=a=b"}, "a=b"},
      {{"-path", "-h"}, "-h"},  // the next argument is the value, whatever it is
      {{"-path", ""}, ""},      // an empty value counts as absent
      {{"-path="}, ""},
      {{"-path", "rel/dir"}, "rel/dir"},
      {{"-path=a", "-path", "b"}, "b"},  // the last one wins
      // Parsing stops at the first argument that is not an option.
      {{"game", "-path", "/x"}, ""},
      {{"-path", "/a", "extra", "-undefined"}, "/a"},
      {{"-", "-path=/x"}, ""},
      {{"--", "-path=/x"}, ""},
      {{"-path=/a", "--", "-nope"}, "/a"},
  };
  for (const auto& c : cases) {
    const auto r = Parse(c.args);
    std::string where;
    for (auto a : c.args) where += std::string(a) + " ";
    EXPECT_EQ(r.action, Action::kRun) << where << r.message;
    EXPECT_EQ(r.path, c.path) << where;
  }
}

TEST(CommandLine, HelpPrintsTheUsageAndSucceeds) {
  for (std::string_view arg : {"-h", "-help", "--h", "--help", "-help=yes"}) {
    // On its own -undefined is misuse with status 2; behind a help flag it is not reached, so the
    // status stays 0.
    const std::vector<std::string_view> args{"-path=/x", arg, "-undefined"};
    const auto r = Parse(args);
    EXPECT_EQ(r.action, Action::kExit) << arg;
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.message, Usage()) << arg;
  }
}

TEST(CommandLine, MisuseNamesTheProblemThenPrintsTheUsage) {
  // An unknown flag is reported with one dash and without its value, so --verbose=1 gives
  // -verbose, while bad syntax quotes the argument as typed, as for ---path. The first fault ends
  // the parsing: in "-path=/a -x -h" the -h comes too late to give help.
  const struct {
    std::vector<std::string_view> args;
    const char* error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-Path", "/x"}, "flag provided but not defined: -Path"},
      {{"-path=/a", "-x", "-h"}, "flag provided but not defined: -x"},
      {{"-path"}, "flag needs an argument: -path"},
      {{"--path"}, "flag needs an argument: -path"},
      {{"---path"}, "bad flag syntax: ---path"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const auto r = Parse(c.args);
    EXPECT_EQ(r.action, Action::kExit) << c.error;
    EXPECT_EQ(r.status, 2) << c.error;
    // The inner parentheses make a std::string first; two plain C strings cannot be added.
    EXPECT_EQ(r.message, c.error + ("\n" + Usage()));
  }
}

TEST(CommandLine, VersionPrintsTheVersionLineOnStandardOutput) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"-version"},
      {"--version"},
      {"-version=false"},  // a value is ignored, as for -help
      {"-path=/x", "-version", "-undefined"},
  };
  for (const auto& args : cases) {
    const auto r = Parse(args);
    EXPECT_EQ(r.action, Action::kPrint) << args[0];
    EXPECT_EQ(r.message, "Brand (Product version 7)\n") << args[0];
  }
  // The first of -h and -version wins.
  const std::vector<std::string_view> help_first{"-h", "-version"};
  EXPECT_EQ(Parse(help_first).message, Usage());
}

TEST(CommandLine, TextsAreMadeOnlyWhenPrinted) {
  int made = 0;
  auto texts = [&made] {
    ++made;
    return Texts();
  };
  const std::vector<std::string_view> run{"-path", "/x", "game"};
  EXPECT_EQ(ParseCommandLine("./tb", run, texts).action, Action::kRun);
  EXPECT_EQ(made, 0);
  const std::vector<std::string_view> misuse{"-x"};
  EXPECT_EQ(ParseCommandLine("./tb", misuse, texts).status, 2);
  // One call serves the whole usage, though it draws on several of the texts.
  EXPECT_EQ(made, 1);
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  // The name is kept whole, directories included, not cut to its last part.
  EXPECT_TRUE(UsageText("/opt/x/tarvolin-bootstrap", Texts())
                  .starts_with("Usage of /opt/x/tarvolin-bootstrap:\n  -path string\n"));
}

}  // namespace
}  // namespace tb
