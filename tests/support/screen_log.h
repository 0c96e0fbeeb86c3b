// Records the screens a StatusWindow model shows, as a fake of the window
// that the program draws: each distinct content, its texts joined with "|".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ui/status_window.h"

namespace tb::testing {

class ScreenLog {
 public:
  explicit ScreenLog(StatusWindow& window) : window_(window) {
    window_.SetWaker([this] {
      const auto snap = window_.Snapshot();
      std::string text;
      for (const auto& w : snap.content) {
        if (w.kind == Widget::Kind::kRow) {
          for (const auto& child : w.children) text += child.text + "|";
        } else {
          text += (w.kind == Widget::Kind::kBar ? "<bar>" : w.text) + "|";
        }
      }
      std::lock_guard lock(mutex_);
      if (screens_.empty() || screens_.back() != text) screens_.push_back(text);
    });
  }
  ~ScreenLog() { window_.SetWaker({}); }
  ScreenLog(const ScreenLog&) = delete;
  ScreenLog& operator=(const ScreenLog&) = delete;

  // Every distinct content shown so far, oldest first.
  std::vector<std::string> Screens() const {
    std::lock_guard lock(mutex_);
    return screens_;
  }

 private:
  StatusWindow& window_;
  mutable std::mutex mutex_;
  std::vector<std::string> screens_;
};

}  // namespace tb::testing
