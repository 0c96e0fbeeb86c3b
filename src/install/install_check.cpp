#include "install/install_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/fs_error.h"
#include "base/paths.h"

namespace tb {

namespace {

using PathSet = std::unordered_set<std::string_view>;

// The process umask. Read from /proc/self/status, which reports it without
// changing it; the classic umask(0)-then-restore probe would, for an instant,
// let files that another thread creates get the wrong mode. The probe remains
// as a fallback for kernels without the "Umask:" line (before 4.7).
mode_t ProcessUmask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned int mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask) & 0777;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Lists the names in `dir` (without "." and ".."), sorted in ascending byte order.
Result<std::vector<std::string>> ListSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(FsError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(FsError("readdir", dir, err));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string's ordering compares bytes as unsigned char: byte order.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes every non-directory under `root` whose path is not in `expected`.
// Depth first, a directory before its contents, names in byte order; an
// explicit stack keeps deep trees off the call stack.
Status PruneWalk(const std::string& root, const PathSet& expected, const LineSink& removed) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(FsError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      auto names = ListSorted(path);
      if (!names) return Fail(names.error());
      // Pushed in reverse so the smallest name is visited first.
      for (auto it = names->rbegin(); it != names->rend(); ++it) {
        pending.push_back(JoinPath({path, *it}));
      }
      continue;
    }
    if (expected.contains(path)) continue;
    if (removed) removed("File / dir " + path + " should not exist. Removing it.");
    // unlink removes a link itself, never its target. An entry that vanished
    // meanwhile is as good as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(FsError("remove", path, errno));
    }
  }
  return {};
}

// Digests of the file entries in [0, count), computed on `threads` threads,
// largest stated size first so one big file does not finish last alone. An
// entry that was not hashed, or whose file could not be read, keeps the empty
// text.
std::vector<std::string> PrecomputeDigests(const std::vector<ManifestEntry>& entries,
                                           const std::vector<std::string>& joined,
                                           const std::vector<bool>& is_file, std::size_t count,
                                           DigestKind kind, unsigned threads) {
  std::vector<std::string> digests(count);
  std::vector<std::size_t> jobs;
  for (std::size_t i = 0; i < count; ++i) {
    if (is_file[i]) jobs.push_back(i);
  }
  std::stable_sort(jobs.begin(), jobs.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].file.Size > entries[b].file.Size;
  });
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < jobs.size();) {
      digests[jobs[k]] = FileDigest(joined[jobs[k]], kind);
    }
  };
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size()));
  {
    std::vector<std::jthread> helpers;
    // The calling thread works too; a helper that cannot be started only
    // leaves more work to the others.
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  return digests;
}

}  // namespace

Result<std::vector<Downloadable>> RunInstallationCheck(const CheckParams& params,
                                                       const std::vector<ManifestEntry>& entries,
                                                       const LineSink& removed) {
  const std::string root = CleanPath(params.root);
  if (params.create_root) {
    // A root that cannot be made shows up later, as a failing directory entry
    // or as the walk's failure on the missing root.
    (void)MakeDirs(root);
  }

  // Joining is lexical, so the first entry that leads outside the root is known
  // before anything is touched. Nothing from it on is looked at.
  const std::size_t n = entries.size();
  std::vector<std::string> joined;
  joined.reserve(n);
  std::size_t limit = n;
  for (std::size_t i = 0; i < n; ++i) {
    joined.push_back(JoinPath({root, entries[i].file.Path}));
    if (!IsWithin(root, joined.back())) {
      limit = i;
      break;
    }
  }
  std::vector<bool> is_file(limit);
  for (std::size_t i = 0; i < limit; ++i) {
    const std::string& type = entries[i].type;
    is_file[i] = type != "directory" &&
                 std::ranges::find(params.file_types, type) != params.file_types.end();
  }

  // Digests are computed ahead, all at once, from the tree as it stands. The
  // pass below still decides entry by entry as the sequential order would: it
  // takes each file's status at its turn, and a precomputed digest is used
  // only when it succeeded. A file that could be read existed before this
  // check created any directory, and creating directories never changes what
  // an existing path leads to, so its digest is the one the sequential order
  // would compute. A failed digest is simply computed again at its turn: that
  // is cheap, and keeps the outcome exact without reasoning about what a
  // directory created meanwhile may have put at that path.
  unsigned threads = params.hash_threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> precomputed;
  if (threads > 1) {
    precomputed = PrecomputeDigests(entries, joined, is_file, limit, params.digest, threads);
  }

  const mode_t exec_mode = params.handles_executables ? (0777 & ~ProcessUmask()) : 0;
  PathSet expected;
  expected.reserve(limit);
  std::vector<Downloadable> records;
  for (std::size_t i = 0; i < limit; ++i) {
    const ManifestEntry& entry = entries[i];
    const std::string& path = joined[i];
    expected.insert(path);
    if (entry.type == "directory") {
      if (auto made = MakeDirs(path); !made) return Fail(made.error());
      continue;
    }
    if (!is_file[i]) continue;

    struct stat st;
    bool damaged = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (!damaged) {
      std::string digest = i < precomputed.size() && !precomputed[i].empty()
                               ? std::move(precomputed[i])
                               : FileDigest(path, params.digest);
      damaged = digest != entry.file.Expected(params.digest);
    }
    const bool executable = params.handles_executables && entry.file.Executable;
    if (damaged) {
      Downloadable& record = records.emplace_back(entry.file);
      record.Path = path;
      record.Executable = executable;
    } else if (executable) {
      // chmod follows links, so a listed link gets its target's bits set.
      if (::chmod(path.c_str(), exec_mode) != 0) return Fail(FsError("chmod", path, errno));
    }
  }
  if (limit < n) {
    return Fail("entry path \"" + entries[limit].file.Path + "\" leads outside the install root");
  }

  if (auto pruned = PruneWalk(root, expected, removed); !pruned) return Fail(pruned.error());
  return records;
}

}  // namespace tb
