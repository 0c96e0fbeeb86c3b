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

// What a start keeps of the earlier starts: when the log has grown past this,
// its oldest starts are dropped until the rest fits.
inline constexpr std::size_t kMaxStartLogBytes = 1 << 20;

// The most bytes of lines that one start writes; past them, one line
// (kStartLogCut) says that the rest was left out.
inline constexpr std::size_t kMaxStartLinesBytes = 256 << 10;

// The first words of the line that begins each start in the log.
inline constexpr std::string_view kStartLogBegin = "start: ";

// The text of the line that ends a start's lines once they reach
// kMaxStartLinesBytes.
inline constexpr std::string_view kStartLogCut = "the rest of this start's lines were left out";

// The lines of one start, for the launcher directory's log file (StartLogFile:
// at its top level, outside every tree that a check prunes), each as
// "<UTC time> <text>" with the text made safe to show (SafeLine).
//
// The log is opened only once the start holds the directory's lock (Open):
// lines before that are kept in memory and written then, right after the log
// was trimmed. The file is opened as an own file (OpenOwnFile): a link, a
// FIFO, a socket, a device, a directory, a file with more than one link or
// another user's file at its path is never written; then, as when the log
// cannot be opened or written, the start goes on without a log. Every write
// and the trim happen under a flock on the log itself, so that two starts
// (one ending while the next begins) never lose each other's lines; a lock
// that another process keeps for longer than a moment gives the log up
// rather than hold the start.
//
// Safe to call from any thread.
class StartLog {
 public:
  // Keeps the line that begins a start (kStartLogBegin) for the log of
  // `launcher_dir`; nothing is opened yet. `now` gives the time stamps (the
  // system clock by default).
  explicit StartLog(std::string launcher_dir,
                    std::function<std::chrono::system_clock::time_point()> now = {});
  // Ends the start. When Open was never called (the lock was never taken),
  // the lines kept are appended then, as far as the log can be opened, without
  // a trim: a start that failed before its turn still leaves its failure.
  ~StartLog();
  StartLog(const StartLog&) = delete;
  StartLog& operator=(const StartLog&) = delete;

  // To be called once the start holds the directory's lock: opens the log
  // (created 0666 less the umask when missing), drops its oldest whole starts
  // when it has grown past kMaxStartLogBytes (reading only its last
  // kMaxStartLogBytes, and rewriting it in place), then writes the lines
  // kept so far. Later calls do nothing.
  void Open();

  // Adds one line with the time stamp of the call: written at once when the
  // log is open, kept until Open before. Past kMaxStartLinesBytes of this
  // start's lines, the line kStartLogCut is added once, and nothing more.
  void Line(std::string_view text);

 private:
  enum class State { kKeeping, kOpen, kGivenUp };

  // Opens the log and writes the lines kept, trimming it first when `trim`.
  void OpenAndWrite(bool trim);
  // Writes `lines` at the log's end.
  void Append(std::string_view lines);
  // Runs `work` under the log's flock: false when the lock could not be
  // taken or `work` failed. The lock is released before the caller may give
  // the descriptor up.
  bool Locked(const std::function<bool()>& work);
  void GiveUp();

  std::mutex mutex_;
  std::string path_;
  std::function<std::chrono::system_clock::time_point()> now_;
  State state_ = State::kKeeping;
  UniqueFd fd_;
  std::string kept_;            // lines waiting for Open
  std::size_t line_bytes_ = 0;  // bytes of this start's lines so far
  bool cut_ = false;            // kStartLogCut was added
};

}  // namespace tb
