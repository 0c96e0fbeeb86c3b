// The download run: every missing or damaged file fetched at once, verified
// against its digest while it is written, and put in place only when whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "download/download_observer.h"
#include "download/transfer_form.h"
#include "install/downloadable.h"

namespace tb {

// A transfer that receives nothing, or less than 1 KiB, for this long
// fails (see HttpGet::stall_limit).
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// The bound of a body whose record gives no size (see RunDownloads): 4 GiB.
inline constexpr std::int64_t kMaxUnsizedBytes = std::int64_t{4} << 30;

// What a download run is given besides its files.
struct DownloadOptions {
  std::string user_agent;  // the only User-Agent value sent
  std::chrono::seconds stall_limit = kDownloadStallLimit;
  // The install roots the files lie under. A file is written below the
  // longest root its Path lies strictly under (see IsWithin), from the root's
  // descriptor and never through a symbolic link below it; the root itself
  // may be a link. A file under no root is written by path, links followed
  // as the system follows them: callers that name no root keep their paths.
  std::vector<std::string> roots = {};
  // Where files of kMinPartialBytes or more are written, from their first
  // byte, so that what a start that ends early received is continued by the
  // next one (see partials.h); "" for none. Its parent must exist.
  std::string partial_dir = {};
  // The wait before a file's first retry, doubled for each further one (see
  // HttpGet::retry_transient).
  std::chrono::milliseconds retry_delay{500};
  // The bound of a body whose size the record does not give (see below);
  // smaller only in tests.
  std::int64_t max_unsized_bytes = kMaxUnsizedBytes;
  // Which form the files that offer a compressed variant come in (see
  // below); forced only to measure, and in tests.
  TransferForm form = TransferForm::kChosen;
};

// The decoders of a run together hold at most this much memory (see
// lzma_stream.h): a compressed file waits for its form while they would
// pass it.
inline constexpr std::int64_t kDecoderMemoryBudget = 48 << 20;

// Downloads every record of `files`, as many at once as the connections
// carry (see RunGets), in one transfer loop on the calling thread (one more
// thread writes the files), and returns when every
// transfer has ended and every file is closed, with one outcome per record,
// in the order of `files`. Records that share a Path are fetched once: the
// first is kept, and the later ones get its outcome (they are neither counted
// nor reported on their own).
//
// Each file's directory is made first (below its root, a symbolic link in
// the way is replaced by a directory). The file is written to a temporary
// file beside its destination, hashed as it is written, checked against the
// record's CheckedDigest (none: not checked), given mode 0777 (Executable) or
// 0666 less the umask, then renamed over Path. A symbolic link standing at
// Path is replaced, never written through. Below a root, the directory is
// opened again from the root when the file's first bytes arrive, so a link
// swapped in for one of its directories since fails the file ("open <Path>:
// too many levels of symbolic links") and nothing is written outside the
// tree. Each file put in place is reported to observer.FileDone.
//
// A file fails on its directory ("mkdir <directory>: …", or "open <root>: …"
// for a root that cannot be opened), its temporary file, the transfer (including
// a status outside 200 to 299 and options.stall_limit without data), a body
// longer than a positive Size ("<Path>: longer than the N bytes the manifest
// gives", decoded bytes counted, failed as soon as it passes), or, where
// Size is 0 or missing, longer than options.max_unsized_bytes ("<Path>:
// longer than N bytes with no size in the manifest", likewise), a write, a
// digest mismatch ("<Path>: downloaded file does not match the expected
// sha1 digest", or sha256), its close or its rename. A failed file is reported
// to observer.FileFailed with that error, which is also its outcome; its
// temporary file is removed and whatever stood at Path is left untouched; the
// other files go on.
//
// A failure that may pass (see HttpGet::retry_transient) is tried again
// within the run, options.retry_delay apart and doubling; a retry continues
// the file where the server answers its Range, else the file starts over.
// Only the last failure is reported and is the outcome.
//
// A record that offers a compressed form (Lzma) and has no kept partial (see
// below) may be fetched from its Lzma.Url. With options.form kChosen, each
// such file's form is chosen as its request leaves the queue (see
// form_policy.h): the files without a variant go first, then these from the
// smallest compressed body up, some of them waiting undecided while the
// link's rate is measured; the choice weighs the link's measured rate
// against the disk thread's measured cost of decoding, on the cores the
// process may use (UsableCores), and the decoders together stay within
// kDecoderMemoryBudget. With kCompressed, every such file is fetched
// compressed, in the files' order, at most kMaxHeavyTransfers at once (each
// holds a decoder of up to kLzmaMemoryLimit, kept while its retry waits),
// the others going on beside them; with kPlain, none is. The compressed body is bounded by a
// positive Lzma.Size (else by options.max_unsized_bytes, as above), its bytes must match Lzma.Sha1,
// and it is decoded (".lzma" or ".xz") on the disk thread into the file, where the decoded bytes
// are bounded by Size, hashed and checked as above, and counted in FileDone and BytesStored. A
// retry continues the compressed stream only from where the decoder stopped; from its start, the
// decoder, both digests and the file start over; from anywhere else the attempt fails. Any failure
// of that attempt (status, transport, bounds, compressed digest, a damaged stream, the decoded
// file's digest, a write) reaches no observer: the file is fetched whole from Url in a second round
// once every first attempt has ended, and only that attempt's failure is the
// file's outcome. The bytes stored by a failed compressed attempt have been
// reported all the same.
//
// With options.partial_dir, a file of kMinPartialBytes or more that has a
// digest is written there, from its first byte and decoded when it arrives
// compressed, rather than beside its destination (see partials.h), and
// moved into place once verified. Bytes that an earlier run kept there for
// it are hashed again and the rest asked for from Url with Range (never
// from Lzma.Url: the kept bytes are the file's own); when the digest then
// differs, they are dropped and the file fetched whole in the second round.
// At the end only the partials of this run's files that failed in a way
// that may pass stay there; the rest is removed.
//
// A temporary file is made when the file's first response starts and is
// open only while responses deliver (closed while a retry waits) and at its
// end: the descriptors in use are bounded by the transfers live at once (see
// RunGets), not by the number of files; besides them at most kCachedDirs
// directories, the roots and the partial directory are open. Every
// descriptor is close-on-exec.
std::vector<Status> RunDownloads(const std::vector<Downloadable>& files,
                                 const DownloadOptions& options, DownloadObserver& observer);

}  // namespace tb
