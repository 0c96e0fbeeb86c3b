// Shows frames drawn in memory in a window of the X server: the one place
// that talks to Xlib directly, beside GLFW, which owns the connection and
// the window.
#pragma once

#include <memory>

#include "base/error.h"
#include "ui/soft_raster.h"

struct GLFWwindow;

namespace tb {

// A connection to the X display, open while this lives.
class X11Connection {
 public:
  // Opens a connection to the display that DISPLAY names. Fails with "X11:
  // Failed to open display <name>" when none can be made. Any thread.
  static Result<X11Connection> Open();
  ~X11Connection();
  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;

 private:
  explicit X11Connection(void* display) : display_(display) {}
  void* display_ = nullptr;  // Xlib's Display, closed at the end
};

class X11Image {
 public:
  // For `window`, a GLFW window made without a client API. Fails with a
  // text saying why when the window's visual is not a true-colour one (the
  // pixels could not be told apart). Main thread.
  static Result<std::unique_ptr<X11Image>> For(GLFWwindow* window);
  ~X11Image();
  X11Image(const X11Image&) = delete;
  X11Image& operator=(const X11Image&) = delete;

  // Copies `frame` to the window, from its top-left corner, in the window's
  // own pixel format, and sends it to the server at once: the whole frame
  // when `whole` (the window's content was lost) or its size changed, else
  // only the rectangle around the pixels that differ from the frame put
  // before (a moving bar is a strip of the window, not all of it). Main
  // thread.
  void Put(const PixelFrame& frame, bool whole);

  struct State;

 private:
  explicit X11Image(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tb
