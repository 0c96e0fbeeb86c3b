#include "ui/glfw_window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ui/font_atlas.h"
#include "ui/soft_raster.h"
#include "ui/text_layout.h"
#include "ui/x11_image.h"

namespace tb {

namespace {

using Clock = std::chrono::steady_clock;

// Drawing more often than this gains nothing a user can see; bars written
// thousands of times a second must not cost a frame each.
constexpr auto kFrameInterval = std::chrono::milliseconds(16);
// An X server may close a new connection before setting it up while other
// clients connect (Xvfb does, now and then): the display is tried again a
// moment later before the program gives up on a window.
constexpr int kConnectAttempts = 4;
constexpr auto kConnectRetryDelay = std::chrono::milliseconds(100);

// How long an empty window waits for its first screen before it shows: the
// worker's first screen comes at once, and showing the window before it
// would show it blank and then make it jump to the centre.
constexpr auto kFirstScreenGrace = std::chrono::milliseconds(300);

constexpr float kFontSize = 17.0f;

// Room kept free around the window on each side of its monitor's work area
// (in units of the desktop's scale): a window manager's frame goes there.
constexpr int kScreenMargin = 40;

const ImU32 kTextColour = IM_COL32(26, 26, 26, 255);
const ImU32 kHintColour = IM_COL32(96, 96, 96, 255);
const ImU32 kOnFillColour = IM_COL32(255, 255, 255, 255);
const ImU32 kBarBackground = IM_COL32(255, 255, 255, 255);
const ImU32 kBarBorder = IM_COL32(150, 150, 150, 255);
const ImU32 kBarFill = IM_COL32(53, 116, 212, 255);

// The toolkit's last error text, for the failure to open the window. Errors
// may also be reported on other threads (waking the loop), hence the lock.
std::mutex last_error_mutex;
std::string last_error;

void OnGlfwError(int, const char* description) {
  std::lock_guard lock(last_error_mutex);
  last_error = description;
}

std::string LastGlfwError() {
  std::lock_guard lock(last_error_mutex);
  return last_error;
}

int Scaled(int units, float scale) {
  return static_cast<int>(std::ceil(static_cast<float>(units) * scale));
}

// The monitor that holds the point (x, y); the primary one otherwise.
GLFWmonitor* MonitorAt(int x, int y) {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    int mx, my;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (mode && x >= mx && x < mx + mode->width && y >= my && y < my + mode->height) {
      return monitors[i];
    }
  }
  return glfwGetPrimaryMonitor();
}

}  // namespace

struct GlfwWindow::State {
  State(StatusWindow& m, GLFWwindow* w, float sc) : model(m), window(w), scale(sc) {}

  StatusWindow& model;
  GLFWwindow* window = nullptr;
  float scale = 1;
  bool damaged = true;  // the window system asked for a redraw
  // Set by the first wake after the loop last looked at the model: bars
  // written thousands of times a second then cost one event, not thousands.
  std::atomic<bool> wake_pending{false};

  // What has been applied to the real window.
  std::string title;
  int width = 0, height = 0;  // pixels
  std::uint64_t centred = 0;
  bool shown = false;

  // The work area of the window's monitor, and the largest window that fits
  // in it with the margin (pixels).
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  int max_width = 1 << 20, max_height = 1 << 20;

  std::unique_ptr<FontAtlas> fonts;
  std::unique_ptr<X11Image> image;
  PixelFrame frame;  // the last frame drawn, kept for its memory
  std::function<void(const GlfwWindow::FrameReport&)> observer;

  // Draws `snap` and puts it into the window: whole when `whole`, else only
  // where it changed since the frame before.
  void DrawFrame(const WindowSnapshot& snap, bool whole, float& content_width,
                 float& content_height);
  void MeasureWorkArea();
  void Centre();
  void Report(const WindowSnapshot& snap, float content_width, float content_height);
};

namespace {

// Draws one bar across the available width: the filled share from the left
// and the percentage centred, in white over the fill and dark elsewhere.
float DrawBar(ProgressBar& bar) {
  const ProgressBar::Drawn drawn = bar.Draw();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(ImGui::GetContentRegionAvail().x, ImGui::GetFrameHeight());
  ImGui::Dummy(size);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + size.x, pos.y + size.y);
  const float fill_x = pos.x + std::floor(size.x * drawn.ratio);
  list->AddRectFilled(pos, end, kBarBackground);
  list->AddRectFilled(pos, ImVec2(fill_x, end.y), kBarFill);
  list->AddRect(pos, end, kBarBorder);

  const ImVec2 text_size = ImGui::CalcTextSize(drawn.text.c_str());
  const ImVec2 text_pos(std::floor(pos.x + (size.x - text_size.x) / 2),
                        std::floor(pos.y + (size.y - text_size.y) / 2));
  list->PushClipRect(pos, ImVec2(fill_x, end.y), true);
  list->AddText(text_pos, kOnFillColour, drawn.text.c_str());
  list->PopClipRect();
  list->PushClipRect(ImVec2(fill_x, pos.y), end, true);
  list->AddText(text_pos, kTextColour, drawn.text.c_str());
  list->PopClipRect();
  // The least width at which the text still fits.
  return pos.x + text_size.x + 2 * ImGui::GetStyle().FramePadding.x;
}

float Advance(char32_t c) {
  return ImGui::GetFont()->GetCharAdvance(static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD));
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (&line != &lines.front()) text += '\n';
    text += line;
  }
  return text;
}

// Draws `lines` as one text item and returns its right edge.
float DrawLines(const std::vector<std::string>& lines, ImU32 colour = kTextColour) {
  const std::string text = Joined(lines);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  return ImGui::GetItemRectMax().x;
}

// Draws the widgets of a row left to right, each label wrapped to the room
// left before `limit_x`, and returns the rightmost edge they need.
float DrawRow(const std::vector<Widget>& widgets, float limit_x) {
  float right = 0;
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const Widget& w = widgets[i];
    if (w.kind == Widget::Kind::kLabel) {
      const float room = limit_x - ImGui::GetCursorScreenPos().x;
      right = std::max(right, DrawLines(WrapText(w.text, room, Advance)));
    } else if (w.kind == Widget::Kind::kBar && w.bar) {
      right = std::max(right, DrawBar(*w.bar));
    }
  }
  return right;
}

// One widget of the vertical box, with its label's lines laid out.
struct Placed {
  const Widget* widget;            // null for the hint
  std::vector<std::string> lines;  // labels and the hint
};

// Lays the content and the hint out in a window at most `max_width` by
// `max_height` pixels: labels wrap within the width, and when the whole is
// still too tall, the label with the most lines is cut (then the next) at
// the last line that fits, with an ellipsis.
std::vector<Placed> Lay(const WindowSnapshot& snap, float max_width, float max_height) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float room = max_width - 2 * style.WindowPadding.x;
  std::vector<Placed> placed;
  for (const Widget& w : snap.content) {
    placed.push_back({&w, {}});
    if (w.kind == Widget::Kind::kLabel) placed.back().lines = WrapText(w.text, room, Advance);
  }
  if (!snap.hint.empty()) placed.push_back({nullptr, WrapText(snap.hint, room, Advance)});

  const float line = ImGui::GetTextLineHeight();
  float height = 2 * style.WindowPadding.y;
  for (const Placed& p : placed) {
    const bool text = p.widget == nullptr || p.widget->kind == Widget::Kind::kLabel;
    height += text ? line * static_cast<float>(p.lines.size()) : ImGui::GetFrameHeight();
  }
  height += style.ItemSpacing.y * static_cast<float>(std::max<std::size_t>(placed.size(), 1) - 1);
  while (height > max_height) {
    auto longest = std::max_element(placed.begin(), placed.end(), [](auto& a, auto& b) {
      return a.lines.size() < b.lines.size();
    });
    if (longest == placed.end() || longest->lines.size() <= 1) break;
    const auto excess = static_cast<std::size_t>(std::ceil((height - max_height) / line));
    const std::size_t keep = longest->lines.size() > excess ? longest->lines.size() - excess : 1;
    height -= line * static_cast<float>(longest->lines.size() - keep);
    longest->lines = CutLines(std::move(longest->lines), keep, room, Advance);
  }
  return placed;
}

// Draws the laid-out box top to bottom and returns the rightmost edge that
// the content needs.
float DrawPlaced(const std::vector<Placed>& placed, float limit_x) {
  float right = 0;
  for (const Placed& p : placed) {
    if (p.widget == nullptr) {
      right = std::max(right, DrawLines(p.lines, kHintColour));
      continue;
    }
    switch (p.widget->kind) {
      case Widget::Kind::kLabel:
        right = std::max(right, DrawLines(p.lines));
        break;
      case Widget::Kind::kBar:
        if (p.widget->bar) right = std::max(right, DrawBar(*p.widget->bar));
        break;
      case Widget::Kind::kRow:
        ImGui::BeginGroup();
        right = std::max(right, DrawRow(p.widget->children, limit_x));
        ImGui::EndGroup();
        break;
    }
  }
  return right;
}

}  // namespace

void GlfwWindow::State::DrawFrame(const WindowSnapshot& snap, bool whole, float& content_width,
                                  float& content_height) {
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();

  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("content", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoInputs);
  const ImVec2 padding = ImGui::GetStyle().WindowPadding;
  const auto placed = Lay(snap, static_cast<float>(max_width), static_cast<float>(max_height));
  const float right = DrawPlaced(placed, static_cast<float>(max_width) - padding.x);
  content_width = right + padding.x;
  content_height = placed.empty() ? 0 : ImGui::GetItemRectMax().y + padding.y;
  ImGui::End();

  ImGui::Render();
  int fb_width, fb_height;
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  AlphaTexture texture;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(const_cast<unsigned char**>(&texture.pixels),
                                           &texture.width, &texture.height);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  auto channel = [](float c, int shift) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255)) << shift;
  };
  RasterizeDrawData(*ImGui::GetDrawData(), texture, fb_width, fb_height,
                    channel(bg.x, 16) | channel(bg.y, 8) | channel(bg.z, 0), frame);
  image->Put(frame, whole);
}

void GlfwWindow::State::MeasureWorkArea() {
  int x, y;
  glfwGetWindowPos(window, &x, &y);
  GLFWmonitor* monitor = MonitorAt(x + width / 2, y + height / 2);
  if (monitor == nullptr) return;
  glfwGetMonitorWorkarea(monitor, &work_x, &work_y, &work_width, &work_height);
  if (work_width <= 0 || work_height <= 0) return;
  const int margin = Scaled(kScreenMargin, scale);
  max_width = std::max(work_width - 2 * margin, 1);
  max_height = std::max(work_height - 2 * margin, 1);
}

void GlfwWindow::State::Centre() {
  MeasureWorkArea();
  if (work_width <= 0 || work_height <= 0) return;
  glfwSetWindowPos(window, work_x + std::max((work_width - width) / 2, 0),
                   work_y + std::max((work_height - height) / 2, 0));
}

void GlfwWindow::State::Report(const WindowSnapshot& snap, float content_width,
                               float content_height) {
  if (!observer) return;
  FrameReport report;
  glfwGetWindowSize(window, &report.window_width, &report.window_height);
  report.content_width = static_cast<int>(std::ceil(content_width));
  report.content_height = static_cast<int>(std::ceil(content_height));
  report.work_width = work_width;
  report.work_height = work_height;
  for (const std::string_view text : DrawnTexts(snap)) report.missing += fonts->Missing(text);
  report.version = snap.version;
  observer(report);
}

namespace {

// Runs `connect` until it succeeds, trying again kConnectRetryDelay later at
// most kConnectAttempts times in all. Fails with "cannot open a window:" and
// the last failure's text, or a plain word when DISPLAY is not set.
template <class T>
Result<T> Retrying(const std::function<Result<T>()>& connect) {
  for (int attempt = 1;; ++attempt) {
    Result<T> made = connect();
    if (made) return made;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      return Fail("cannot open a window: no X display (is DISPLAY set?)");
    }
    if (attempt == kConnectAttempts) return Fail("cannot open a window: " + made.error().text());
    std::this_thread::sleep_for(kConnectRetryDelay);
  }
}

}  // namespace

Result<X11Connection> GlfwWindow::Connect() { return Retrying<X11Connection>(X11Connection::Open); }

Result<std::unique_ptr<GlfwWindow>> GlfwWindow::Open(StatusWindow& model) {
  auto fail = [](std::string why) { return Fail("cannot open a window: " + why); };
  glfwSetErrorCallback(OnGlfwError);
  const Status started = Retrying<void>([]() -> Status {
    if (glfwInit()) return {};
    return Fail(LastGlfwError());
  });
  if (!started) return Fail(started.error());

  float scale = 1, scale_y = 1;
  if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) {
    glfwGetMonitorContentScale(primary, &scale, &scale_y);
  }
  if (!(scale > 0)) scale = 1;

  const WindowSnapshot snap = model.Snapshot();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // Frames are drawn in memory and put into the window: no OpenGL context,
  // so no GPU driver is loaded.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* window =
      glfwCreateWindow(Scaled(snap.min_width, scale), Scaled(snap.min_height, scale),
                       snap.title.c_str(), nullptr, nullptr);
  if (window == nullptr) return fail(LastGlfwError());
  auto image = X11Image::For(window);
  if (!image) {
    glfwDestroyWindow(window);
    return fail(image.error().text());
  }

  // The window's own scale is what counts once it exists.
  float window_scale = scale;
  glfwGetWindowContentScale(window, &window_scale, &scale_y);
  if (window_scale > 0) scale = window_scale;

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "memory";
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.IniFilename = nullptr;  // nothing of the window is remembered on disk
  io.LogFilename = nullptr;
  ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(12, 12);
  style.ItemSpacing = ImVec2(8, 8);
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  style.Colors[ImGuiCol_WindowBg] = ImVec4(0.94f, 0.94f, 0.94f, 1);
  style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(kTextColour);
  style.ScaleAllSizes(scale);

  ImGui_ImplGlfw_InitForOther(window, true);

  auto state = std::unique_ptr<State>(new State(model, window, scale));
  state->image = std::move(*image);
  state->title = snap.title;
  state->width = Scaled(snap.min_width, scale);
  state->height = Scaled(snap.min_height, scale);
  state->MeasureWorkArea();
  // A font search wakes the loop like a change of the model does.
  state->fonts = std::make_unique<FontAtlas>(std::round(kFontSize * scale), [s = state.get()] {
    if (!s->wake_pending.exchange(true)) glfwPostEmptyEvent();
  });
  glfwSetWindowUserPointer(window, state.get());
  // ImGui 1.86 has no key for C: Ctrl+C is taken here, after ImGui's own
  // handler. The clipboard is set on the main thread, where this runs.
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    if (key != GLFW_KEY_C || action != GLFW_PRESS || (mods & GLFW_MOD_CONTROL) == 0) return;
    const std::string text =
        static_cast<State*>(glfwGetWindowUserPointer(w))->model.Snapshot().copy_text;
    if (!text.empty()) glfwSetClipboardString(w, text.c_str());
  });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
    static_cast<State*>(glfwGetWindowUserPointer(w))->damaged = true;
  });
  // glfwPostEmptyEvent is the one call that is safe from any thread.
  model.SetWaker([s = state.get()] {
    if (!s->wake_pending.exchange(true)) glfwPostEmptyEvent();
  });
  return std::unique_ptr<GlfwWindow>(new GlfwWindow(std::move(state)));
}

GlfwWindow::GlfwWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

void GlfwWindow::SetFrameObserver(std::function<void(const FrameReport&)> observer) {
  state_->observer = std::move(observer);
}

GlfwWindow::~GlfwWindow() {
  state_->model.SetWaker({});
  state_->fonts.reset();
  state_->image.reset();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(state_->window);
  glfwTerminate();
}

void GlfwWindow::Run() {
  State& s = *state_;
  std::uint64_t drawn_version = 0;
  bool drawn_once = false;
  int settle = 0;  // frames still to draw before a new layout counts as stable
  float last_width = -1, last_height = -1;
  Clock::time_point last_frame{};
  const Clock::time_point started = Clock::now();

  // Showing and centring wait for a stable layout, so that the window appears
  // at its final size and is centred with the size it ends up with.
  auto place = [&](const WindowSnapshot& snap) {
    if (!s.shown && snap.content.empty() && Clock::now() - started < kFirstScreenGrace) return;
    const bool centre = snap.centre_count != s.centred;
    s.centred = snap.centre_count;
    if (!s.shown) {
      if (centre) s.Centre();
      glfwShowWindow(s.window);
      s.shown = true;
      s.damaged = true;
    }
    // Again after showing: window managers may ignore a place set before.
    if (centre) s.Centre();
  };

  while (!glfwWindowShouldClose(s.window)) {
    // Cleared before reading the model: a change after this wakes us again.
    s.wake_pending.store(false);
    const auto tick = s.model.UpdateElapsedTime(Clock::now());
    const WindowSnapshot snap = s.model.Snapshot();

    if (snap.title != s.title) {
      s.title = snap.title;
      glfwSetWindowTitle(s.window, s.title.c_str());
    }
    if (snap.hidden) {
      // Hidden for good: no frames and no timer, only waiting for the end.
      if (s.shown) glfwHideWindow(s.window);
      s.shown = false;
      glfwWaitEvents();
      continue;
    }

    // New characters are rasterised, and fonts found in the background
    // merged, between frames; every frame reads the atlas as it stands.
    if (s.fonts->Prepare(snap)) s.damaged = true;

    const int width = std::min(Scaled(snap.min_width, s.scale), s.max_width);
    const int height = std::min(Scaled(snap.min_height, s.scale), s.max_height);
    if (width != s.width || height != s.height) {
      s.width = width;
      s.height = height;
      glfwSetWindowSize(s.window, width, height);
      s.damaged = true;
    }

    const bool changed = !drawn_once || snap.version != drawn_version;
    if (changed || settle > 0 || s.damaged) {
      const auto now = Clock::now();
      if (changed && settle == 0 && !s.damaged && now - last_frame < kFrameInterval) {
        glfwWaitEventsTimeout(
            std::chrono::duration<double>(kFrameInterval - (now - last_frame)).count());
        continue;
      }
      float content_width = 0, content_height = 0;
      // After damage (an exposure, the window shown or resized, new glyphs)
      // the whole frame goes out, else only what changed.
      s.DrawFrame(snap, s.damaged, content_width, content_height);
      s.Report(snap, content_width, content_height);
      last_frame = Clock::now();
      drawn_once = true;
      drawn_version = snap.version;
      s.damaged = false;
      if (content_width != last_width || content_height != last_height) {
        last_width = content_width;
        last_height = content_height;
        settle = 2;
      } else if (settle > 0) {
        --settle;
      }
      s.model.GrowTo(static_cast<int>(std::ceil(content_width / s.scale)),
                     static_cast<int>(std::ceil(content_height / s.scale)));
      if (settle == 0) place(snap);
      glfwPollEvents();
      continue;
    }
    place(snap);

    if (!s.shown) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(kFirstScreenGrace).count());
    } else if (tick) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(*tick).count());
    } else {
      glfwWaitEvents();
    }
  }
}

}  // namespace tb
