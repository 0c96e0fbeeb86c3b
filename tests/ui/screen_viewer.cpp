// A test-only program that opens the real window on one screen, for looking
// at it, taking pictures of it and checking how it lays out:
//   screen_viewer [--lang en|fr] [--report] <screen> [text]
// with <screen> one of
//   first             the first message ("fetching_launcher_updates")
//   download          the download screen, bars at 1/3 and 2/3, and bytes
//                     arriving at 9.6 MiB/s from 48.2 of 143.8 MiB
//                     (`text`, if given, is the file name)
//   error <text>      the "fail_download" error screen with `text`
//   failure <text>    the "failed_init" screen with `text`
//   message <text>    a message screen with `text` as it is
// Texts come from the catalogs of the language (English by default).
// --report prints a line "FRAME <json>" on standard output whenever a drawn
// frame differs from the last one: the window's and the content's size in
// pixels, the work area, and the characters drawn without a glyph.
// It runs until the window is closed or the process is signalled.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "base/exit.h"
#include "ui/download_detail.h"
#include "ui/glfw_window.h"
#include "ui/status_window.h"
#include "ui/translations.h"

namespace {

std::string FrameJson(const tb::GlfwWindow::FrameReport& r) {
  std::string missing;
  for (const char32_t c : r.missing) {
    missing += (missing.empty() ? "" : ",") + std::to_string(static_cast<unsigned>(c));
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"window\":[%d,%d],\"content\":[%d,%d],\"work\":[%d,%d],\"missing\":[",
                r.window_width, r.window_height, r.content_width, r.content_height, r.work_width,
                r.work_height);
  return text + missing + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string language = "en";
  bool report = false;
  int arg = 1;
  for (; arg < argc; ++arg) {
    const std::string a = argv[arg];
    if (a == "--lang" && arg + 1 < argc) {
      language = argv[++arg];
    } else if (a == "--report") {
      report = true;
    } else {
      break;
    }
  }
  const std::string screen = arg < argc ? argv[arg] : "download";
  const std::string text = arg + 1 < argc ? argv[arg + 1] : "";

  const auto localizer = tb::GetLocalizer([&](const char* name) -> const char* {
    return std::string_view(name) == "LANGUAGE" ? language.c_str() : nullptr;
  });
  auto say = [&](const char* id, const tb::RenderData* data = nullptr) {
    auto r = localizer->Localize(id, data);
    return r ? *r : r.error().text();
  };

  static tb::StatusWindow window("TarvolinBootstrap");
  auto view = tb::GlfwWindow::Open(window);
  if (!view) {
    std::cerr << "screen_viewer: " << view.error().text() << "\n";
    return 2;
  }
  if (report) {
    (*view)->SetFrameObserver([last = std::string()](const auto& frame) mutable {
      std::string line = FrameJson(frame);
      if (line == last) return;
      last = line;
      std::cout << "FRAME " << line << std::endl;
    });
  }
  window.SetTitle("Brackwold - Bootstrap");
  if (screen == "first") {
    window.ShowMessage(say("fetching_launcher_updates"));
  } else if (screen == "download") {
    window.SetDetailFormatter(tb::LocalizedDownloadDetail(*localizer));
    const auto bars = window.ShowDownloadScreen(say("downloading"), say("elapsed_time"));
    bars.main->SetValue(1.0 / 3);
    bars.file->SetValue(2.0 / 3);
    window.SetLabel("filenameLabel", text.empty() ? "launcher/libs/résumé-1.2.jar" : text);
    // Bytes arrive at a steady 9.6 MiB/s, as from a download run.
    std::thread([] {
      constexpr double kMiB = 1024 * 1024;
      double done = 48.2 * kMiB;
      for (;;) {
        window.SetDownloadBytes(static_cast<std::uint64_t>(done),
                                static_cast<std::uint64_t>(143.8 * kMiB));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = std::min(done + 0.96 * kMiB, 143.8 * kMiB);
      }
    }).detach();
  } else if (screen == "error") {
    window.ShowError(say("fail_download"), tb::Error(text), say("copy_hint"));
  } else if (screen == "failure") {
    const tb::RenderData data{{"Err", text}};
    window.ShowMessage(say("failed_init", &data), say("copy_hint"));
  } else if (screen == "message") {
    window.ShowMessage(text);
  } else {
    std::cerr << "screen_viewer: unknown screen " << screen << "\n";
    return 2;
  }
  (*view)->Run();
  tb::ExitNow(0);
}
