// Hashing ahead of the checks: while the fresh manifests are still on their
// way, the files that the cached manifests list are hashed on background
// threads. A check then takes such a digest instead of reading the file
// again, where its entry expects the same digest and the file is provably
// the one that was hashed (see RunInstallationCheck). Only reads: nothing is
// made, changed or removed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "install/look.h"
#include "install/tree_check.h"

namespace tb {

// The background hashing of the files of several trees.
class Prehash {
 public:
  // Starts hashing the regular files that `trees` list (the entries of their
  // check types, within their roots; reached as the check reaches them,
  // never through a link) on one thread per core, tree by tree, largest
  // stated size first, and returns at once. A file is kept only when its
  // status was the same before and after it was read, and it was last
  // changed well before the hashing began (a change in the same tick of the
  // file system's clock could otherwise leave the status as it was); a file
  // changed lately is not read at all.
  explicit Prehash(std::vector<TreeCheck> trees);
  // Stops taking files and waits for the threads.
  ~Prehash();
  Prehash(const Prehash&) = delete;
  Prehash& operator=(const Prehash&) = delete;

  // The files hashed for the tree whose root is `root` (compared cleaned)
  // and whose check hashes by `kind`, once all of that tree's files were
  // looked at; nullptr when no such tree was given. Waits for them.
  // Thread-safe.
  const PrehashedFiles* For(const std::string& root, DigestKind kind) const;

 private:
  struct Tree;
  struct Job {
    std::size_t tree;
    std::size_t entry;
  };

  // Takes jobs until none is left or the hashing stops; runs on each thread.
  void Work();
  // Hashes the regular file at `rel` when it was last changed well before
  // the hashing began and stays unchanged while it is read; nothing
  // otherwise (then it is not read at all when it changed lately). The
  // expectation is left for the caller.
  std::optional<PrehashedFile> HashSettled(const Root& root, const std::string& rel,
                                           DigestKind kind) const;
  // A time stamp as a span since the epoch.
  static std::chrono::nanoseconds Since(const timespec& t);

  std::chrono::nanoseconds began_{0};  // when the hashing began

  std::vector<std::unique_ptr<Tree>> trees_;
  std::vector<Job> jobs_;
  std::size_t next_ = 0;  // the next job to take
  bool stopping_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::vector<std::jthread> threads_;
};

}  // namespace tb
