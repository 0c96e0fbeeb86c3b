// The log of the starts in one launcher directory, for support: a plain text
// file that a player can send along with a report, since the window's error
// text is gone once the window closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/file.h"

namespace tb {

// The log never grows past this: the oldest starts are dropped first.
inline constexpr std::size_t kMaxStartLogBytes = 1 << 20;

// Appends the lines of one start to the launcher directory's log file
// (StartLogFile: at its top level, outside every tree that a check prunes), each as
// "<UTC time> <text>" with the text made safe to show (SafeLine). A log that
// cannot be opened or written is given up silently: the start goes on
// without it. Safe to call from any thread.
class StartLog {
 public:
  // A log that writes nothing.
  StartLog() = default;
  // Opens the log of `launcher_dir` for appending (created 0666 less the
  // umask, never through a symbolic link) and writes the line that begins a
  // start. `now` gives the time stamps (the system clock by default).
  explicit StartLog(const std::string& launcher_dir,
                    std::function<std::chrono::system_clock::time_point()> now = {});
  // Ends the start: when the file has grown past kMaxStartLogBytes, whole
  // starts are dropped from its beginning until it fits again.
  ~StartLog();
  StartLog(const StartLog&) = delete;
  StartLog& operator=(const StartLog&) = delete;

  // Appends one line with the time stamp.
  void Line(std::string_view text);

 private:
  void Trim();

  std::mutex mutex_;
  std::string path_;
  UniqueFd fd_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// The first words of the line that begins each start in the log.
inline constexpr std::string_view kStartLogBegin = "start: ";

}  // namespace tb
