#include "launch/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/launcher_layout.h"
#include "base/paths.h"
#include "base/text.h"

extern char** environ;

namespace tb {
namespace {

// Replaces every occurrence of `placeholder` by `value`, left to right,
// without scanning the inserted text again.
std::string ReplaceAll(std::string_view text, std::string_view placeholder,
                       std::string_view value) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(placeholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(value);
    pos = hit + placeholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The description of a signal as the system words it, in lower case
// ("killed", "terminated", "segmentation fault").
std::string SignalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string text = descr;
  if (!text.empty()) text[0] = ToLowerAscii(text[0]);
  return text;
}

// What the child reports through the close-on-exec pipe when a step fails.
struct ChildFailure {
  char step;  // 'c': chdir, 'e': exec, 'n': /dev/null, 's': signals
  int err;
};

}  // namespace

std::string SubstituteVariables(std::string_view text, const LaunchVariables& v) {
  std::string out = ReplaceAll(text, "${osArch}", v.osArch);
  out = ReplaceAll(out, "${rootPath}", v.rootPath);
  out = ReplaceAll(out, "${bsVersion}", std::to_string(v.bsVersion));
  return ReplaceAll(out, "${isPortable}", v.isPortable ? "true" : "false");
}

LaunchCommand BuildLaunchCommand(const LauncherManifest& manifest, const LaunchInputs& in) {
  const std::string dir = AbsolutePath(in.launcher_dir);
  // The runtime root was formed from the stored launcher directory; rebase it
  // on the absolute form.
  const std::string runtime_root = AbsolutePath(in.runtime_root);

  const std::string launcher_root = LauncherRoot(dir);
  std::string classpath;
  if (manifest.Files) {
    bool first = true;
    for (const ManifestFile& f : *manifest.Files) {
      if (f.Type != "classpath") continue;
      if (!first) classpath.push_back(':');
      classpath.append(JoinPath({launcher_root, f.Path}));
      first = false;
    }
  }

  LaunchCommand cmd;
  cmd.program = JoinPath({runtime_root, "bin/java"});
  cmd.dir = dir;
  cmd.argv = {cmd.program, "-classpath", classpath, manifest.MainClass};
  const LaunchVariables vars{in.os, dir, in.bs_version, in.is_portable};
  if (manifest.Args) {
    for (const std::string& arg : *manifest.Args)
      cmd.argv.push_back(SubstituteVariables(arg, vars));
  }
  return cmd;
}

Status RunLauncherProcess(const LaunchCommand& command, const std::function<void()>& on_started) {
  struct stat st;
  if (::stat(command.dir.c_str(), &st) != 0) return Fail(FsError("chdir", command.dir, errno));

  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string pwd = "PWD=" + command.dir;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "PWD=", 4) != 0) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(pwd.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(FsError("fork/exec", command.program, errno));
  // The parent's copies close on every path. The child closes by hand: it
  // ends in execve or _exit, so no destructor ever runs there.
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return Fail(FsError("fork/exec", command.program, errno));
  if (pid == 0) {
    ::close(report[0]);
    auto fail = [&](char step) {
      ChildFailure f{step, errno};
      [[maybe_unused]] ssize_t n = ::write(report[1], &f, sizeof f);
      ::_exit(127);
    };
    // The worker thread blocks SIGINT and SIGTERM; the launcher must not
    // inherit that, nor any ignored signal.
    sigset_t none;
    ::sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail('s');
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for reserved signals
    }
    if (::chdir(command.dir.c_str()) != 0) fail('c');
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) fail('n');
    if (null_fd != STDIN_FILENO) {
      if (::dup2(null_fd, STDIN_FILENO) < 0) fail('n');
      ::close(null_fd);
    }
    // Nothing but standard input, output and error reaches the launcher: our
    // own descriptors are close-on-exec already, but libraries of the window
    // open files without the flag on other threads, and one may be open at
    // this very moment. Best effort: a kernel older than 5.11 lacks the flag.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(command.program.c_str(), argv.data(), envp.data());
    fail('e');
  }

  // Without the parent's write end, the read ends when exec closes the child's.
  report_write.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  report_read.reset();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (failure.step) {
      case 'c':
        return Fail(FsError("chdir", command.dir, failure.err));
      case 'n':
        return Fail(FsError("open", "/dev/null", failure.err));
      default:
        return Fail(FsError("fork/exec", command.program, failure.err));
    }
  }

  if (on_started) on_started();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return Fail("wait: " + ErrnoText(errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Fail(std::move(text));
  }
  return Fail("exit status unknown");
}

}  // namespace tb
