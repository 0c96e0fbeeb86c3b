#include "ui/x11_image.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ui/x11_pixels.h"

// Last: Xlib's headers define macros (Status, None, Bool) that would
// rewrite the names of the headers above.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>
// Xlib's macro for its own result type; ours is meant below.
#undef Status

namespace tb {

Result<X11Connection> X11Connection::Open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return Fail(std::string("X11: Failed to open display ") + XDisplayName(nullptr));
  }
  return X11Connection(display);
}

X11Connection::~X11Connection() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
    display_ = std::exchange(other.display_, nullptr);
  }
  return *this;
}

struct X11Image::State {
  Display* display = nullptr;
  Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  PixelConverter pixels{ChannelMasks{}};
  std::vector<char> converted;  // the frame in the server's format, when it is not ours
  PixelFrame shown;             // the frame put before
};

Result<std::unique_ptr<X11Image>> X11Image::For(GLFWwindow* window) {
  auto state = std::make_unique<State>();
  state->display = glfwGetX11Display();
  state->window = glfwGetX11Window(window);
  if (state->display == nullptr || state->window == 0) return Fail("no X11 window");
  XWindowAttributes attributes;
  if (XGetWindowAttributes(state->display, state->window, &attributes) == 0) {
    return Fail("the X11 window cannot be read");
  }
  Visual* visual = attributes.visual;
  if (visual == nullptr || (visual->c_class != TrueColor && visual->c_class != DirectColor)) {
    return Fail("the display has no true-colour visual");
  }
  state->visual = visual;
  state->depth = attributes.depth;
  state->pixels = PixelConverter({visual->red_mask, visual->green_mask, visual->blue_mask});
  state->gc = XCreateGC(state->display, state->window, 0, nullptr);
  if (state->gc == nullptr) return Fail("no X11 graphics context");
  return std::unique_ptr<X11Image>(new X11Image(std::move(state)));
}

X11Image::X11Image(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Image::~X11Image() { XFreeGC(state_->display, state_->gc); }

void X11Image::Put(const PixelFrame& frame, bool whole) {
  State& s = *state_;
  if (frame.width <= 0 || frame.height <= 0) return;
  PixelRect put{0, 0, frame.width, frame.height};
  if (!whole && s.shown.width == frame.width && s.shown.height == frame.height) {
    put = ChangedRect(s.shown, frame);
    if (put.width == 0) return;
  }
  XImage* image =
      XCreateImage(s.display, s.visual, static_cast<unsigned>(s.depth), ZPixmap, 0, nullptr,
                   static_cast<unsigned>(frame.width), static_cast<unsigned>(frame.height), 32, 0);
  if (image == nullptr) return;
  // The frame's own pixels go out as they are where the server reads them
  // the same way (nearly every desktop); otherwise each one is converted.
  const bool same = s.pixels.IsNative(image->bits_per_pixel, image->byte_order == LSBFirst);
  if (same) {
    image->data = const_cast<char*>(reinterpret_cast<const char*>(frame.pixels.data()));
  } else {
    // Only the pixels that go out are converted; the rest of the buffer is
    // never read.
    s.converted.resize(static_cast<std::size_t>(image->bytes_per_line) * frame.height);
    image->data = s.converted.data();
    for (int y = put.y; y < put.y + put.height; ++y) {
      for (int x = put.x; x < put.x + put.width; ++x) {
        const std::uint32_t p = frame.pixels[static_cast<std::size_t>(y) * frame.width + x];
        XPutPixel(image, x, y, s.pixels.Convert(p));
      }
    }
  }
  XPutImage(s.display, s.window, s.gc, image, put.x, put.y, put.x, put.y,
            static_cast<unsigned>(put.width), static_cast<unsigned>(put.height));
  // The pixels are the frame's or `converted`: not Xlib's to free.
  image->data = nullptr;
  XDestroyImage(image);
  XFlush(s.display);
  s.shown = frame;
}

}  // namespace tb
