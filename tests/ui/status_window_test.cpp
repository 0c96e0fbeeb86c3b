/*
 * Exercises the window's model without opening a real window: operations change the title, size,
 * widgets and labels, and the tests read the result through Snapshot(). A snapshot's version tells
 * whether anything changed, and the waker is called so that a view can follow. Bars are reached
 * through pointers, the same ones in a snapshot as in the result of ShowDownloadScreen, so they
 * are written and drawn outside the snapshot. Time is passed in as time points set ahead of the
 * clock, so no test has to sleep.
 */
#include "ui/status_window.h"

#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <thread>

namespace tb {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Flattens a widget tree into strings in display order, so a whole screen can be compared at once.
// A row has no entry of its own: it recurses and puts "row:" before each child's text. A bar gives
// a fixed mark, as its text belongs to the bar and changes when drawn.
std::vector<std::string> Texts(const std::vector<Widget>& widgets) {
  std::vector<std::string> texts;
  for (const auto& w : widgets) {
    switch (w.kind) {
      case Widget::Kind::kLabel:
        texts.push_back(w.text);
        break;
      case Widget::Kind::kBar:
        texts.push_back("<bar>");
        break;
      case Widget::Kind::kRow:
        for (auto& t : Texts(w.children)) texts.push_back("row:" + t);
        break;
    }
  }
  return texts;
}

TEST(StatusWindow, StartsWithItsTitleAndFixedSize) {
  StatusWindow window("TarvolinBootstrap");
  const auto s = window.Snapshot();
  EXPECT_EQ(s.title, "TarvolinBootstrap");
  EXPECT_EQ(s.min_width, 600);
  EXPECT_EQ(s.min_height, 200);
  EXPECT_TRUE(s.content.empty());
  EXPECT_FALSE(s.hidden);
  EXPECT_EQ(s.centre_count, 0u);
}

// Each axis grows on its own: from 600 x 200, GrowTo(800, 150) gives 800 x 200, and GrowTo(100,
// 260) then gives 800 x 260.
TEST(StatusWindow, GrowsButNeverShrinks) {
  StatusWindow window("t");
  window.GrowTo(800, 150);
  EXPECT_EQ(window.Snapshot().min_width, 800);
  EXPECT_EQ(window.Snapshot().min_height, 200);
  const auto version = window.Snapshot().version;
  window.GrowTo(700, 190);  // smaller on both axes: no change at all
  EXPECT_EQ(window.Snapshot().version, version);
  EXPECT_EQ(window.Snapshot().min_width, 800);
  window.GrowTo(100, 260);
  EXPECT_EQ(window.Snapshot().min_width, 800);
  EXPECT_EQ(window.Snapshot().min_height, 260);
}

// centre_count is a running count, not a flag, so two messages shown before one snapshot still
// read as 2.
TEST(StatusWindow, MessageScreenReplacesContentAndCentresEveryTime) {
  StatusWindow window("t");
  window.ShowMessage("first");
  window.ShowMessage("second");
  const auto s = window.Snapshot();
  EXPECT_EQ(Texts(s.content), std::vector<std::string>{"second"});
  EXPECT_EQ(s.centre_count, 2u);
}

TEST(StatusWindow, ShowErrorWithoutErrorChangesNothing) {
  StatusWindow window("t");
  window.ShowMessage("hello");
  window.SetTitle("Brand - Bootstrap");
  const auto before = window.Snapshot();
  EXPECT_FALSE(window.ShowError("fail_download", std::nullopt));
  const auto after = window.Snapshot();
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(Texts(after.content), Texts(before.content));
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.centre_count, before.centre_count);
}

TEST(StatusWindow, ErrorScreenShowsCaptionThenTheErrorTextUntouched) {
  StatusWindow window("t");
  // Quotes and template braces in the error must come out as they went in, which would fail if the
  // text were expanded like a catalog message.
  const std::string text = "Get \"https://x/{{.Err}}\": 404 Not Found";
  EXPECT_TRUE(window.ShowError("Failed to download new launcher:", Error(text)));
  const auto s = window.Snapshot();
  EXPECT_EQ(Texts(s.content), (std::vector<std::string>{"Failed to download new launcher:", text}));
  EXPECT_EQ(s.centre_count, 1u);
}

TEST(StatusWindow, DownloadScreenHasItsWidgetsAndDoesNotCentre) {
  StatusWindow window("t");
  const auto bars = window.ShowDownloadScreen("Downloading...", "Elapsed time:");
  const auto s = window.Snapshot();
  EXPECT_EQ(Texts(s.content), (std::vector<std::string>{"Downloading...", "row:Elapsed time:",
                                                        "row:00:00:00", "<bar>", "-", "<bar>"}));
  // Indexes here count top-level widgets, where the row is one entry although Texts() lists two
  // strings for it. Hence the bars are at 2 and 4 and the file name at 3.
  EXPECT_EQ(s.content[1].children[1].id, "timeLabel");
  EXPECT_EQ(s.content[3].id, "filenameLabel");
  EXPECT_EQ(s.content[2].bar, bars.main);
  EXPECT_EQ(s.content[4].bar, bars.file);
  EXPECT_EQ(bars.main->Text(), "0%");
  EXPECT_EQ(bars.file->Text(), "0%");
  EXPECT_EQ(s.centre_count, 0u);
}

TEST(StatusWindow, BarWritesAndLabelsWakeTheView) {
  StatusWindow window("t");
  int wakes = 0;
  // The waker runs outside the model's lock, so it may read the model.
  window.SetWaker([&] {
    window.Snapshot();
    ++wakes;
  });
  const auto bars = window.ShowDownloadScreen("Downloading...", "Elapsed time:");
  const auto v0 = window.Snapshot().version;
  bars.file->SetValue(0.5);
  EXPECT_GT(window.Snapshot().version, v0);
  window.SetLabel("filenameLabel", "launcher/lib/a.jar");
  EXPECT_EQ(window.Snapshot().content[3].text, "launcher/lib/a.jar");
  // One wake each for showing the screen, writing the bar and changing the label.
  EXPECT_EQ(wakes, 3);

  // An unknown label id and an unchanged text are both no-ops: neither the version nor the wake
  // count moves.
  const auto v1 = window.Snapshot().version;
  window.SetLabel("noSuchLabel", "x");
  window.SetLabel("filenameLabel", "launcher/lib/a.jar");  // same text
  EXPECT_EQ(window.Snapshot().version, v1);
  EXPECT_EQ(wakes, 3);
}

TEST(StatusWindow, ElapsedTimeTicksOnlyWhileTheDownloadScreenShows) {
  StatusWindow window("t");
  const auto now = steady_clock::now();
  EXPECT_FALSE(window.UpdateElapsedTime(now));

  window.ShowDownloadScreen("Downloading...", "Elapsed time:");
  // The result is the wait until the label next changes, so it is above zero and at most a second.
  // 3725 s is 1 h 2 min 5 s; the few microseconds since the screen opened are cut off.
  const auto next = window.UpdateElapsedTime(steady_clock::now() + seconds(3725));
  ASSERT_TRUE(next);
  EXPECT_GT(*next, steady_clock::duration::zero());
  EXPECT_LE(*next, seconds(1));
  EXPECT_EQ(window.Snapshot().content[1].children[1].text, "01:02:05");

  window.Hide();
  EXPECT_FALSE(window.UpdateElapsedTime(steady_clock::now()));

  StatusWindow replaced("t");
  replaced.ShowDownloadScreen("Downloading...", "Elapsed time:");
  replaced.ShowMessage("failed");
  EXPECT_FALSE(replaced.UpdateElapsedTime(steady_clock::now() + seconds(5)));
}

TEST(StatusWindow, ElapsedTimeCarriesTheByteDetailOnceATotalIsKnown) {
  StatusWindow window("t");
  // Records what the formatter is given, as its text.
  window.SetDetailFormatter([](steady_clock::duration elapsed, std::uint64_t done,
                               std::uint64_t total, std::optional<double> rate,
                               std::optional<double> foretold) {
    // The rate and the foretold time appear only when present, so the label shows exactly which
    // values reached the formatter.
    return FormatElapsed(elapsed) + " " + std::to_string(done) + "/" + std::to_string(total) +
           (rate ? " @" + std::to_string(static_cast<int>(*rate)) : "") +
           (foretold ? " ~" + std::to_string(std::lround(*foretold)) : "");
  });
  auto label = [&] { return window.Snapshot().content[1].children[1].text; };
  window.SetDownloadBytes(5, 10);  // no download screen yet: ignored
  window.ShowDownloadScreen("Downloading...", "Elapsed time:");
  // Taken after the screen opened, so the true elapsed time is slightly more than each whole
  // second added below and truncates to it.
  const auto start = steady_clock::now();
  window.UpdateElapsedTime(start + seconds(1));
  EXPECT_EQ(label(), "00:00:01");  // no bytes: the elapsed time alone

  // With a total of 0 the formatter is not used; it would have given "00:00:02 100/0".
  window.SetDownloadBytes(100, 0);  // no total yet
  window.UpdateElapsedTime(start + seconds(2));
  EXPECT_EQ(label(), "00:00:02");

  window.SetDownloadBytes(100, 1000);
  window.UpdateElapsedTime(start + seconds(3));
  EXPECT_EQ(label(), "00:00:03 100/1000");  // one sample: no rate
  window.SetDownloadBytes(300, 1000);
  // The update takes the sample at the time it is given: 200 more bytes in one second is 200 a
  // second. The steps are a full second because closer samples do not count.
  window.UpdateElapsedTime(start + seconds(4));
  EXPECT_EQ(label(), "00:00:04 300/1000 @200");
  // What the run foretells is counted down as time passes.
  window.ForetellTimeLeft(10);
  window.SetDownloadBytes(400, 1000);
  window.UpdateElapsedTime(start + seconds(5));
  // The rate spans all samples so far: 300 bytes in 2 s is 150. The foretold 10 s run from the
  // real clock, still close to start, so 5 are left; counting from the last update would give 9.
  EXPECT_EQ(label(), "00:00:05 400/1000 @150 ~5");

  // A new download screen forgets the bytes of the last one.
  window.ShowDownloadScreen("Downloading...", "Elapsed time:");
  window.UpdateElapsedTime(steady_clock::now());
  EXPECT_EQ(label(), "00:00:00");
}

TEST(StatusWindow, ErrorAndFailureScreensCanBeCopiedOtherScreensNot) {
  StatusWindow window("t");
  window.ShowMessage("Fetching launcher updates...");
  EXPECT_EQ(window.Snapshot().copy_text, "");
  EXPECT_EQ(window.Snapshot().hint, "");

  // Passing a hint is what makes a message copyable; the same call without one leaves copy_text
  // empty.
  window.ShowMessage("Failed to initialize: no HOME", "Press Ctrl+C to copy this message.");
  auto s = window.Snapshot();
  EXPECT_EQ(s.copy_text, "Failed to initialize: no HOME");
  EXPECT_EQ(s.hint, "Press Ctrl+C to copy this message.");
  // The hint is not part of the content: the screen's texts stay as they were.
  EXPECT_EQ(Texts(s.content), std::vector<std::string>{"Failed to initialize: no HOME"});

  window.ShowError("Failed to download new launcher:", Error("Get \"https://x\": EOF"));
  s = window.Snapshot();
  // An error screen can be copied even without a hint, as caption and error joined by a line
  // break. The previous screen's hint is gone.
  EXPECT_EQ(s.copy_text, "Failed to download new launcher:\nGet \"https://x\": EOF");
  EXPECT_EQ(s.hint, "");

  window.ShowDownloadScreen("Downloading...", "Elapsed time:");
  EXPECT_EQ(window.Snapshot().copy_text, "");
}

TEST(StatusWindow, OperationsFromManyThreadsKeepTheModelWhole) {
  StatusWindow window("t");
  std::atomic<int> wakes = 0;
  window.SetWaker([&] { ++wakes; });
  const auto bars = window.ShowDownloadScreen("Downloading...", "Elapsed time:");
  std::atomic<bool> stop = false;
  std::thread drawer([&] {
    while (!stop) {
      for (const auto& w : window.Snapshot().content) {
        if (w.kind == Widget::Kind::kBar) w.bar->Draw();
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // ShowError replaces the download screen at i = 0, yet the writers go on using the bars, so
    // these must outlive their place in the content.
    writers.emplace_back([&, t] {
      for (int i = 0; i <= 1000; ++i) {
        bars.main->SetValue(i / 1000.0);
        bars.file->SetValue(i / 1000.0);
        if (i % 100 == 0)
          window.ShowError("Failed to download new launcher:", Error("e" + std::to_string(t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the drawer keeps taking snapshots for as long as
  // they write.
  stop = true;
  drawer.join();
  const auto s = window.Snapshot();
  ASSERT_EQ(s.content.size(), 2u);
  EXPECT_EQ(s.content[1].text.substr(0, 1), "e");
  // Each writer's last write is 1000 / 1000.0, so whichever finishes last leaves 1.0, unless a
  // concurrent Draw() stored an older value back over it.
  EXPECT_EQ(bars.main->Value(), 1.0);
  // Four writers make 1001 writes to each of two bars, 8008 in all, so bar writes must wake the
  // view even after their screen was replaced.
  EXPECT_GT(wakes.load(), 8000);
}

}  // namespace
}  // namespace tb
