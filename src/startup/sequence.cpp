#include "startup/sequence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "download/downloads.h"
#include "install/jvm_manager.h"
#include "install/launcher_manager.h"
#include "launch/launch.h"
#include "ui/translations.h"

namespace tb {
namespace {

// The file whose advisory lock makes two starts on one launcher directory
// take turns. It stands at the directory's top level, outside every tree the
// checks prune.
constexpr const char* kLockFileName = ".bootstrap.lock";

// Holds the launcher directory's lock from the first fetch until just before
// the launcher starts: a second start waits (showing its first screen) until
// the first has finished its checks and downloads, so no file is written by
// two processes. The kernel releases the lock if the process dies.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& launcher_dir) {
    fd_ =
        ::open(JoinPath({launcher_dir, kLockFileName}).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // A directory where the lock cannot be made fails later with a clearer
    // error of its own (the cache or the trees); the start goes on unlocked.
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirectoryLock() { Release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void ShowInitFailure(StatusWindow& window, const Error& error) {
  const RenderData data{{"Err", error.text()}};
  window.ShowMessage(Localize("failed_init", &data));
}

}  // namespace

void RunBootstrapSequence(StatusWindow& window, const BootstrapSettings& settings,
                          std::int64_t bs_version) {
  DirectoryLock lock(settings.LauncherPath);

  auto launcher = GetLauncherManager(settings);
  if (!launcher) return ShowInitFailure(window, launcher.error());
  const LauncherJavaManifest& jre = launcher->Manifest().Java;
  auto jvm = GetJvmManager(settings, jre);
  if (!jvm) return ShowInitFailure(window, jvm.error());
  auto jvm_legacy = GetJvmManagerLegacy(settings, jre);
  if (!jvm_legacy) return ShowInitFailure(window, jvm_legacy.error());

  auto jvm_files = jvm->ValidateInstallation();
  if (!jvm_files) return ShowInitFailure(window, jvm_files.error());
  auto jvm_files_legacy = jvm_legacy->ValidateInstallationLegacy();
  if (!jvm_files_legacy) return ShowInitFailure(window, jvm_files_legacy.error());
  auto launcher_files = launcher->ValidateInstallation();
  if (!launcher_files) return ShowInitFailure(window, launcher_files.error());

  std::vector<Downloadable> files_to_download = std::move(*jvm_files);
  files_to_download.insert(files_to_download.end(), jvm_files_legacy->begin(),
                           jvm_files_legacy->end());
  files_to_download.insert(files_to_download.end(), launcher_files->begin(), launcher_files->end());

  DownloadBars bars = window.ShowDownloadScreen();
  RunDownloads(window, *bars.main, *bars.file, files_to_download);

  lock.Release();
  Launch(launcher->Manifest(),
         {settings.LauncherPath, jvm->GetPath(), jvm->Os(), bs_version, !BasePath().empty()},
         window);
}

}  // namespace tb
