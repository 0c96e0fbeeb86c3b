/*
 * Checks how a launch command is built from a launcher manifest and how such a command then runs
 * as a child process. The building tests compare program, directory and argument vector as plain
 * strings and start nothing. The running tests put a small shell script in place of the Java
 * binary; it records its arguments, directory, environment, signal state and input in the
 * temporary directory, where the test reads them after RunLauncherProcess returns. The test
 * chooses the script's last lines, so one script serves for success, exit codes and deaths by
 * signal.
 */
#include "launch/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Names match by exact case, and text that is not a complete known variable passes through
// unchanged. In "${${osArch}}" the inner variable is replaced while the outer "${" and "}" stay as
// text, which gives "${linux}".
TEST(Launch, SubstitutesTheFourVariablesOnly) {
  const LaunchVariables vars{"linux", "/home/u/.local/share/brackwold", 1, true};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"--os=${osArch}", "--os=linux"},
      {"${rootPath}:${rootPath}", "/home/u/.local/share/brackwold:/home/u/.local/share/brackwold"},
      {"v${bsVersion}-${isPortable}", "v1-true"},
      {"${unknown}", "${unknown}"},
      {"${OSARCH}", "${OSARCH}"},
      {"${osArch", "${osArch"},
      {"${${osArch}}", "${linux}"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SubstituteVariables(c.in, vars), c.want) << c.in;
  EXPECT_EQ(SubstituteVariables("${isPortable}${bsVersion}", {"linux", "/r", -7, false}),
            "false-7");
}

// The variable in the main class lets a caller see that this field is passed on without
// substitution.
LauncherManifest ManifestWith(std::vector<ManifestFile> files,
                              std::optional<std::vector<std::string>> args) {
  LauncherManifest m;
  m.Files = std::move(files);
  m.MainClass = "net.example.Main${osArch}";
  m.Args = std::move(args);
  return m;
}

// Of the four entries, the two of type classpath are joined with ":" in manifest order.
// "./b/../b${osArch}.jar" is shortened to "b${osArch}.jar" but keeps its variable; the arguments
// after the main class do get theirs replaced.
TEST(Launch, CommandLineFromTheManifest) {
  LauncherManifest m =
      ManifestWith({{"classpath", "libs/a.jar", "", "", 0},
                    {"file", "x.txt", "", "", 0},
                    {"directory", "libs", "", "", 0},
                    {"classpath", "./b/../b${osArch}.jar", "", "", 0}},
                   std::vector<std::string>{"--root", "${rootPath}", "--portable=${isPortable}"});
  LaunchCommand cmd = BuildLaunchCommand(m, {"/d", "/d/runtime/main/linux", "linux", 1, false});
  EXPECT_EQ(cmd.program, "/d/runtime/main/linux/bin/java");
  EXPECT_EQ(cmd.dir, "/d");
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/d/runtime/main/linux/bin/java", "-classpath",
                                                "/d/launcher/libs/a.jar:/d/launcher/b${osArch}.jar",
                                                "net.example.Main${osArch}", "--root", "/d",
                                                "--portable=false"}));
}

TEST(Launch, NoArgsAndNoClasspathGiveThreeArguments) {
  for (auto args : {List<std::string>{}, List<std::string>{std::vector<std::string>{}}}) {
    LaunchCommand cmd =
        BuildLaunchCommand(ManifestWith({}, args), {"/d", "/d/runtime/c/linux", "linux", 1, false});
    // The program is argv[0], so three arguments make four entries. An empty class path still
    // takes its own place; without it, Java would read the main class as the class path.
    ASSERT_EQ(cmd.argv.size(), 4u);
    EXPECT_EQ(cmd.argv[1], "-classpath");
    EXPECT_EQ(cmd.argv[2], "");
  }
}

TEST(Launch, RelativeLauncherDirectoryIsMadeAbsolute) {
  char* cwd = ::getcwd(nullptr, 0);
  std::string here = cwd;
  ::free(cwd);
  LaunchCommand cmd = BuildLaunchCommand(
      ManifestWith({{"classpath", "l.jar", "", "", 0}}, std::vector<std::string>{"${rootPath}"}),
      {"rel/dir", "rel/dir/runtime/c/linux", "linux", 1, true});
  EXPECT_EQ(cmd.dir, here + "/rel/dir");
  EXPECT_EQ(cmd.program, here + "/rel/dir/runtime/c/linux/bin/java");
  EXPECT_EQ(cmd.argv[2], here + "/rel/dir/launcher/l.jar");
  EXPECT_EQ(cmd.argv[4], here + "/rel/dir");
}

// A program that records how it was started, then exits as told.
std::string RecordingProgram(const TempDir& dir, const std::string& tail) {
  // The tail runs after the records are written and decides how the script ends. "$@" leaves out
  // argv[0], so record.args begins with the first real argument.
  std::string path = dir / "bin/java";
  WriteFile(path,
            "#!/bin/sh\n"
            "out=" +
                dir.path() +
                "/record\n"
                "printf '%s\\n' \"$@\" > \"$out.args\"\n"
                "pwd -P > \"$out.cwd\"\n"
                "env > \"$out.env\"\n"
                "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$out.sig\"\n"
                "cat > \"$out.stdin\"\n" +
                tail);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Launch, ChildGetsDirectoryEnvironmentNullInputAndCleanSignals) {
  TempDir dir;
  LaunchCommand cmd{RecordingProgram(dir, "exit 0\n"), {}, dir.path()};
  cmd.argv = {cmd.program, "-classpath", "", "Main", "a b", "${x}"};
  // The worker runs with SIGINT and SIGTERM blocked; the child must not be.
  sigset_t block, old;
  // A signal mask is inherited through fork and exec, so the child would start with both signals
  // blocked unless the launch code resets it.
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ::setenv("PWD", "/somewhere/else", 1);
  bool started = false;
  Status ran = RunLauncherProcess(cmd, [&] { started = true; });
  // Restored ahead of the assertions: a failed ASSERT leaves the test at once and would keep both
  // signals blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(started);
  EXPECT_EQ(ReadFile(dir / "record.args"), "-classpath\n\nMain\na b\n${x}\n");
  // pwd -P prints the path with links resolved, so the expected directory is resolved too. PWD is
  // compared with the path as the command gave it.
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(ReadFile(dir / "record.cwd"), std::string(real) + "\n");
  std::string env = ReadFile(dir / "record.env");
  EXPECT_NE(env.find("PWD=" + dir.path() + "\n"), std::string::npos);
  EXPECT_EQ(env.find("/somewhere/else"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "record.sig"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(ReadFile(dir / "record.stdin"), "");
}

TEST(Launch, ExitTexts) {
  TempDir dir;
  struct Case {
    std::string tail;
    std::string want;
  } cases[] = {
      {"exit 3\n", "exit status 3"},
      {"kill -KILL $$\n", "signal: killed"},
      {"kill -TERM $$\n", "signal: terminated"},
  };
  for (const Case& c : cases) {
    LaunchCommand cmd{RecordingProgram(dir, c.tail), {}, dir.path()};
    cmd.argv = {cmd.program};
    Status ran = RunLauncherProcess(cmd, {});
    ASSERT_FALSE(ran) << c.tail;
    EXPECT_EQ(ran.error().text(), c.want);
  }
}

TEST(Launch, StartFailuresNameTheStep) {
  TempDir dir;
  bool started = false;
  LaunchCommand missing{dir / "runtime/c/linux/bin/java", {}, dir.path()};
  missing.argv = {missing.program};
  Status ran = RunLauncherProcess(missing, [&] { started = true; });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "fork/exec " + missing.program + ": no such file or directory");

  WriteFile(dir / "notexec", "#!/bin/sh\n");
  LaunchCommand plain{dir / "notexec", {dir / "notexec"}, dir.path()};
  ran = RunLauncherProcess(plain, [&] { started = true; });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "fork/exec " + plain.program + ": permission denied");

  // The program itself can run here, so the missing directory alone stops the start, and the
  // message names chdir instead of fork/exec.
  LaunchCommand nodir{RecordingProgram(dir, "exit 0\n"), {}, dir / "gone"};
  nodir.argv = {nodir.program};
  ran = RunLauncherProcess(nodir, [&] { started = true; });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "chdir " + dir / "gone" + ": no such file or directory");
  // The three attempts share one flag, so this shows that the callback ran for none of them.
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace tb
