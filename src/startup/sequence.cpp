#include "startup/sequence.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/launcher_layout.h"
#include "base/paths.h"
#include "base/quote.h"
#include "download/downloads.h"
#include "install/jvm_manager.h"
#include "install/launcher_manager.h"

namespace tb {
namespace {

// The download screen's view of the run: the overall bar counts finished
// files, the file bar shows the share of the last finished file's stated
// size that arrived, filenameLabel names it, the time label the bytes
// written of `total_bytes`, and a failed file shows the error screen
// "fail_download". Every end goes to the log, each failure with its text.
class DownloadProgress final : public DownloadObserver {
 public:
  DownloadProgress(Screens& screens, DownloadBars bars, std::uint64_t total_bytes,
                   const LineSink& log)
      : screens_(screens), bars_(std::move(bars)), total_bytes_(total_bytes), log_(log) {}

  void BytesStored(std::int64_t bytes) override {
    done_bytes_ += static_cast<std::uint64_t>(bytes);
    // A file written again (a retry that starts over, a compressed attempt
    // that fell back to the plain file) counts its bytes twice: the label
    // stops at the total instead of passing it.
    const std::uint64_t shown =
        total_bytes_ > 0 ? std::min(done_bytes_, total_bytes_) : done_bytes_;
    screens_.Window().SetDownloadBytes(shown, total_bytes_);
  }

  void FileDone(const Downloadable& file, std::int64_t bytes, std::size_t done,
                std::size_t total) override {
    bars_.file->SetValue(file.Size > 0 ? static_cast<double>(bytes) / static_cast<double>(file.Size)
                                       : 1.0);
    bars_.main->SetValue(static_cast<double>(done) / static_cast<double>(total));
    screens_.Window().SetLabel("filenameLabel", SafeLine(BaseName(file.Path)));
  }

  void CameCompressed(const Downloadable&) override { ++compressed_; }

  void TimeLeft(double seconds) override { screens_.Window().ForetellTimeLeft(seconds); }

  void FileFailed(const Downloadable&, const Error& error) override {
    ++failed_;
    if (log_) log_("download failed: " + error.text());
    if (Status shown = screens_.ShowError("fail_download", error); !shown && !render_failure_) {
      render_failure_ = shown.error();
    }
  }

  // The first error screen that could not be rendered. Read once the run
  // has ended.
  const std::optional<Error>& RenderFailure() const { return render_failure_; }
  // Files that failed. Read once the run has ended.
  std::size_t Failed() const { return failed_; }
  // Files put in place from their compressed form. Read once the run has
  // ended.
  std::size_t Compressed() const { return compressed_; }

 private:
  Screens& screens_;
  DownloadBars bars_;
  const std::uint64_t total_bytes_;
  const LineSink& log_;
  std::uint64_t done_bytes_ = 0;
  std::size_t failed_ = 0;
  std::size_t compressed_ = 0;
  std::optional<Error> render_failure_;
};

// The bytes the manifests give for `files` (a size of 0 or less counts for
// nothing).
std::uint64_t StatedBytes(const std::vector<Downloadable>& files) {
  std::uint64_t total = 0;
  for (const Downloadable& f : files) total += f.Size > 0 ? static_cast<std::uint64_t>(f.Size) : 0;
  return total;
}

// Appends `more` to `list`.
void Append(std::vector<Downloadable>& list, std::vector<Downloadable>&& more) {
  list.insert(list.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
}

}  // namespace

Result<std::optional<LaunchCommand>> RunBootstrapSequence(Screens& screens,
                                                          const BootstrapSettings& settings,
                                                          std::int64_t bs_version, bool is_portable,
                                                          const SequenceLines& lines,
                                                          StartTurn turn) {
  const std::string& dir = settings.LauncherPath;
  auto log = [&](const std::string& line) {
    if (lines.log) lines.log(line);
  };
  // Lines on standard output go to the log as well.
  const LineSink print = [&](std::string_view line) {
    if (lines.print) lines.print(line);
    log(std::string(line));
  };
  auto failed = [&](const Error& error) -> Result<std::optional<LaunchCommand>> {
    log("failed: " + error.text());
    if (Status shown = screens.ShowInitFailure(error); !shown) return Fail(shown.error());
    return std::nullopt;
  };

  Status waiting_shown;
  bool waited = false;
  Status locked = turn.TakeLock(dir, [&] {
    waited = true;
    log("waiting for another start to finish");
    waiting_shown = screens.ShowMessage("waiting_for_other_start");
  });
  if (locked && lines.locked) lines.locked();
  if (!waiting_shown) return Fail(waiting_shown.error());
  if (!locked) return failed(locked.error());
  // The usual screens go on from where a wait began.
  if (waited) {
    if (Status shown = screens.ShowMessage("fetching_launcher_updates"); !shown) {
      return Fail(shown.error());
    }
  }

  const FetchOptions fetch{.user_agent = DocumentUserAgent(settings),
                           .notes = print,
                           .log = lines.log,
                           .stall_limit = kDocumentStallLimit,
                           .signatures = &turn.Signatures()};
  // The documents are fetched ahead on a thread of their own, and the files
  // that the cached manifests list are hashed meanwhile; each stage still
  // takes its document, and each check its tree, in the order below.
  turn.Begin(dir, settings);
  FetchAhead& fetched = turn.Documents();

  auto launcher = GetLauncherManager(dir, settings.ManifestURL, fetch, fetched.Launcher());
  if (!launcher) return failed(launcher.error());
  const LauncherJavaManifest& jre = launcher->Manifest().Java;
  // One runtime index serves both runtimes.
  auto index = FetchJavaIndex(dir, jre, fetch, fetched.Index());
  if (!index) return failed(index.error());
  auto jvm = GetJvmManager(dir, jre, *index, fetch, fetched.Runtimes());
  if (!jvm) return failed(jvm.error());
  auto jvm_legacy = GetJvmManagerLegacy(dir, jre, std::move(*index), fetch, fetched.Runtimes());
  if (!jvm_legacy) return failed(jvm_legacy.error());
  turn.EndFetching();
  const Prehash* prehash = turn.Hashes();

  auto checked = [&](const std::string& root, std::size_t damaged) {
    log("checked " + root + ": " + std::to_string(damaged) + " to download");
  };
  auto jvm_files = jvm->ValidateInstallation(print, prehash);
  if (!jvm_files) return failed(jvm_files.error());
  checked(jvm->GetPath(), jvm_files->size());
  auto jvm_files_legacy = jvm_legacy->ValidateInstallationLegacy(print, prehash);
  if (!jvm_files_legacy) return failed(jvm_files_legacy.error());
  checked(jvm_legacy->GetPath(), jvm_files_legacy->size());
  auto launcher_files = launcher->ValidateInstallation(print, prehash);
  if (!launcher_files) return failed(launcher_files.error());
  checked(launcher->GetPath(), launcher_files->size());
  turn.EndHashing();

  std::vector<Downloadable> files_to_download = std::move(*jvm_files);
  Append(files_to_download, std::move(*jvm_files_legacy));
  Append(files_to_download, std::move(*launcher_files));

  Result<DownloadBars> bars = screens.ShowDownloadScreen();
  if (!bars) return Fail(bars.error());
  DownloadProgress progress(screens, std::move(*bars), StatedBytes(files_to_download), lines.log);
  // The files are written below their trees' roots, never through a link.
  (void)RunDownloads(files_to_download,
                     {.user_agent = DownloadUserAgent(),
                      .roots = {jvm->GetPath(), jvm_legacy->GetPath(), launcher->GetPath()},
                      .partial_dir = PartialDir(dir),
                      .form = TransferFormFromEnvironment()},
                     progress);
  const std::size_t downloaded = files_to_download.size() - progress.Failed();
  log("downloaded " + std::to_string(downloaded) + " files, " + std::to_string(progress.Failed()) +
      " failed");
  // Which form the files came in, where any offered a choice.
  if (std::ranges::any_of(files_to_download,
                          [](const Downloadable& f) { return f.Lzma.has_value(); })) {
    log("transfer forms: " + std::to_string(progress.Compressed()) + " compressed, " +
        std::to_string(downloaded - progress.Compressed()) + " plain");
  }
  if (progress.RenderFailure()) return Fail(*progress.RenderFailure());

  turn.ReleaseLock();
  return BuildLaunchCommand(launcher->Manifest(),
                            {dir, jvm->GetPath(), jvm->Os(), bs_version, is_portable});
}

}  // namespace tb
