// Runs one runtime-style installation check over a tree, for the check
// benchmark.
//
//   check_driver <root> <list> [threads]
//
// Each line of <list> is "<type>\t<sha1>\t<executable 0|1>\t<size>\t<path>",
// the path relative to <root>. [threads] is the number of hashing threads
// (default 0: one per core). Prints the number of files the check would
// download; exits 0 on success, 1 with the check's error text on failure.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "install/install_check.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: check_driver <root> <list> [threads]\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  if (!in) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  std::vector<tb::ManifestEntry> entries;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    tb::ManifestEntry e;
    std::string executable, size;
    if (!std::getline(fields, e.type, '\t') || !std::getline(fields, e.file.Sha1, '\t') ||
        !std::getline(fields, executable, '\t') || !std::getline(fields, size, '\t') ||
        !std::getline(fields, e.file.Path)) {
      std::cerr << "bad line: " << line << "\n";
      return 2;
    }
    e.file.Executable = executable == "1";
    e.file.Size = std::stoll(size);
    entries.push_back(std::move(e));
  }
  tb::CheckParams params{argv[1], false, {"file"}, tb::DigestKind::kSha1, true, 0, {}};
  if (argc == 4) params.hash_threads = static_cast<unsigned>(std::stoul(argv[3]));
  // The lines of removed files are not counted here.
  auto result = tb::RunInstallationCheck(params, entries, {});
  if (!result) {
    std::cerr << result.error().text() << "\n";
    return 1;
  }
  std::cout << result->size() << " to download\n";
  return 0;
}
