// The status window on screen: a GLFW window whose content Dear ImGui draws
// from snapshots of the screen model. It and the modules it draws with
// (font_atlas, soft_raster, x11_image, x11_pixels) make the view library,
// the only one that knows the toolkit; the program alone links it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "ui/status_window.h"
#include "ui/x11_image.h"

namespace tb {

class GlfwWindow {
 public:
  // Whether the X display can be reached: connects to it, trying again a few
  // times within about 0.3 s when the server drops the connection (a few
  // milliseconds, where starting the toolkit in Open takes tens). Fails with
  // "cannot open a window: <why>" when there is no display. The connection
  // is to be held until Open has returned: an X server may reset itself
  // when its last client leaves (Xvfb does, and runs its keymap compiler
  // again), which letting go at once could cause. Any thread.
  static Result<X11Connection> Connect();

  // Opens the window, not yet shown and not resizable by the user, at the
  // model's size times the desktop's scale, and makes the model wake the
  // event loop after every change. Main thread only, once per process. Fails
  // with "cannot open a window: <why>" when there is no X display or its
  // windows cannot show true colours. Frames are drawn in memory: no GPU
  // driver is loaded.
  static Result<std::unique_ptr<GlfwWindow>> Open(StatusWindow& model);
  ~GlfwWindow();

  // Shows the window and runs the event loop until the user closes it. Draws
  // only when the model changed (and while a new layout settles); applies
  // title, size, centring and hiding. Main thread only.
  void Run();

  // What one drawn frame looked like, for tests and tools.
  struct FrameReport {
    int window_width = 0, window_height = 0;    // the window's size, pixels
    int content_width = 0, content_height = 0;  // what the drawn content needs
    int work_width = 0, work_height = 0;        // the monitor's work area
    std::u32string missing;                     // characters of the drawn texts without a glyph
    std::uint64_t version = 0;                  // of the snapshot drawn
  };
  // Calls `observer` after every drawn frame, on the main thread.
  void SetFrameObserver(std::function<void(const FrameReport&)> observer);

  struct State;

 private:
  explicit GlfwWindow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tb
