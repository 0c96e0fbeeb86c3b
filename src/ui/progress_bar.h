// A progress bar of the status window: a value from 0 to 1 and a percentage
// text centred on it. Safe to use from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace tb {

class ProgressBar {
 public:
  // `redraw` is called after every write so the window draws the new value.
  explicit ProgressBar(std::function<void()> redraw = {});

  // Stores `value` as written (not clamped yet) and asks for a redraw.
  void SetValue(double value);
  // The value stored last: as written, or as clamped by the last Draw.
  double Value() const;

  struct Drawn {
    float ratio;       // filled share of the bar, 0 to 1
    std::string text;  // "NN%"
  };
  // One redraw: clamps the value into [0, 1] and stores it back, then gives
  // the filled share and the text 100 × ratio (single precision, truncated).
  Drawn Draw();
  // The text as of the last Draw; "0%" before the first.
  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  double value_ = 0;
  std::string text_ = "0%";
  std::function<void()> redraw_;
};

// The text a bar shows for `value`: clamped, 100 × ratio in single precision,
// truncated toward zero, then "%". 1.0/3 gives "33%", 0.999 "99%", 1.5 "100%".
std::string BarText(double value);

}  // namespace tb
