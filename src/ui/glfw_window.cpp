#include "ui/glfw_window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

// DejaVu Sans, embedded at build time.
std::string_view EmbeddedFont();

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

// Latin-1, Latin Extended-A (French and the other Western languages), general
// punctuation (dashes, quotes, the ellipsis), currency signs, and the
// replacement character shown for undecodable bytes.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0xFFFD, 0xFFFD, 0,
};

const ImU32 kTextColour = IM_COL32(26, 26, 26, 255);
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

  void DrawFrame(const WindowSnapshot& snap, float& content_width, float& content_height);
  void Centre();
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

// Draws the widgets top to bottom (a row left to right) and returns the
// rightmost edge that the content needs.
float DrawWidgets(const std::vector<Widget>& widgets, bool in_row) {
  float right = 0;
  bool first = true;
  for (const Widget& w : widgets) {
    if (in_row && !first) ImGui::SameLine();
    first = false;
    switch (w.kind) {
      case Widget::Kind::kLabel:
        ImGui::TextUnformatted(w.text.data(), w.text.data() + w.text.size());
        right = std::max(right, ImGui::GetItemRectMax().x);
        break;
      case Widget::Kind::kBar:
        if (w.bar) right = std::max(right, DrawBar(*w.bar));
        break;
      case Widget::Kind::kRow:
        ImGui::BeginGroup();
        right = std::max(right, DrawWidgets(w.children, true));
        ImGui::EndGroup();
        break;
    }
  }
  return right;
}

}  // namespace

void GlfwWindow::State::DrawFrame(const WindowSnapshot& snap, float& content_width,
                                  float& content_height) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();

  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("content", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoInputs);
  const float right = DrawWidgets(snap.content, false);
  const ImVec2 padding = ImGui::GetStyle().WindowPadding;
  content_width = right + padding.x;
  content_height = snap.content.empty() ? 0 : ImGui::GetItemRectMax().y + padding.y;
  ImGui::End();

  ImGui::Render();
  int fb_width, fb_height;
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  glViewport(0, 0, fb_width, fb_height);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(bg.x, bg.y, bg.z, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void GlfwWindow::State::Centre() {
  // The monitor that holds the window's centre; the primary one otherwise.
  int x, y;
  glfwGetWindowPos(window, &x, &y);
  const int cx = x + width / 2, cy = y + height / 2;
  GLFWmonitor* chosen = glfwGetPrimaryMonitor();
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    int mx, my;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (mode && cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) {
      chosen = monitors[i];
      break;
    }
  }
  if (chosen == nullptr) return;
  int mx, my;
  glfwGetMonitorPos(chosen, &mx, &my);
  const GLFWvidmode* mode = glfwGetVideoMode(chosen);
  if (mode == nullptr) return;
  glfwSetWindowPos(window, mx + (mode->width - width) / 2, my + (mode->height - height) / 2);
}

Status GlfwWindow::Connect() {
  glfwSetErrorCallback(OnGlfwError);
  for (int attempt = 1; !glfwInit(); ++attempt) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      return Fail("cannot open a window: no X display (is DISPLAY set?)");
    }
    if (attempt == kConnectAttempts) return Fail("cannot open a window: " + LastGlfwError());
    std::this_thread::sleep_for(kConnectRetryDelay);
  }
  return {};
}

Result<std::unique_ptr<GlfwWindow>> GlfwWindow::Open(StatusWindow& model) {
  auto fail = [](std::string why) { return Fail("cannot open a window: " + why); };
  if (Status connected = Connect(); !connected) return Fail(connected.error());

  float scale = 1, scale_y = 1;
  if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) {
    glfwGetMonitorContentScale(primary, &scale, &scale_y);
  }
  if (!(scale > 0)) scale = 1;

  const WindowSnapshot snap = model.Snapshot();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* window =
      glfwCreateWindow(Scaled(snap.min_width, scale), Scaled(snap.min_height, scale),
                       snap.title.c_str(), nullptr, nullptr);
  if (window == nullptr) return fail(LastGlfwError());
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  // The window's own scale is what counts once it exists.
  float window_scale = scale;
  glfwGetWindowContentScale(window, &window_scale, &scale_y);
  if (window_scale > 0) scale = window_scale;

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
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

  const std::string_view font = EmbeddedFont();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes are part of the program
  io.Fonts->AddFontFromMemoryTTF(const_cast<char*>(font.data()), static_cast<int>(font.size()),
                                 std::round(kFontSize * scale), &config, kGlyphRanges);

  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init(nullptr);

  auto state = std::unique_ptr<State>(new State(model, window, scale));
  state->title = snap.title;
  state->width = Scaled(snap.min_width, scale);
  state->height = Scaled(snap.min_height, scale);
  glfwSetWindowUserPointer(window, state.get());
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

GlfwWindow::~GlfwWindow() {
  state_->model.SetWaker({});
  ImGui_ImplOpenGL3_Shutdown();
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

    const int width = Scaled(snap.min_width, s.scale);
    const int height = Scaled(snap.min_height, s.scale);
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
      s.DrawFrame(snap, content_width, content_height);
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
