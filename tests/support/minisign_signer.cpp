/*
 * Runs the minisign program as a child process, so that tests check signatures made by the real
 * tool. The constructor leaves the key pair in dir_ and keeps the public key line; both Sign
 * overloads end in SignWith, which uses the secret key in dir_ for each signature.
 */
#include "support/minisign_signer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace tb::testing {
namespace {

// Runs `argv` (found on PATH) with its output thrown away; true when it
// ended with status 0.
bool Run(std::vector<std::string> argv) {
  // The pointers lead into argv's own strings, which live until Run returns; posix_spawnp needs a
  // null pointer as the end mark.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

MinisignSigner::MinisignSigner() {
  const bool made = Run({"minisign", "-G", "-W", "-p", dir_ / "key.pub", "-s", dir_ / "key.key"});
  EXPECT_TRUE(made) << "minisign -G failed: scripts/setup installs the minisign program";
  // The .pub file: an untrusted comment line, then the key.
  const std::string pub = ReadFile(dir_ / "key.pub");
  const std::size_t line = pub.find('\n');
  // Takes the second line without its newline: for "c\nRW1\n", line is 1 and the key is the 5 - 1
  // - 1 = 3 bytes from offset 2.
  public_key_ =
      line == std::string::npos ? "" : pub.substr(line + 1, pub.find('\n', line + 1) - line - 1);
}

std::string MinisignSigner::Sign(std::string_view document, const std::string& name) const {
  return SignWith(document, name, nullptr);
}

std::string MinisignSigner::Sign(std::string_view document, const std::string& name,
                                 std::int64_t timestamp) const {
  const std::string comment = "timestamp:" + std::to_string(timestamp) + "\tfile:" + name;
  return SignWith(document, name, &comment);
}

std::string MinisignSigner::SignWith(std::string_view document, const std::string& name,
                                     const std::string* comment) const {
  // Each document in a folder of its own, under the name it is signed as.
  TempDir where;
  const std::string file = where / name;
  WriteFile(file, std::string(document));
  std::vector<std::string> argv{"minisign", "-S", "-s", dir_ / "key.key", "-m", file};
  // Without -t minisign writes its own default comment.
  if (comment != nullptr) {
    argv.push_back("-t");
    argv.push_back(*comment);
  }
  EXPECT_TRUE(Run(argv)) << "minisign -S failed";
  // minisign puts the signature beside the document, so it is read before `where` removes the
  // folder.
  return ReadFile(file + ".minisig");
}

}  // namespace tb::testing
