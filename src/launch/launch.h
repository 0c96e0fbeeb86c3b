// The launcher's command line and the life of its process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manifests/manifests.h"

namespace tb {

// What the launch reads from the earlier stages.
struct LaunchInputs {
  std::string launcher_dir;  // LauncherPath as stored
  std::string runtime_root;  // install root of the main runtime (GetPath)
  std::string os;            // the main runtime manager's OS name: the value of osArch
  std::int64_t bs_version = 0;
  bool is_portable = false;  // -path was given with a non-empty value
};

// The program, its argument list (argument 0 is the program path) and its
// working directory.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> argv;
  std::string dir;

  bool operator==(const LaunchCommand&) const = default;
};

// The four launch variables, applied one after another: osArch, rootPath,
// bsVersion, isPortable.
struct LaunchVariables {
  std::string osArch;
  std::string rootPath;
  std::int64_t bsVersion = 0;
  bool isPortable = false;
};

// Replaces every "${name}" of the four variables in `text`, each variable in
// turn, scanning left to right with non-overlapping matches. Unknown names,
// other letter case and an unclosed "${" stay as they are.
std::string SubstituteVariables(std::string_view text, const LaunchVariables& variables);

// Builds the command: "bin/java" under the runtime root, "-classpath", the
// "classpath" entries of `manifest`, each under the launcher tree's root
// (LauncherRoot), joined with ":", the main class verbatim,
// then each argument after substitution. The launcher directory is made
// absolute first, so that the program, the classpath, rootPath and the
// working directory all point at the installed files whatever the current
// directory was.
LaunchCommand BuildLaunchCommand(const LauncherManifest& manifest, const LaunchInputs& inputs);

// Starts the command with standard input from /dev/null, the inherited output
// streams, the environment with PWD set to the working directory as its last
// entry, an empty signal mask and default signal dispositions; calls
// `on_started` once the program runs, then waits for it. Succeeds when it
// exits with status 0. Fails with "chdir <dir>: <reason>", "fork/exec
// <program>: <reason>", "exit status N" or "signal: <description>" (plus
// " (core dumped)"). The caller flushes its own output first: the child
// writes to the same streams.
Status RunLauncherProcess(const LaunchCommand& command, const std::function<void()>& on_started);

}  // namespace tb
