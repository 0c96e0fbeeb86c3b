// The status window as a retained screen model. Every operation is safe from
// any thread, before and after the window is shown; the toolkit view
// (glfw_window) draws snapshots of it on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ui/download_detail.h"
#include "ui/progress_bar.h"

namespace tb {

// One element of a screen. A vertical box of these is the window's content.
struct Widget {
  enum class Kind { kLabel, kBar, kRow };
  Kind kind = Kind::kLabel;
  std::string text;                  // kLabel
  std::string id;                    // kLabel: "timeLabel", "filenameLabel", or empty
  std::shared_ptr<ProgressBar> bar;  // kBar
  std::vector<Widget> children;      // kRow: a horizontal box
};

// What the view needs to draw one frame.
struct WindowSnapshot {
  std::string title;
  std::vector<Widget> content;  // the vertical box, top to bottom
  std::uint64_t centre_count;   // raised by every centring request
  bool hidden;
  int min_width, min_height;  // the window's size: only ever grows
  std::uint64_t version;      // raised by every change of the model
  std::string hint;           // a small line below the content, or empty
  std::string copy_text;      // what Ctrl+C copies; empty: nothing to copy
};

struct DownloadBars {
  std::shared_ptr<ProgressBar> main;  // mainProgressBar: finished files over n
  std::shared_ptr<ProgressBar> file;  // fileProgressBar: bytes of a file over its Size
};

class StatusWindow {
 public:
  static constexpr int kWidth = 600;
  static constexpr int kHeight = 200;

  explicit StatusWindow(std::string title);

  // Message screen: one label with an already rendered text; centres the
  // window. With a `hint` (the rendered "copy_hint"), the hint shows below
  // and Ctrl+C copies `text`; without one, nothing can be copied.
  void ShowMessage(std::string text, std::string hint = {});
  // Error screen: the rendered `caption`, then the error's own text; centres
  // the window. Ctrl+C copies both lines; `hint` shows below when given.
  // Returns false and changes nothing when `error` is empty.
  bool ShowError(std::string caption, const std::optional<Error>& error, std::string hint = {});
  // Download screen: the rendered `downloading`, a row of the rendered
  // `elapsed_time` and timeLabel ("00:00:00"), mainProgressBar,
  // filenameLabel ("-"), fileProgressBar. Does not centre. Returns the two
  // bars.
  DownloadBars ShowDownloadScreen(std::string downloading, std::string elapsed_time);
  // Sets the text of the label with `id` on the current screen, if it is there.
  void SetLabel(std::string_view id, std::string text);
  void SetTitle(std::string title);
  void Hide();

  // Raises the size to at least (width, height); never shrinks it.
  void GrowTo(int width, int height);

  // Records the bytes of the download run so far and its total (0: not
  // known), for timeLabel. Ignored unless the download screen shows; draws
  // nothing by itself (the next UpdateElapsedTime does).
  void SetDownloadBytes(std::uint64_t done, std::uint64_t total);
  // While the download screen shows: the run foretold that it takes
  // `seconds` more; the time left that timeLabel reads counts down from it
  // (see RateEstimator::Foretell).
  void ForetellTimeLeft(double seconds);
  // Sets how timeLabel reads once a total is known (see SetDownloadBytes);
  // until then, and without a formatter, it is the elapsed time alone.
  void SetDetailFormatter(DetailFormatter formatter);

  // While the download screen shows and the window is not hidden: sets
  // timeLabel to the time elapsed since that screen appeared, as of `now`
  // (with the detail of the bytes when a total is known, the rate sampled
  // once a second), and returns how long until its text changes next.
  // Otherwise returns nothing, so the view needs no timer.
  std::optional<std::chrono::steady_clock::duration> UpdateElapsedTime(
      std::chrono::steady_clock::time_point now);

  WindowSnapshot Snapshot() const;
  // Called (from any thread) after every change, so the view wakes up.
  void SetWaker(std::function<void()> waker);

 private:
  // Runs `change` under the lock; when it reports a change, raises the
  // version and wakes the view (outside the lock).
  void Update(const std::function<bool()>& change);

  mutable std::mutex mutex_;
  std::string title_;
  std::vector<Widget> content_;
  std::uint64_t centre_count_ = 0;
  bool hidden_ = false;
  int min_width_ = kWidth, min_height_ = kHeight;
  std::uint64_t version_ = 0;
  std::string hint_, copy_text_;
  std::function<void()> waker_;
  DetailFormatter detail_formatter_;
  std::uint64_t done_bytes_ = 0, total_bytes_ = 0;
  RateEstimator rate_;
  // When the download screen appeared; empty while another screen shows.
  std::optional<std::chrono::steady_clock::time_point> download_since_;
};

}  // namespace tb
