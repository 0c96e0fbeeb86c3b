// The download run: every missing or damaged file fetched at once, verified
// against its digest while it is written, and put in place only when whole.
#pragma once

#include <chrono>
#include <vector>

#include "install/downloadable.h"
#include "ui/progress_bar.h"
#include "ui/status_window.h"

namespace tb {

// A transfer that receives nothing for this long fails.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// Downloads every record of `filesToDownload` at once, in one transfer loop
// on the calling thread (one more thread writes the files), and returns when
// every transfer has ended and every file is closed, whatever its outcome.
// Records that share a Path are fetched once (the first is kept); n is the
// number of distinct destinations.
//
// Each file is written to a temporary file beside its destination, hashed as
// it is written, checked against Sha1 (else Sha256; neither: not checked),
// given mode 0777 (Executable) or 0666 less the umask, then renamed over
// Path. A symbolic link standing at Path is replaced, never written through.
// On success the overall bar is set to (files done) / n, so it only moves
// forward, the per-file bar to the file's bytes over its Size (full when Size
// is 0 or less), and "filenameLabel" to the file's base name.
//
// Any failure of a file (its directory, its temporary file, the transfer,
// including a status outside 200 to 299 and `stall_limit` without data, a
// write, a digest mismatch, the mode or the rename) shows the error screen
// "fail_download" with the failure's text, removes the temporary file and
// leaves whatever stood at Path untouched; the other files go on.
//
// `stall_limit` exists for tests; the program uses kDownloadStallLimit.
// Needs one descriptor per file (plus the connections): the program raises
// the open-file limit at start.
void RunDownloads(StatusWindow& window, ProgressBar& mainProgressBar, ProgressBar& fileProgressBar,
                  const std::vector<Downloadable>& filesToDownload,
                  std::chrono::seconds stall_limit = kDownloadStallLimit);

// The same, with the bars as the download screen returns them.
inline void RunDownloads(StatusWindow& window, const DownloadBars& bars,
                         const std::vector<Downloadable>& filesToDownload,
                         std::chrono::seconds stall_limit = kDownloadStallLimit) {
  RunDownloads(window, *bars.main, *bars.file, filesToDownload, stall_limit);
}

}  // namespace tb
