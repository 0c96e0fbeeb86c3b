#include "ui/progress_bar.h"

#include <cmath>
#include <utility>

namespace tb {

namespace {

// The stored form of a written value: clamped into [0, 1]. A value that is not
// a number (a file of expected size 0 can produce one) counts as empty.
double Clamp(double value) {
  if (std::isnan(value) || value < 0) return 0;
  if (value > 1) return 1;
  return value;
}

// The ratio and the percentage are computed in single precision on purpose:
// 1/3 must read 33% and 2/3 66%, as users of such bars are used to.
float Ratio(double clamped) { return static_cast<float>(clamped - 0) / static_cast<float>(1 - 0); }

std::string PercentText(float ratio) {
  const float percent = ratio * 100.0f;
  return std::to_string(static_cast<int>(percent)) + "%";
}

}  // namespace

ProgressBar::ProgressBar(std::function<void()> redraw) : redraw_(std::move(redraw)) {}

void ProgressBar::SetValue(double value) {
  {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  // Outside the bar's lock: the redraw takes the window's lock, and drawing
  // takes the bar's lock while the window's snapshot is held elsewhere.
  if (redraw_) redraw_();
}

double ProgressBar::Value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

ProgressBar::Drawn ProgressBar::Draw() {
  std::lock_guard lock(mutex_);
  value_ = Clamp(value_);
  const float ratio = Ratio(value_);
  text_ = PercentText(ratio);
  return {ratio, text_};
}

std::string ProgressBar::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string BarText(double value) { return PercentText(Ratio(Clamp(value))); }

}  // namespace tb
