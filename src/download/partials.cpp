/*
 * Keeps the bytes of large unfinished downloads under predictable names in one directory, so that
 * a later run can continue them. PartialName gives the name, KeptBytes tells how much of it can be
 * continued, Open hands out the descriptor and HashPrefix brings a hasher up to the kept bytes.
 * Once the file is whole, Holds confirms the name and MoveInto puts the file at its destination.
 * These calls share ours_, which ties a name to the device and inode first accepted under it, so a
 * file swapped in later is refused. Clean removes what the caller does not list.
 */
#include "download/partials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/fs_error.h"
#include "base/launcher_layout.h"
#include "base/paths.h"

namespace tb {
namespace {

// Hex digits of the Path's hash in a partial's name: 64 bits, so that two
// destinations of one digest do not meet.
constexpr std::size_t kPathHashDigits = 16;
constexpr std::size_t kCopyBytes = 256 << 10;

// Upper-case digits fail too, and so does any separator, which keeps a slash out of the names
// PartialName builds.
bool IsLowerHex(const std::string& text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An age of exactly 168 hours is not yet too old. A modification time in the future gives a
// negative age and so counts as young.
bool TooOld(const struct stat& st) {
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - modified > kMaxPartialAge;
}

// Copies what remains to be read of `from` to `to`; errors name `shown`.
Status CopyRest(int from, int to, const std::string& shown) {
  std::vector<char> buffer(kCopyBytes);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    // An interrupted read has taken nothing from the file, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FsError("read", shown, errno));
    if (n == 0) return {};
    if (Status written =
            WriteAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)), shown);
        !written) {
      return written;
    }
  }
}

}  // namespace

PartialDir::PartialDir(const std::string& path, bool make) : path_(path) {
  // With an empty path fd_ stays empty, Usable is false and no directory is touched.
  if (!path.empty()) fd_ = OpenOwnDir(path, kPartialDirDepth, make);
}

std::optional<std::uint64_t> PartialDir::KeptBytes(const std::string& name, std::int64_t size) {
  struct stat st {};
  // Any failure to look, not only a missing file, counts as nothing kept.
  if (!fd_ || ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::uint64_t{0};
  }
  // The comparison is strict: for a size of 5000000, a partial of 4999999 bytes is continued,
  // while one of 5000000 is removed and the file starts again from 0.
  if (IsOursToWrite(st) && st.st_size < size && !TooOld(st)) {
    // Recorded now, so that a later Open fails if another file has taken the name since this size
    // was read.
    ours_[name] = {st.st_dev, st.st_ino};
    return static_cast<std::uint64_t>(st.st_size);
  }
  Remove(name);
  // What could not be removed is left alone, and so is the name.
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
  return std::uint64_t{0};
}

Result<UniqueFd> PartialDir::OpenOurs(const std::string& name, OwnAccess access, OwnMode mode) {
  const std::string shown = JoinPath({path_, name});
  Result<OwnFile> file = OpenOwnFileAt(fd_.get(), name, access, shown, mode);
  if (!file) return Fail(file.error());
  if (file->found != OwnFound::kFile) {
    return Fail("open " + shown + ": it is " + (file->what.empty() ? "gone" : file->what));
  }
  const FileId id{file->st.st_dev, file->st.st_ino};
  // try_emplace leaves an existing record as it is, so one call covers both cases: the first open
  // records the file, and later ones are compared with that record.
  const auto [recorded, added] = ours_.try_emplace(name, id);
  if (!added && recorded->second != id) return Fail("open " + shown + ": it was replaced");
  return std::move(file->fd);
}

Result<UniqueFd> PartialDir::Open(const std::string& name, bool executable) {
  return OpenOurs(name, OwnAccess::kReadWrite, executable ? OwnMode::kExecutable : OwnMode::kPlain);
}

// Looks at the name without opening it or following a link. A name never recorded, or one whose
// record was dropped by Remove or MoveInto, is not held.
bool PartialDir::Holds(const std::string& name) const {
  const auto recorded = ours_.find(name);
  struct stat st {};
  return fd_ && recorded != ours_.end() &&
         ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         recorded->second == FileId{st.st_dev, st.st_ino};
}

Status PartialDir::MoveInto(const std::string& name, int dest_dir, const std::string& dest_name,
                            const std::string& shown, bool executable) {
  if (::renameat(fd_.get(), name.c_str(), dest_dir, dest_name.c_str()) == 0) {
    // The name no longer stands in this directory, and a record left behind would make a new file
    // under it look like a replacement.
    ours_.erase(name);
    return {};
  }
  if (errno != EXDEV) return Fail(FsError("rename", shown, errno));
  // The tree lies on another file system (its root is a link there): the
  // bytes are copied beside the destination, which is then replaced in one
  // step as a file written there would be.
  Result<UniqueFd> from = OpenOurs(name, OwnAccess::kRead, OwnMode::kPlain);
  if (!from) return Fail(from.error());
  Result<TempFile> temp = CreateTempBeside(dest_dir, dest_name, executable ? 0777 : 0666, shown);
  if (!temp) return Fail(temp.error());
  // OpenOurs gave a fresh descriptor at offset 0, so the rest to be read is the whole file.
  Status moved = CopyRest(from->get(), temp->fd.get(), shown);
  // Closed before the rename because a write error may surface only here. An earlier copy error is
  // kept over a close error.
  if (Status closed = temp->fd.Close(shown); !closed && moved) moved = std::move(closed);
  if (moved && ::renameat(dest_dir, temp->path.c_str(), dest_dir, dest_name.c_str()) != 0) {
    moved = Fail(FsError("rename", shown, errno));
  }
  // On failure only the temporary file goes; the partial keeps its bytes and its record.
  if (!moved) {
    ::unlinkat(dest_dir, temp->path.c_str(), 0);
    return moved;
  }
  Remove(name);
  return {};
}

void PartialDir::Remove(const std::string& name) {
  if (!fd_) return;
  // The record goes even if the removal below fails, so the next file opened under the name is
  // recorded afresh.
  ours_.erase(name);
  // Linux answers EISDIR when a directory is unlinked without AT_REMOVEDIR, and with that flag
  // only an empty one goes.
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno == EISDIR) {
    ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR);
  }
}

void PartialDir::Clean(const std::unordered_set<std::string>& keep) {
  if (!fd_) return;
  // A directory stream of its own: closing it closes the duplicate only.
  const int listed = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  // On success the stream owns the descriptor and closedir closes it; only on failure is it closed
  // by hand.
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  // Names are gathered first and removed after the stream is closed, since what readdir returns
  // for entries removed during a listing is unspecified.
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool stands = ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // An entry that cannot be looked at is doomed even when it is in keep, and the order of the
    // tests means TooOld sees only a filled st.
    if (!stands || !keep.contains(name) || TooOld(st)) doomed.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : doomed) Remove(name);
}

std::string PartialName(const Downloadable& record) {
  const std::optional<DigestKind> kind = record.CheckedDigest();
  // A Size of 1048575 gives no name, one of 1048576 does.
  if (!kind || record.Size < kMinPartialBytes) return "";
  const std::string& digest = record.Expected(*kind);
  if (!IsLowerHex(digest, *kind == DigestKind::kSha1 ? 40 : 64)) return "";
  const std::string hash = BytesDigest(record.Path, DigestKind::kSha256);
  if (hash.size() < kPathHashDigits) return "";
  // 57 characters with a SHA-1 (40 + 1 + 16), 81 with a SHA-256.
  return digest + "-" + hash.substr(0, kPathHashDigits);
}

Status HashPrefix(int fd, std::uint64_t bytes, StreamingHasher& hasher, const std::string& shown) {
  std::vector<char> buffer(kCopyBytes);
  std::uint64_t done = 0;
  while (done < bytes) {
    // Limits the last read to the prefix: for 300000 bytes, full reads ask for 262144 and then
    // 37856, and nothing past the prefix reaches the hasher.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done));
    // pread leaves the descriptor's own offset where it was.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FsError("read", shown, errno));
    // The hasher has already taken the bytes read so far, so after a failure its state covers only
    // part of the prefix.
    if (n == 0)
      return Fail("read " + shown + ": shorter than the " + std::to_string(bytes) + " bytes kept");
    hasher.Update(buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace tb
