#include "install/prehash.h"

#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "base/paths.h"

namespace tb {

namespace {

// How long before the hashing began a file must have been changed last for
// its digest to be kept: longer than a tick of the clock the file system
// stamps changes with. Time stamps with nanoseconds come from the kernel's
// coarse clock (a tick of at most 10 ms); whole seconds mean a file system
// that keeps no more (two seconds, on some).
constexpr std::chrono::milliseconds kSettledFor{50};
constexpr std::chrono::seconds kSettledForWholeSeconds{3};

}  // namespace

std::chrono::nanoseconds Prehash::Since(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

struct Prehash::Tree {
  Tree(TreeCheck c, const std::string& root_path) : check(std::move(c)), root(root_path) {}

  TreeCheck check;
  Root root;
  std::vector<std::string> rels;                     // by entry; empty for entries not hashed
  std::vector<std::optional<PrehashedFile>> hashed;  // by entry
  std::size_t left = 0;                              // jobs not yet ended
  PrehashedFiles files;                              // made once `left` reaches 0
};

Prehash::Prehash(std::vector<TreeCheck> trees) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  began_ = Since(now);

  for (TreeCheck& check : trees) {
    const std::string root_path = CleanPath(check.params.root);
    auto tree = std::make_unique<Tree>(std::move(check), root_path);
    tree->files.root = root_path;
    tree->files.digest = tree->check.params.digest;
    const auto& entries = tree->check.entries;
    tree->rels.resize(entries.size());
    tree->hashed.resize(entries.size());
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!tree->check.params.HashesType(entries[i].type)) continue;
      const std::string joined = JoinPath({root_path, entries[i].file.Path});
      if (!IsWithin(root_path, joined)) continue;
      tree->rels[i] = RelativeTo(root_path, joined);
      jobs.push_back({trees_.size(), i});
    }
    std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& a, const Job& b) {
      return entries[a.entry].file.Size > entries[b.entry].file.Size;
    });
    tree->left = jobs.size();
    jobs_.insert(jobs_.end(), jobs.begin(), jobs.end());
    trees_.push_back(std::move(tree));
  }
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), jobs_.size()));
  for (unsigned t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads_.empty()) {
    // No thread could be started: nothing is hashed ahead.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
}

Prehash::~Prehash() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  done_.notify_all();
  threads_.clear();
}

void Prehash::Work() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || next_ == jobs_.size()) return;
      job = jobs_[next_++];
    }
    Tree& tree = *trees_[job.tree];
    const ManifestEntry& entry = tree.check.entries[job.entry];
    const DigestKind kind = tree.check.params.digest;
    if (std::optional<PrehashedFile> file = HashSettled(tree.root, tree.rels[job.entry], kind)) {
      file->expected = entry.file.Expected(kind);
      tree.hashed[job.entry] = std::move(file);
    }
    std::lock_guard lock(mutex_);
    if (--tree.left == 0) {
      for (std::size_t i = 0; i < tree.hashed.size(); ++i) {
        if (tree.hashed[i]) tree.files.files.emplace(tree.rels[i], std::move(*tree.hashed[i]));
      }
      done_.notify_all();
    }
  }
}

std::optional<PrehashedFile> Prehash::HashSettled(const Root& root, const std::string& rel,
                                                  DigestKind kind) const {
  UniqueFd fd = OpenLook(root, rel);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileIdentity before = IdentityIn(st);
  const auto settled_for = before.ctime.tv_nsec == 0
                               ? std::chrono::nanoseconds(kSettledForWholeSeconds)
                               : std::chrono::nanoseconds(kSettledFor);
  if (Since(before.ctime) + settled_for >= began_) return std::nullopt;
  std::string digest = DescriptorDigest(fd.get(), kind);
  if (digest.empty() || IdentityOf(fd.get()) != before) return std::nullopt;
  return PrehashedFile{.expected = {}, .digest = std::move(digest), .identity = before};
}

const PrehashedFiles* Prehash::For(const std::string& root, DigestKind kind) const {
  const std::string cleaned = CleanPath(root);
  for (const auto& tree : trees_) {
    if (tree->files.root != cleaned || tree->files.digest != kind) continue;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return tree->left == 0 || stopping_; });
    return tree->left == 0 ? &tree->files : nullptr;
  }
  return nullptr;
}

}  // namespace tb
