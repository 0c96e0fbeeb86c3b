#include "install/install_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/beneath.h"
#include "base/file.h"
#include "base/fs_error.h"
#include "base/paths.h"
#include "base/quote.h"
#include "install/look.h"
#include "install/prune_walk.h"

namespace tb {

namespace {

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

// Descriptors of intact-looking executable files that the digest pass may
// hold for their bits at most; past it, such files are hashed at their turn.
constexpr std::size_t kHeldDescriptors = 64;

// The look that `prehashed` holds for the file `rel` that `entry` lists:
// taken when the entry expects the digest the file was hashed against, and
// what stands at `rel` now is a regular file with the identity it had then.
// It is opened as LookAt opens it, so that bits go to that very file.
// Nothing otherwise.
std::optional<Look> PrehashedLook(const Root& root, const std::string& rel,
                                  const ManifestEntry& entry, const PrehashedFiles& prehashed,
                                  bool keep) {
  auto it = prehashed.files.find(rel);
  if (it == prehashed.files.end() || it->second.expected != entry.file.Expected(prehashed.digest)) {
    return std::nullopt;
  }
  UniqueFd fd = OpenLook(root, rel);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      IdentityIn(st) != it->second.identity) {
    return std::nullopt;
  }
  Look look;
  look.read = true;
  look.digest = it->second.digest;
  if (keep) look.fd = std::move(fd);
  return look;
}

// Looks at the file entries in [0, count) with `look_at` on `threads`
// threads, largest stated size first so one big file does not finish last
// alone. Entries whose descriptor would have to be kept past kHeldDescriptors
// are left alone.
std::vector<Look> PrecomputeLooks(const std::vector<ManifestEntry>& entries,
                                  const std::vector<bool>& is_file, const std::vector<bool>& keep,
                                  std::size_t count,
                                  const std::function<Look(std::size_t)>& look_at,
                                  unsigned threads) {
  std::vector<Look> looks(count);
  std::vector<std::size_t> jobs;
  std::size_t held = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_file[i] || (keep[i] && ++held > kHeldDescriptors)) continue;
    jobs.push_back(i);
  }
  std::stable_sort(jobs.begin(), jobs.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].file.Size > entries[b].file.Size;
  });
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < jobs.size();) {
      const std::size_t i = jobs[k];
      looks[i] = look_at(i);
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
  return looks;
}

}  // namespace

Result<std::vector<Downloadable>> RunInstallationCheck(const CheckParams& params,
                                                       const std::vector<ManifestEntry>& entries,
                                                       const LineSink& removed) {
  const std::string root_path = CleanPath(params.root);
  if (params.create_root) {
    // A root that cannot be made shows up later, as a failing directory entry
    // or as the walk's failure on the missing root.
    (void)MakeDirs(root_path);
  }
  Root root(root_path);

  // Joining is lexical, so the first entry that leads outside the root, or
  // that names what the file system cannot hold, is known before anything is
  // touched. Nothing from it on is looked at. The lengths count as the system
  // does: the whole path, absolute.
  const std::size_t n = entries.size();
  const std::string absolute_root = AbsolutePath(root_path);
  std::vector<std::string> joined;
  std::vector<std::string> rels;
  joined.reserve(n);
  rels.reserve(n);
  std::size_t limit = n;
  std::string refusal;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& path = entries[i].file.Path;
    joined.push_back(JoinPath({root_path, path}));
    std::string_view fault;
    if (!IsWithin(root_path, joined.back())) {
      fault = "leads outside the install root";
    } else {
      fault =
          PathFault(root_path.starts_with('/') ? joined.back() : JoinPath({absolute_root, path}));
    }
    if (!fault.empty()) {
      refusal = "entry path " + QuoteText(path) + " " + std::string(fault);
      limit = i;
      break;
    }
    rels.push_back(RelativeTo(root_path, joined.back()));
  }
  std::vector<bool> is_file(limit);
  std::vector<bool> keep(limit);
  for (std::size_t i = 0; i < limit; ++i) {
    is_file[i] = params.HashesType(entries[i].type);
    keep[i] = is_file[i] && params.handles_executables && entries[i].file.Executable;
  }

  // Files are looked at and hashed ahead, all at once, from the tree as it
  // stands. The pass below still decides entry by entry as the sequential
  // order would: a precomputed look is used only when it read a regular file
  // to its end. Such a file was reached through real directories only (never
  // through a link), and making directories changes nothing on such a path:
  // it only makes what is missing and replaces links. So its digest is the
  // one the sequential order would compute. Any other look is simply taken
  // again at its turn: that is cheap, and keeps the outcome exact without
  // reasoning about what a directory made meanwhile may have put there.
  // A file hashed ahead is taken as it was hashed when it provably is the
  // same file; any other is hashed now.
  const PrehashedFiles* prehashed = params.prehashed != nullptr &&
                                            params.prehashed->root == root_path &&
                                            params.prehashed->digest == params.digest
                                        ? params.prehashed
                                        : nullptr;
  auto look_at = [&](std::size_t i) {
    if (prehashed != nullptr) {
      if (std::optional<Look> look =
              PrehashedLook(root, rels[i], entries[i], *prehashed, keep[i])) {
        return std::move(*look);
      }
    }
    return LookAt(root, rels[i], params.digest, keep[i]);
  };
  unsigned threads = params.hash_threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Look> precomputed;
  if (threads > 1) {
    precomputed = PrecomputeLooks(entries, is_file, keep, limit, look_at, threads);
  }

  const mode_t exec_mode = params.handles_executables ? (0777 & ~ProcessUmask()) : 0;
  PathSet expected;
  expected.reserve(limit);
  std::vector<Downloadable> records;
  for (std::size_t i = 0; i < limit; ++i) {
    const ManifestEntry& entry = entries[i];
    const std::string& path = joined[i];
    const std::string& rel = rels[i];
    expected.insert(path);
    if (entry.type == "directory") {
      if (Status made = root.Make(); !made) return Fail(made.error());
      if (rel.empty()) continue;
      if (Status made = MakeDirsBeneath(root.fd(), rel, path); !made) return Fail(made.error());
      continue;
    }
    if (!is_file[i]) continue;

    Look look =
        i < precomputed.size() && precomputed[i].read ? std::move(precomputed[i]) : look_at(i);
    const bool damaged = look.damaged || look.digest != entry.file.Expected(params.digest);
    const bool executable = params.handles_executables && entry.file.Executable;
    if (damaged) {
      Downloadable& record = records.emplace_back(entry.file);
      record.Path = path;
      record.Executable = executable;
    } else if (executable && look.fd) {
      // The bits go to the very file that was hashed, never to a path that
      // may lead elsewhere by now.
      if (::fchmod(look.fd.get(), exec_mode) != 0) return Fail(FsError("chmod", path, errno));
    }
  }
  if (limit < n) return Fail(refusal);

  if (Status pruned = PruneWalk(root_path, root.fd(), expected, removed, params.before_walk_open);
      !pruned) {
    return Fail(pruned.error());
  }
  return records;
}

}  // namespace tb
