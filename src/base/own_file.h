// The program's own files in the launcher directory (the documents' cache
// files, the trust state, the start log, the partial downloads), opened so
// that nothing planted at their paths can hang a start, lead it outside the
// directory or make it read without end. The launcher directory itself may be
// a symbolic link (players move it to another disk); below it, no element is
// ever followed through a link. A file is looked at first (fstatat, not
// following a link), then opened without following a link, without blocking
// (a FIFO opens and reads as empty, never waits for a writer) and without
// becoming a controlling terminal, and then checked to be the very regular
// file that was looked at: only that file is read or written.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace tb {

// How an own file is opened.
enum class OwnAccess {
  kRead,       // read only; nothing is created
  kAppend,     // read, and written at its end; created (0666 less the umask) when missing
  kReadWrite,  // read and write; created (0666, or 0777 with kExecutable) when missing
};

// What stood at an own file's path.
enum class OwnFound {
  kNothing,  // nothing there
  kFile,     // the regular file, now open
  kOther,    // something that is not to be used (see `what`)
};

// An own file as OpenOwnFile found it.
struct OwnFile {
  OwnFound found = OwnFound::kNothing;
  UniqueFd fd;        // kFile: open as asked
  struct stat st {};  // kFile and kOther: its status (not following a link)
  std::string what;   // kOther: what it is, to be shown ("a FIFO", ...)
};

// Extra permissions for a file that OpenOwnFile creates.
enum class OwnMode { kPlain, kExecutable };

// Whether the file whose status (not following a link) is `st` may have its
// bytes changed as an own file: a regular file with one link that belongs
// to this process's user, as OpenOwnFileAt requires for kAppend and
// kReadWrite. Thread-safe.
bool IsOursToWrite(const struct stat& st);

// Opens the own file `rel` below the directory `dir` (a descriptor; each
// element of `rel`, which is relative and has no "..", is reached without
// following a link). `shown` names the file in error texts.
// - Nothing there (and kRead): kNothing. With kAppend or kReadWrite the file
//   is created and returned as kFile.
// - A regular file: kFile, opened with `access`. For kAppend and kReadWrite
//   it must also have one link and belong to this process's user, since its
//   bytes will be changed: a hard link to a file elsewhere, or another
//   user's file, is kOther ("a file with <n> links", "a file of another
//   user").
// - Anything else (a symbolic link, a directory, a FIFO, a socket, a device),
//   or a file replaced between the look and the open: kOther, with `what`
//   saying which ("a symbolic link", "a directory", "a FIFO", "a socket",
//   "a device", "a file that changed while it was opened").
// - A directory on the way that is missing: kNothing for kRead; for the
//   others, and for anything else in the way of a directory (a file, a
//   link), the error "stat <shown>: <reason>" (as for a regular file named
//   like a directory on the way). Other failures: "stat <shown>: <reason>"
//   or "open <shown>: <reason>".
// Thread-safe.
[[nodiscard]] Result<OwnFile> OpenOwnFileAt(int dir, std::string_view rel, OwnAccess access,
                                            std::string_view shown, OwnMode mode = OwnMode::kPlain);

// OpenOwnFileAt for a file named by its whole path, whose last `below`
// elements (at least 1) lie below the launcher directory: what comes before
// them is opened by path (and may be a link), the rest as above. `path`
// names the file in error texts. A `path` with fewer elements than
// `below` + 1 is resolved from the current directory.
[[nodiscard]] Result<OwnFile> OpenOwnFile(const std::string& path, int below, OwnAccess access,
                                          OwnMode mode = OwnMode::kPlain);

// Opens the own directory `rel` below `dir` for reading its entries (as a
// directory: O_RDONLY | O_DIRECTORY), never through a link, with errno set
// on failure (ELOOP for a link on the way or at its place). With `make`,
// missing directories are made first (a link where one belongs is replaced
// by a directory, never followed). Thread-safe.
UniqueFd OpenOwnDir(int dir, std::string_view rel, bool make);

// OpenOwnDir for a directory named by its whole path, whose last `below`
// elements lie below the launcher directory (as for OpenOwnFile).
UniqueFd OpenOwnDir(const std::string& path, int below, bool make);

// An own file as ReadOwnFile found it.
struct OwnBytes {
  OwnFound found = OwnFound::kNothing;
  std::string bytes;  // kFile: the whole file
  struct stat st {};  // kFile and kOther: its status (not following a link)
  std::string why;    // kOther: why it was not read, to be shown
};

// Reads the own file at `path` (OpenOwnFile with kRead, `below` as there)
// whole when it holds at most `limit` bytes:
// - nothing there: kNothing; a regular file of at most `limit` bytes: kFile;
// - what OpenOwnFile does not open (kOther): kOther, why "it is <what>"
//   ("it is a FIFO", ...); a longer regular file: kOther, why "longer than
//   <limit> bytes" (no more than `limit` + 1 bytes are read).
// Fails as OpenOwnFile and ReadOwnBytes do. Thread-safe.
[[nodiscard]] Result<OwnBytes> ReadOwnFile(const std::string& path, int below, std::size_t limit);

// Reads `fd` from the offset `from` until its end or until `limit` bytes are
// read, whichever comes first (a caller that must tell a longer file asks for
// one byte more than it accepts). Fails with "read <shown>: <reason>".
// Interrupted calls are retried. Thread-safe for distinct descriptors.
[[nodiscard]] Result<std::string> ReadOwnBytes(int fd, std::size_t limit, std::string_view shown,
                                               off_t from = 0);

}  // namespace tb
