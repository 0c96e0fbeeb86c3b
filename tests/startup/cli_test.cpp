#include "startup/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace tb {
namespace {

using Action = CommandLine::Action;

constexpr std::string_view kUsage =
    "Usage of ./tb:\n"
    "  -path string\n"
    "    \tThe path to store launcher data (i.e. portable-mode)\n";

std::string Usage() { return std::string(kUsage); }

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
    const auto r = ParseCommandLine("./tb", c.args);
    std::string where;
    for (auto a : c.args) where += std::string(a) + " ";
    EXPECT_EQ(r.action, Action::kRun) << where << r.message;
    EXPECT_EQ(r.path, c.path) << where;
  }
}

TEST(CommandLine, HelpPrintsTheUsageAndSucceeds) {
  for (std::string_view arg : {"-h", "-help", "--h", "--help", "-help=yes"}) {
    const std::vector<std::string_view> args{"-path=/x", arg, "-undefined"};
    const auto r = ParseCommandLine("./tb", args);
    EXPECT_EQ(r.action, Action::kExit) << arg;
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.message, Usage()) << arg;
  }
}

TEST(CommandLine, MisuseNamesTheProblemThenPrintsTheUsage) {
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
    const auto r = ParseCommandLine("./tb", c.args);
    EXPECT_EQ(r.action, Action::kExit) << c.error;
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.message, c.error + ("\n" + Usage()));
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  EXPECT_TRUE(UsageText("/opt/x/tarvolin-bootstrap")
                  .starts_with("Usage of /opt/x/tarvolin-bootstrap:\n  -path string\n"));
}

}  // namespace
}  // namespace tb
