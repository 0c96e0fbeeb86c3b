#include "startup/start_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "base/launcher_layout.h"
#include "base/own_file.h"
#include "base/quote.h"

namespace tb {
namespace {

// How long a write waits for another process's lock on the log. Another
// start holds it for one write or one trim; a lock kept longer is not a
// start's, and the log is given up instead of holding the start.
constexpr std::chrono::milliseconds kLogLockWait{2000};
constexpr std::chrono::milliseconds kLogLockPoll{2};

// "2026-12-17T11:57:10Z".
std::string Stamp(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The log's flock, held for one write or trim. Never blocks for longer than
// kLogLockWait: `held` is false when it could not be taken.
class LogLock {
 public:
  explicit LogLock(int fd) : fd_(fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLogLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error != EINTR && error != EWOULDBLOCK) return;
      if (std::chrono::steady_clock::now() >= deadline) return;
      if (error == EWOULDBLOCK) std::this_thread::sleep_for(kLogLockPoll);
    }
    held_ = true;
  }
  ~LogLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// What to keep of `tail`, the log's last bytes preceded by one byte more (so
// that a line beginning right at the bound is known as one): the newest
// whole starts, cut at the first start that begins within it, or else at
// least at a line's beginning. Nothing when it holds no line's beginning.
std::string_view KeptStarts(std::string_view tail) {
  const std::size_t first_line = tail.find('\n');
  if (first_line == std::string_view::npos) return {};
  for (std::size_t at = first_line + 1; at < tail.size();) {
    const std::size_t end = std::min(tail.find('\n', at), tail.size());
    const std::string_view line = tail.substr(at, end - at);
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1).starts_with(kStartLogBegin)) {
      return tail.substr(at);
    }
    at = end + 1;
  }
  return tail.substr(first_line + 1);
}

// Drops the oldest starts of the log open at `fd` (appending, and locked)
// when it has grown past kMaxStartLogBytes, reading only its last bytes and
// rewriting it in place: its beginning is overwritten with what is kept,
// then the rest is cut off, so that a start killed meanwhile leaves every
// kept line in the file.
void Trim(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) <= kMaxStartLogBytes) return;
  const off_t from = st.st_size - static_cast<off_t>(kMaxStartLogBytes) - 1;
  Result<std::string> tail = ReadOwnBytes(fd, kMaxStartLogBytes + 1, shown, from);
  if (!tail) return;
  const std::string_view kept = KeptStarts(*tail);
  // A descriptor that appends writes at the end whatever its offset: the
  // flag is off while the kept lines go to the beginning.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return;
  if (::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, kept, shown)) {
    (void)::ftruncate(fd, static_cast<off_t>(kept.size()));
  }
  (void)::fcntl(fd, F_SETFL, flags);
}

}  // namespace

StartLog::StartLog(std::string launcher_dir,
                   std::function<std::chrono::system_clock::time_point()> now)
    : path_(StartLogFile(launcher_dir)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  Line(std::string(kStartLogBegin) + "a new start");
}

StartLog::~StartLog() {
  std::lock_guard lock(mutex_);
  if (state_ == State::kKeeping) OpenAndWrite(false);
}

void StartLog::Open() {
  std::lock_guard lock(mutex_);
  if (state_ == State::kKeeping) OpenAndWrite(true);
}

void StartLog::Line(std::string_view text) {
  std::string line = Stamp(now_()) + " " + SafeLine(text) + "\n";
  std::lock_guard lock(mutex_);
  if (state_ == State::kGivenUp || cut_) return;
  if (line_bytes_ + line.size() > kMaxStartLinesBytes) {
    line = Stamp(now_()) + " " + std::string(kStartLogCut) + "\n";
    cut_ = true;
  }
  line_bytes_ += line.size();
  if (state_ == State::kKeeping) {
    kept_ += line;
  } else {
    Append(line);
  }
}

void StartLog::OpenAndWrite(bool trim) {
  Result<OwnFile> file = OpenOwnFile(path_, kStartLogDepth, OwnAccess::kAppend);
  if (!file || file->found != OwnFound::kFile) return GiveUp();
  fd_ = std::move(file->fd);
  state_ = State::kOpen;
  const std::string kept = std::move(kept_);
  kept_ = std::string();
  if (!Locked([&] {
        if (trim) Trim(fd_.get(), path_);
        return kept.empty() || WriteAll(fd_.get(), kept, path_);
      })) {
    GiveUp();
  }
}

void StartLog::Append(std::string_view lines) {
  // One write per line, so that lines of two starts never mix; a failed
  // write ends the log for this start.
  if (!Locked([&] { return static_cast<bool>(WriteAll(fd_.get(), lines, path_)); })) GiveUp();
}

bool StartLog::Locked(const std::function<bool()>& work) {
  const LogLock locked(fd_.get());
  return locked.held() && work();
}

void StartLog::GiveUp() {
  state_ = State::kGivenUp;
  fd_.reset();
  kept_ = std::string();
}

}  // namespace tb
