#include "startup/start_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/launcher_layout.h"
#include "base/quote.h"

namespace tb {
namespace {

// "2026-12-17T11:57:10Z".
std::string Stamp(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

StartLog::StartLog(const std::string& launcher_dir,
                   std::function<std::chrono::system_clock::time_point()> now)
    : path_(StartLogFile(launcher_dir)),
      fd_(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  Line(std::string(kStartLogBegin) + "a new start");
}

StartLog::~StartLog() {
  std::lock_guard lock(mutex_);
  if (fd_) Trim();
}

void StartLog::Line(std::string_view text) {
  std::string line = Stamp(now_()) + " " + SafeLine(text) + "\n";
  std::lock_guard lock(mutex_);
  if (!fd_) return;
  // One write per line, so that lines of two starts never mix; a failed
  // write ends the log for this start.
  if (!WriteAll(fd_.get(), line, path_)) fd_.reset();
}

void StartLog::Trim() {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= kMaxStartLogBytes) {
    return;
  }
  Result<std::string> content = ReadFile(AT_FDCWD, path_);
  if (!content) return;
  // Keep the newest starts that fit: cut at the first start that begins
  // within the last kMaxStartLogBytes, or at least at a line's beginning.
  const std::string_view text(*content);
  const std::size_t from = text.size() - kMaxStartLogBytes;
  std::size_t first_line = text.find('\n', from - 1);
  if (first_line == std::string_view::npos) return;
  ++first_line;
  std::size_t cut = first_line;
  while (cut < text.size()) {
    const std::size_t space = text.find(' ', cut);
    if (space != std::string_view::npos && text.substr(space + 1).starts_with(kStartLogBegin))
      break;
    const std::size_t end = text.find('\n', cut);
    if (end == std::string_view::npos) break;
    cut = end + 1;
  }
  if (cut >= text.size()) cut = first_line;
  // Replaced in one step: a start that reads it meanwhile sees one whole log.
  (void)ReplaceFile(AT_FDCWD, path_, text.substr(cut));
}

}  // namespace tb
