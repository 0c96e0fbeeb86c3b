// A test-only program that opens the real window on one screen, for looking
// at it and taking screenshots:
//   screen_viewer download          the download screen, bars at 1/3 and 2/3
//   screen_viewer message <text>    the message screen
//   screen_viewer error <text>      the "fail_download" error screen
// It runs until the window is closed or the process is signalled.
#include <iostream>
#include <string>

#include "base/exit.h"
#include "ui/glfw_window.h"
#include "ui/status_window.h"

int main(int argc, char** argv) {
  const std::string screen = argc > 1 ? argv[1] : "download";
  const std::string text = argc > 2 ? argv[2] : "";
  static tb::StatusWindow window("TarvolinBootstrap");
  auto view = tb::GlfwWindow::Open(window);
  if (!view) {
    std::cerr << "screen_viewer: " << view.error().text() << "\n";
    return 2;
  }
  if (screen == "download") {
    window.SetTitle("Brackwold - Bootstrap");
    const auto bars = window.ShowDownloadScreen("Downloading...", "Elapsed time:");
    bars.main->SetValue(1.0 / 3);
    bars.file->SetValue(2.0 / 3);
    window.SetLabel("filenameLabel", text.empty() ? "launcher/libs/résumé-1.2.jar" : text);
  } else if (screen == "message") {
    window.ShowMessage(text);
  } else if (screen == "error") {
    window.ShowError("Failed to download new launcher:", tb::Error(text));
  } else {
    std::cerr << "screen_viewer: unknown screen " << screen << "\n";
    return 2;
  }
  (*view)->Run();
  tb::ExitNow(0);
}
