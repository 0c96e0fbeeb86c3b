/*
 * Keeps the state of the status window (title, content, minimum size, download progress) behind
 * one mutex, for a view that draws from copies. Changes that must be seen go through Update, which
 * raises the version and calls the waker; the view then takes a Snapshot. The byte counts and the
 * foretold time skip that path and reach the screen with a later UpdateElapsedTime.
 * ShowDownloadScreen starts the download clock these depend on, and a message or an error stops
 * it.
 */
#include "ui/status_window.h"

#include <algorithm>
#include <utility>

namespace tb {

namespace {

Widget Label(std::string text, std::string id = {}) {
  Widget w;
  w.kind = Widget::Kind::kLabel;
  w.text = std::move(text);
  w.id = std::move(id);
  return w;
}

Widget Bar(std::shared_ptr<ProgressBar> bar) {
  Widget w;
  w.kind = Widget::Kind::kBar;
  w.bar = std::move(bar);
  return w;
}

Widget Row(std::vector<Widget> children) {
  Widget w;
  w.kind = Widget::Kind::kRow;
  w.children = std::move(children);
  return w;
}

// Searches depth first, rows included, and gives the first match. The pointer leads into the
// vector itself, so it holds only until the content is replaced and is to be used under the lock.
Widget* FindLabel(std::vector<Widget>& widgets, std::string_view id) {
  for (Widget& w : widgets) {
    if (w.kind == Widget::Kind::kLabel && w.id == id) return &w;
    if (w.kind == Widget::Kind::kRow) {
      if (Widget* found = FindLabel(w.children, id)) return found;
    }
  }
  return nullptr;
}

}  // namespace

StatusWindow::StatusWindow(std::string title) : title_(std::move(title)) {}

// `change` runs with the mutex held, so it must not call a method that locks it again. Returning
// false means nothing visible changed: no new version, no wake.
void StatusWindow::Update(const std::function<bool()>& change) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (!change()) return;
    ++version_;
    waker = waker_;
  }
  // Outside the lock: waking the view must never wait on a drawing thread.
  if (waker) waker();
}

void StatusWindow::ShowMessage(std::string text, std::string hint) {
  Update([&] {
    // Copied before the text is moved into the label below.
    copy_text_ = hint.empty() ? std::string() : text;
    hint_ = std::move(hint);
    content_ = {Label(std::move(text))};
    download_since_.reset();
    ++centre_count_;
    return true;
  });
}

bool StatusWindow::ShowError(std::string caption, const std::optional<Error>& error,
                             std::string hint) {
  if (!error) return false;
  Update([&] {
    copy_text_ = caption + "\n" + error->text();
    hint_ = std::move(hint);
    content_ = {Label(std::move(caption)), Label(error->text())};
    download_since_.reset();
    ++centre_count_;
    return true;
  });
  return true;
}

DownloadBars StatusWindow::ShowDownloadScreen(std::string downloading, std::string elapsed_time) {
  // Raises the version though no widget changes, since the new value lives in the bar. The bars
  // keep `this`, so the window must outlive the last write to them.
  auto redraw = [this] { Update([] { return true; }); };
  DownloadBars bars{std::make_shared<ProgressBar>(redraw), std::make_shared<ProgressBar>(redraw)};
  Update([&] {
    content_ = {
        Label(std::move(downloading)),
        Row({Label(std::move(elapsed_time)), Label("00:00:00", "timeLabel")}),
        Bar(bars.main),
        Label("-", "filenameLabel"),
        Bar(bars.file),
    };
    hint_.clear();
    copy_text_.clear();
    done_bytes_ = total_bytes_ = 0;
    rate_ = {};
    download_since_ = std::chrono::steady_clock::now();
    return true;
  });
  return bars;
}

void StatusWindow::SetLabel(std::string_view id, std::string text) {
  Update([&] {
    Widget* label = FindLabel(content_, id);
    if (label == nullptr || label->text == text) return false;
    label->text = std::move(text);
    return true;
  });
}

void StatusWindow::SetTitle(std::string title) {
  Update([&] {
    if (title_ == title) return false;
    title_ = std::move(title);
    return true;
  });
}

void StatusWindow::Hide() {
  Update([&] {
    if (hidden_) return false;
    hidden_ = true;
    return true;
  });
}

// Each side grows on its own and never shrinks: 300 x 200, then 250 x 240, gives 300 x 240.
void StatusWindow::GrowTo(int width, int height) {
  Update([&] {
    if (width <= min_width_ && height <= min_height_) return false;
    min_width_ = std::max(min_width_, width);
    min_height_ = std::max(min_height_, height);
    return true;
  });
}

void StatusWindow::SetDownloadBytes(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  if (!download_since_) return;
  done_bytes_ = done;
  total_bytes_ = total;
}

void StatusWindow::ForetellTimeLeft(double seconds) {
  std::lock_guard lock(mutex_);
  if (download_since_) rate_.Foretell(std::chrono::steady_clock::now(), seconds);
}

void StatusWindow::SetDetailFormatter(DetailFormatter formatter) {
  std::lock_guard lock(mutex_);
  detail_formatter_ = std::move(formatter);
}

// Returns the wait until the elapsed time reaches its next whole second, even when the text stays
// the same: 2.3 s elapsed gives 0.7 s, exactly 2 s gives 1 s. Empty when hidden or without a
// download.
std::optional<std::chrono::steady_clock::duration> StatusWindow::UpdateElapsedTime(
    std::chrono::steady_clock::time_point now) {
  using std::chrono::seconds;
  std::optional<std::chrono::steady_clock::duration> next;
  Update([&] {
    if (hidden_ || !download_since_) return false;
    const auto elapsed = std::max(now - *download_since_, std::chrono::steady_clock::duration{});
    const auto whole = std::chrono::floor<seconds>(elapsed);
    next = whole + seconds(1) - elapsed;
    Widget* label = FindLabel(content_, "timeLabel");
    std::string text;
    // The formatter runs under the lock, so it must not call back into this window.
    if (total_bytes_ != 0 && detail_formatter_) {
      rate_.Add(now, done_bytes_);
      text =
          detail_formatter_(elapsed, done_bytes_, total_bytes_, rate_.Rate(), rate_.Foretold(now));
    } else {
      text = FormatElapsed(elapsed);
    }
    if (label == nullptr || label->text == text) return false;
    label->text = std::move(text);
    return true;
  });
  return next;
}

// Bars are shared, not copied, so a bar may show a newer value than the snapshot's version.
WindowSnapshot StatusWindow::Snapshot() const {
  std::lock_guard lock(mutex_);
  return WindowSnapshot{.title = title_,
                        .content = content_,
                        .centre_count = centre_count_,
                        .hidden = hidden_,
                        .min_width = min_width_,
                        .min_height = min_height_,
                        .version = version_,
                        .hint = hint_,
                        .copy_text = copy_text_};
}

// Update calls its own copy, so a replaced waker may still run once afterwards.
void StatusWindow::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace tb
