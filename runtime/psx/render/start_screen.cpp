// Xlib stays inside this file: its macros (None, Status, Bool, ...) clash with ordinary names. Its
// calls are looked up at run time in the library SDL loads for its own X connection, so nothing
// links against it.

#include "runtime/psx/render/start_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "brisel/log.h"
#include "brisel/platform.h"

namespace psx::render {

namespace {

constexpr const char* kStartChannel = "render";
// How long show() waits for the first picture to be on the window.
constexpr auto kFirstPictureWait = std::chrono::seconds(1);

double msBetween(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The X library's calls the picture makes.
struct Xlib {
  Display* (*openDisplay)(const char*) = nullptr;
  int (*closeDisplay)(Display*) = nullptr;
  char* (*displayString)(Display*) = nullptr;
  int (*selectInput)(Display*, Window, long) = nullptr;
  Status (*getWindowAttributes)(Display*, Window, XWindowAttributes*) = nullptr;
  GC (*createGC)(Display*, Drawable, unsigned long, XGCValues*) = nullptr;
  int (*freeGC)(Display*, GC) = nullptr;
  XImage* (*createImage)(Display*, Visual*, unsigned, int, int, char*, unsigned, unsigned, int,
                         int) = nullptr;
  int (*putImage)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned,
                  unsigned) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  int (*pending)(Display*) = nullptr;
  int (*nextEvent)(Display*, XEvent*) = nullptr;
};

template <typename F>
bool lookUp(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(dlsym(library, name));
  return call != nullptr;
}

// Loaded once (and kept); null where the library cannot be found.
const Xlib* xlib() {
  static const std::optional<Xlib> loaded = []() -> std::optional<Xlib> {
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    Xlib x;
    const bool found =
        lookUp(library, "XOpenDisplay", x.openDisplay) &&
        lookUp(library, "XCloseDisplay", x.closeDisplay) &&
        lookUp(library, "XDisplayString", x.displayString) &&
        lookUp(library, "XSelectInput", x.selectInput) &&
        lookUp(library, "XGetWindowAttributes", x.getWindowAttributes) &&
        lookUp(library, "XCreateGC", x.createGC) && lookUp(library, "XFreeGC", x.freeGC) &&
        lookUp(library, "XCreateImage", x.createImage) &&
        lookUp(library, "XPutImage", x.putImage) && lookUp(library, "XSync", x.sync) &&
        lookUp(library, "XPending", x.pending) && lookUp(library, "XNextEvent", x.nextEvent);
    if (!found) return std::nullopt;
    return x;
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace

// The thread that draws the picture, and what it shares with its owner (under the mutex).
struct StartScreen::Drawing {
  const Xlib& x;
  std::string display;
  Window window = 0;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  std::mutex mutex;
  std::condition_variable changed;
  StartStage stage;
  bool said = false;    // the stage changed since the last picture
  bool mapped = false;  // the window is shown: what is put on it stays
  bool stopping = false;
  bool ended = false;  // the thread has given up or stopped
  std::optional<std::chrono::steady_clock::time_point> firstShown;
  std::chrono::steady_clock::time_point lastShown{};
  double longestStillMs = 0;
  std::thread thread;

  Drawing(const Xlib& library, std::string name, Window drawn, StartStage first)
      : x(library), display(std::move(name)), window(drawn), stage(std::move(first)) {}

  void run();
  void shown(std::chrono::steady_clock::time_point when) {
    const std::lock_guard lock(mutex);
    if (!firstShown) {
      firstShown = when;
    } else {
      longestStillMs = std::max(longestStillMs, msBetween(lastShown, when));
    }
    lastShown = when;
    changed.notify_all();
  }
  void end() {
    const std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

void StartScreen::Drawing::run() {
  Display* connection = x.openDisplay(display.c_str());
  if (connection == nullptr) {
    brisel::warn(kStartChannel, "the start picture has no connection of its own to the X server {}",
                 display);
    end();
    return;
  }
  // Its own events: a picture lost (exposed again) or a window of another size is drawn whole.
  x.selectInput(connection, window, ExposureMask | StructureNotifyMask);
  XWindowAttributes attributes{};
  // The picture is drawn in the byte order B, G, R, X: a true-colour window of 8 bits a channel.
  if (x.getWindowAttributes(connection, window, &attributes) == 0 || attributes.visual == nullptr ||
      (attributes.depth != 24 && attributes.depth != 32) ||
      attributes.visual->red_mask != 0xFF0000 || attributes.visual->green_mask != 0xFF00 ||
      attributes.visual->blue_mask != 0xFF) {
    brisel::info(kStartChannel,
                 "the window's pixels are not of 8 bits a channel: it has no start picture");
    x.closeDisplay(connection);
    end();
    return;
  }
  const GC context = x.createGC(connection, window, 0, nullptr);
  std::vector<std::uint8_t> pixels;
  XImage* image = nullptr;
  psx::present::PixelSize size;
  StartPicture picture;
  const auto resize = [&](int width, int height) {
    if (image != nullptr) {
      image->data = nullptr;  // the pixels are ours
      XDestroyImage(image);
      image = nullptr;
    }
    size = {static_cast<std::uint32_t>(std::max(width, 1)),
            static_cast<std::uint32_t>(std::max(height, 1))};
    pixels.assign(std::size_t{size.width} * size.height * 4, 0);
    image = x.createImage(connection, attributes.visual, static_cast<unsigned>(attributes.depth),
                          ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), size.width,
                          size.height, 32, static_cast<int>(size.width * 4));
    if (image != nullptr) {
      image->byte_order =
          LSBFirst;  // as the bytes are laid out (the library orders them for the server)
      image->bitmap_bit_order = LSBFirst;
    }
  };
  resize(attributes.width, attributes.height);
  StartStage now;
  {
    const std::lock_guard lock(mutex);
    now = stage;
  }
  const auto draw = [&] {
    return picture.draw(pixels, size, true, now,
                        msBetween(began, std::chrono::steady_clock::now()) / 1000);
  };
  // The first picture is drawn while the window is not yet shown, and goes to it once it is.
  draw();
  bool stopped = false;
  bool drawn = true;  // the pixels hold what is to be put
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping || mapped; });
    stopped = stopping;
    if (said) {
      now = stage;
      drawn = false;
    }
    said = false;
  }
  bool whole = true;
  while (!stopped && image != nullptr) {
    while (x.pending(connection) > 0) {
      XEvent event{};
      x.nextEvent(connection, &event);
      if (event.type == Expose) whole = true;
      if (event.type == ConfigureNotify &&
          (static_cast<std::uint32_t>(event.xconfigure.width) != size.width ||
           static_cast<std::uint32_t>(event.xconfigure.height) != size.height)) {
        resize(event.xconfigure.width, event.xconfigure.height);
        whole = true;
        drawn = false;
      }
    }
    if (image == nullptr) break;
    StartPicture::Rows rows = drawn ? StartPicture::Rows{0, size.height} : draw();
    drawn = false;
    if (whole) rows = {0, size.height};
    whole = false;
    if (rows.count > 0) {
      x.putImage(connection, window, context, image, 0, static_cast<int>(rows.first), 0,
                 static_cast<int>(rows.first), size.width, rows.count);
      // Done once the server has it: the window shows it.
      x.sync(connection, False);
      shown(std::chrono::steady_clock::now());
    }
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(kRedrawMs),
                     [&] { return stopping || said; });
    stopped = stopping;
    said = false;
    now = stage;
  }
  if (image != nullptr) {
    image->data = nullptr;
    XDestroyImage(image);
  }
  x.freeGC(connection, context);
  x.closeDisplay(connection);
  end();
}

StartScreen::StartScreen() = default;

StartScreen::~StartScreen() { end(); }

bool StartScreen::begin(SDL_Window* window, std::string title, std::string doing) {
  end();
  if (window == nullptr) return false;
  const SDL_PropertiesID properties = SDL_GetWindowProperties(window);
  auto* sdlDisplay = static_cast<Display*>(
      SDL_GetPointerProperty(properties, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
  const auto xWindow =
      static_cast<Window>(SDL_GetNumberProperty(properties, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  const Xlib* x = xlib();
  if (sdlDisplay == nullptr || xWindow == 0 || x == nullptr) {
    brisel::info(kStartChannel,
                 "the window is no X window: it appears with its first picture of the GPU's");
    return false;
  }
  drawing_ = std::make_unique<Drawing>(*x, x->displayString(sdlDisplay), xWindow,
                                       StartStage{std::move(title), std::move(doing), 0});
  // It connects and draws the first picture meanwhile.
  Drawing& drawing = *drawing_;
  drawing.thread = brisel::platform::thread_without_interrupts([&drawing] { drawing.run(); });
  return true;
}

void StartScreen::show() {
  if (drawing_ == nullptr) return;
  Drawing& drawing = *drawing_;
  std::unique_lock lock(drawing.mutex);
  if (drawing.mapped) return;
  drawing.mapped = true;
  drawing.changed.notify_all();
  drawing.changed.wait_for(lock, kFirstPictureWait,
                           [&] { return drawing.firstShown || drawing.ended; });
}

void StartScreen::step(std::string doing, double done) {
  if (drawing_ == nullptr) return;
  const std::lock_guard lock(drawing_->mutex);
  if (doing != drawing_->stage.doing) {
    drawing_->stage.doing = std::move(doing);
    drawing_->said = true;
    drawing_->changed.notify_all();
  }
  drawing_->stage.done = done;
}

void StartScreen::retitle(std::string title, std::string doing) {
  if (drawing_ == nullptr) return;
  const std::lock_guard lock(drawing_->mutex);
  drawing_->stage = {std::move(title), std::move(doing), 0};
  drawing_->said = true;
  drawing_->changed.notify_all();
}

void StartScreen::end() {
  if (drawing_ == nullptr) return;
  {
    const std::lock_guard lock(drawing_->mutex);
    drawing_->stopping = true;
    drawing_->changed.notify_all();
  }
  if (drawing_->thread.joinable()) drawing_->thread.join();
  drawing_.reset();
}

std::optional<std::chrono::steady_clock::time_point> StartScreen::firstShown() const {
  if (drawing_ == nullptr) return std::nullopt;
  const std::lock_guard lock(drawing_->mutex);
  return drawing_->firstShown;
}

std::chrono::steady_clock::time_point StartScreen::lastShown() const {
  if (drawing_ == nullptr) return {};
  const std::lock_guard lock(drawing_->mutex);
  return drawing_->lastShown;
}

double StartScreen::longestStillMs() const {
  if (drawing_ == nullptr) return 0;
  const std::lock_guard lock(drawing_->mutex);
  return drawing_->longestStillMs;
}

StartStage StartScreen::stage() const {
  if (drawing_ == nullptr) return {};
  const std::lock_guard lock(drawing_->mutex);
  return drawing_->stage;
}

}  // namespace psx::render
