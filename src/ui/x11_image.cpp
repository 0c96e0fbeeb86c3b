#include "ui/x11_image.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// Where a colour channel of 0..255 goes in a pixel of the visual whose
// channel mask is `mask`: shifted so that its top bit meets the mask's.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;  // left when positive, right when negative

  explicit Channel(unsigned long m) : mask(m) {
    const int top = m == 0 ? 0 : static_cast<int>(std::bit_width(m));
    shift = top - 8;
  }

  unsigned long Place(std::uint32_t value) const {
    const unsigned long v = value;
    return (shift >= 0 ? v << shift : v >> -shift) & mask;
  }
};

}  // namespace

struct X11Image::State {
  Display* display = nullptr;
  Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  Channel red{0}, green{0}, blue{0};
  std::vector<char> converted;  // the frame in the server's format, when it is not ours
  PixelFrame shown;             // the frame put before
};

namespace {

// The smallest rectangle that holds every pixel in which `now` differs from
// `before` (of the same size); empty (width 0) when none does.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
Rect Changed(const PixelFrame& before, const PixelFrame& now) {
  int top = now.height, bottom = -1, left = now.width, right = -1;
  for (int y = 0; y < now.height; ++y) {
    const std::uint32_t* a = before.pixels.data() + static_cast<std::size_t>(y) * now.width;
    const std::uint32_t* b = now.pixels.data() + static_cast<std::size_t>(y) * now.width;
    if (std::equal(a, a + now.width, b)) continue;
    top = std::min(top, y);
    bottom = y;
    int l = 0, r = now.width - 1;
    while (a[l] == b[l]) ++l;
    while (a[r] == b[r]) --r;
    left = std::min(left, l);
    right = std::max(right, r);
  }
  if (bottom < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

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
  state->red = Channel(visual->red_mask);
  state->green = Channel(visual->green_mask);
  state->blue = Channel(visual->blue_mask);
  state->gc = XCreateGC(state->display, state->window, 0, nullptr);
  if (state->gc == nullptr) return Fail("no X11 graphics context");
  return std::unique_ptr<X11Image>(new X11Image(std::move(state)));
}

X11Image::X11Image(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Image::~X11Image() { XFreeGC(state_->display, state_->gc); }

void X11Image::Put(const PixelFrame& frame, bool whole) {
  State& s = *state_;
  if (frame.width <= 0 || frame.height <= 0) return;
  Rect put{0, 0, frame.width, frame.height};
  if (!whole && s.shown.width == frame.width && s.shown.height == frame.height) {
    put = Changed(s.shown, frame);
    if (put.width == 0) return;
  }
  XImage* image =
      XCreateImage(s.display, s.visual, static_cast<unsigned>(s.depth), ZPixmap, 0, nullptr,
                   static_cast<unsigned>(frame.width), static_cast<unsigned>(frame.height), 32, 0);
  if (image == nullptr) return;
  // The frame's own pixels go out as they are where the server reads them
  // the same way (nearly every desktop); otherwise each one is converted.
  const bool same =
      image->bits_per_pixel == 32 && s.red.mask == 0xFF0000 && s.green.mask == 0xFF00 &&
      s.blue.mask == 0xFF &&
      image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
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
        XPutPixel(image, x, y,
                  s.red.Place((p >> 16) & 0xFF) | s.green.Place((p >> 8) & 0xFF) |
                      s.blue.Place(p & 0xFF));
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
