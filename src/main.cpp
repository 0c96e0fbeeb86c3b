// The entry point: version, command line, the window and its event loop on
// the main thread, the worker thread, and the exit status.
#include <pthread.h>
#include <signal.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <latch>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/exit.h"
#include "base/heap.h"
#include "net/open_files.h"
#include "startup/bootstrap.h"
#include "startup/cli.h"
#include "startup/program_texts.h"
#include "startup/settings.h"
#include "ui/glfw_window.h"
#include "ui/status_window.h"
#include "ui/translations.h"

namespace {

// SIGINT and SIGTERM, blocked in every thread and taken by one waiter.
sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, as its heap is made with it.
  tb::ReserveThreadHeaps();
  // Before any thread exists (the GL driver starts some), so that every
  // thread inherits the mask and only the waiter below takes the signals.
  const sigset_t signals = EndSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A closed standard output or a peer that hangs up must not end the
  // process: a failed write is an error value, never a signal. The launcher
  // gets default dispositions back.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string_view version_text = tb::BootstrapVersionText();
  const auto version = tb::ParseVersion(version_text);
  if (!version) {
    std::cout << "Failed to parse bootstrap version to an int!\n"
              << "Version found:  " << version_text << "\n";
    std::cerr << version.error().text() << "\n";
    tb::ExitNow(2);
  }

  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  // The catalogs are read here only for the usage and -version: a start
  // leaves them to the worker.
  const auto command = tb::ParseCommandLine(argc > 0 ? argv[0] : "", args, [] {
    return tb::RenderProgramTexts(
        *tb::GetLocalizer([](const char* name) { return std::getenv(name); }),
        tb::DecodeSettings(tb::BootstrapSettingsDocument()));
  });
  if (command.action == tb::CommandLine::Action::kPrint) {
    std::cout << command.message;
    tb::ExitNow(0);
  }
  if (command.action == tb::CommandLine::Action::kExit) {
    std::cerr << command.message;
    tb::ExitNow(command.status);
  }
  // Given back by the worker just before the launcher starts.
  const tb::OpenFileLimit player_limit = tb::RaiseOpenFileLimit();

  std::thread([signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    // Whatever runs is abandoned, the window hidden or not.
    tb::ExitNow(0);
  }).detach();

  // Starting the toolkit (in Open) sets the character type from the
  // environment when it is still "C", for keyboard input. Done here, before
  // the worker exists, which runs meanwhile: it then runs under one locale
  // throughout.
  if (std::strcmp(std::setlocale(LC_CTYPE, nullptr), "C") == 0) std::setlocale(LC_CTYPE, "");

  static tb::StatusWindow window("TarvolinBootstrap");
  auto no_window = [](const tb::Error& error) {
    std::cerr << "tarvolin-bootstrap: " << error.text() << "\n";
    tb::ExitNow(2);
  };

  // The worker talks only to the screen model, so it starts before the
  // window exists: making the window then overlaps the fetches and checks
  // instead of delaying them. Everything the worker shows meanwhile appears
  // when the window does.
  // The worker decides how the start ends; only here does the process end.
  // A worker that returns nothing leaves an error screen, and the process
  // waits for the window to be closed.
  // It starts before the display is reached too: until then it only reads
  // (fetching the documents, hashing the installed files), and it writes
  // nothing until this thread reached the display, so a start without one
  // ends below with nothing changed.
  static std::latch connected(1);
  std::thread([bs_version = *version, base_path = command.path, player_limit] {
    if (const std::optional<int> status =
            tb::RunWorker(window, bs_version, base_path, player_limit, [] { connected.wait(); })) {
      tb::ExitNow(*status);
    }
  }).detach();

  auto view = [&] {
    // Held until the toolkit has a connection of its own.
    const auto reached = tb::GlfwWindow::Connect();
    if (!reached) no_window(reached.error());
    connected.count_down();
    return tb::GlfwWindow::Open(window);
  }();
  if (!view) no_window(view.error());

  (*view)->Run();
  // The window was closed: end at once, whatever the worker is doing.
  tb::ExitNow(0);
}
