// The setup view: shows a session in a window of its own (or on an offscreen surface) through
// Dear ImGui drawn with SDL's 2D renderer, so it works before, and without, the GPU device. It owns
// its ImGui context, SDL renderer and window from open to close and leaves nothing behind. Clicks
// and keys become requests in the order they happened: every pointer press and release is run
// through the tree at once, so a click lands between the keys around it.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdlrenderer3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "brisel/platform.h"
#include "setup_document.h"
#include "setup_ui/setup_ui.h"
#include "ui_tree/ui_node.h"
#include "ui_tree/ui_painter.h"

namespace setup_ui {

namespace {

constexpr std::array<const char*, 7> kFontCandidates{
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
    "/usr/share/fonts/liberation-sans-fonts/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/noto-sans/NotoSans-Regular.ttf",
};

constexpr float kFontBaseSize = 19;
// The largest font file read: a real one is well under it (a whole CJK family is near 20 MB).
constexpr std::uintmax_t kFontFileBytes = std::uintmax_t{32} << 20;

std::string sdlError(const char* what) { return std::string(what) + SDL_GetError(); }

}  // namespace

struct View::State {
  Session& session;
  ViewOptions options;
  SDL_Window* window = nullptr;
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  ImGuiContext* context = nullptr;
  ImGuiContext* previous = nullptr;
  bool backend = false;
  std::unique_ptr<psx::ui::Node> document;
  psx::ui::Theme theme = assets::theme();
  psx::ui::PaintFonts fonts;
  std::unique_ptr<psx::ui::Painter> painter;
  psx::ui::Node* title = nullptr;
  psx::ui::Node* message = nullptr;
  psx::ui::Node* hint = nullptr;
  psx::ui::Node* footer = nullptr;
  psx::ui::Node* browse = nullptr;
  psx::ui::Node* rows = nullptr;
  psx::ui::Node* status = nullptr;
  psx::ui::Node* start = nullptr;
  psx::ui::Node* again = nullptr;
  psx::ui::Node* chooser = nullptr;
  psx::ui::Node* progress = nullptr;
  psx::ui::Node* progressFill = nullptr;
  psx::ui::Node* notice = nullptr;
  psx::ui::Node* typed = nullptr;
  psx::ui::Node* path = nullptr;
  psx::ui::Node* pathRefusal = nullptr;
  std::vector<Request> requests;
  // The path field: offered when no file dialog opens; it takes the keyboard's text while shown.
  bool typing = false;
  std::string typedPath;
  // The system cursors the screen asks for beyond the default arrow, made when first needed.
  SDL_Cursor* textCursor = nullptr;
  SDL_Cursor* handCursor = nullptr;
  int shownCursor = -1;    // the ImGui cursor last applied; -1 none yet
  std::string clipboard;   // the last text read from SDL's clipboard, kept while ImGui reads it
  std::string lastError;
  Uint64 lastTicks = 0;
  float dp = 1;
  bool videoStarted = false;
  bool eventsStarted = false;
  bool running = false;

  State(Session& s, ViewOptions o) : session(s), options(std::move(o)) {}

  float density() const { return window != nullptr ? SDL_GetWindowPixelDensity(window) : 1.0f; }

  void applyScale() {
    float ratio = options.display_scale > 0 ? options.display_scale
                                            : (window != nullptr ? SDL_GetWindowDisplayScale(window) : 1.0f);
    dp = std::max(1.0f, ratio);
  }

  void beginFrame() {
    ImGui::SetCurrentContext(context);
    int w = 0, h = 0;
    SDL_GetCurrentRenderOutputSize(renderer, &w, &h);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
    const Uint64 now = SDL_GetTicksNS();
    io.DeltaTime = lastTicks != 0 && now > lastTicks ? static_cast<float>(now - lastTicks) / 1e9f : 1.0f / 60.0f;
    if (io.DeltaTime <= 0) io.DeltaTime = 1.0f / 60.0f;
    lastTicks = now;
    ImGui_ImplSDLRenderer3_NewFrame();
    ImGui::NewFrame();
    painter->paint(*document, dp);
  }

  // The cursor the last frame asked for becomes SDL's: the text cursor over text fields, the
  // pointing hand over buttons, the default arrow for everything else.
  void applyCursor() {
    if (window == nullptr) return;
    const ImGuiMouseCursor wanted = ImGui::GetMouseCursor();
    if (wanted == shownCursor) return;
    shownCursor = wanted;
    SDL_Cursor* cursor = nullptr;
    if (wanted == ImGuiMouseCursor_TextInput) {
      if (textCursor == nullptr) textCursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_TEXT);
      cursor = textCursor;
    } else if (wanted == ImGuiMouseCursor_Hand) {
      if (handCursor == nullptr) handCursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_POINTER);
      cursor = handCursor;
    }
    SDL_SetCursor(cursor != nullptr ? cursor : SDL_GetDefaultCursor());
  }

  // ImGui's copy and paste go through SDL's clipboard; with no text there, nothing is pasted.
  void useSystemClipboard() {
    ImGuiPlatformIO& platform = ImGui::GetPlatformIO();
    platform.Platform_ClipboardUserData = this;
    platform.Platform_SetClipboardTextFn = [](ImGuiContext*, const char* text) {
      if (!SDL_SetClipboardText(text)) SDL_Log("setup_ui: the clipboard did not take the text: %s", SDL_GetError());
    };
    platform.Platform_GetClipboardTextFn = [](ImGuiContext*) -> const char* {
      auto* self = static_cast<State*>(ImGui::GetPlatformIO().Platform_ClipboardUserData);
      char* text = SDL_GetClipboardText();
      if (text == nullptr) return nullptr;
      const bool empty = text[0] == '\0';
      if (!empty) self->clipboard = text;
      SDL_free(text);
      return empty ? nullptr : self->clipboard.c_str();
    };
  }

  // One pass over the tree without drawing, so a pointer change takes effect where it happened.
  void step() {
    beginFrame();
    ImGui::EndFrame();
  }

  void draw() {
    beginFrame();
    ImGui::Render();
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), renderer);
  }

  void pointerTo(float x, float y) {
    const float d = density();
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().AddMousePosEvent(static_cast<float>(static_cast<int>(x * d)), static_cast<float>(static_cast<int>(y * d)));
  }

  void press(bool down) {
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().AddMouseButtonEvent(0, down);
    step();
  }

  void handle(const SDL_Event& event) {
    switch (event.type) {
      case SDL_EVENT_QUIT:
      case SDL_EVENT_WINDOW_CLOSE_REQUESTED: requests.push_back(Request::close); break;
      case SDL_EVENT_TEXT_INPUT:
        if (typing && event.text.text != nullptr) typedPath += event.text.text;
        break;
      case SDL_EVENT_KEY_DOWN: {
        const SDL_Keycode key = event.key.key;
        if (typing && typeKey(event.key)) break;
        if (event.key.repeat) break;  // a held key asks once
        if (key == SDLK_ESCAPE) {
          requests.push_back(Request::close);
        } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER || (key == SDLK_SPACE && !typing)) {
          const Status s = session.status();
          requests.push_back(s == Status::ready || s == Status::accepted ? Request::start : Request::browse);
        }
        break;
      }
      case SDL_EVENT_MOUSE_MOTION: pointerTo(event.motion.x, event.motion.y); break;
      case SDL_EVENT_MOUSE_BUTTON_DOWN:
        pointerTo(event.button.x, event.button.y);
        press(true);
        break;
      case SDL_EVENT_MOUSE_BUTTON_UP:
        pointerTo(event.button.x, event.button.y);
        press(false);
        break;
      case SDL_EVENT_FINGER_DOWN:
      case SDL_EVENT_FINGER_UP:
      case SDL_EVENT_FINGER_MOTION: {
        int w = 0, h = 0;
        SDL_GetCurrentRenderOutputSize(renderer, &w, &h);
        ImGui::SetCurrentContext(context);
        ImGui::GetIO().AddMousePosEvent(event.tfinger.x * static_cast<float>(w), event.tfinger.y * static_cast<float>(h));
        if (event.type != SDL_EVENT_FINGER_MOTION) press(event.type == SDL_EVENT_FINGER_DOWN);
        break;
      }
      case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
      case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
      case SDL_EVENT_WINDOW_RESIZED: applyScale(); break;
      default: break;
    }
  }

  // The path field's keys: Backspace takes the last character back, Ctrl+V pastes the clipboard's
  // first line, Return with a path asks for it to be checked. True when the key was the field's.
  bool typeKey(const SDL_KeyboardEvent& key) {
    if (key.key == SDLK_BACKSPACE) {
      while (!typedPath.empty() && (static_cast<unsigned char>(typedPath.back()) & 0xC0) == 0x80) typedPath.pop_back();
      if (!typedPath.empty()) typedPath.pop_back();
      return true;
    }
    if (key.key == SDLK_V && (key.mod & SDL_KMOD_CTRL) != 0) {
      if (char* text = SDL_GetClipboardText()) {
        std::string pasted(text);
        SDL_free(text);
        typedPath += pasted.substr(0, pasted.find_first_of("\r\n"));
      }
      return true;
    }
    if ((key.key == SDLK_RETURN || key.key == SDLK_KP_ENTER) && !typedPath.empty()) {
      if (!key.repeat) requests.push_back(Request::typed_path);
      return true;
    }
    return false;
  }

  static void setText(psx::ui::Node* node, const std::string& text) {
    if (node == nullptr) return;
    if (node->children().size() == 1 && node->children().front()->is_text() &&
        node->children().front()->content() == text)
      return;
    node->clear_children();
    if (!text.empty()) node->append(psx::ui::Node::text(text));
  }

  void refresh() {
    const Status s = session.status();
    if (start != nullptr) start->set_class("disabled", s != Status::ready && s != Status::accepted);
    if (again != nullptr) again->set_visible(s != Status::waiting);
    if (chooser != nullptr) chooser->set_visible(s != Status::accepted);
    if (status != nullptr) {
      status->set_class("rejected", s == Status::rejected);
      status->set_class("accepted", s == Status::accepted);
      setText(status, session.message());
    }
    const double p = session.progress();
    if (progress != nullptr) {
      progress->set_visible(p > 0);
      progress->set_class("running", p > 0);
    }
    if (progressFill != nullptr) {
      const int percent = static_cast<int>(p * 100);
      // The fill's width follows the bar's last width.
      for (auto& row : theme.rows) {
        if (row.selector == "#progress-fill" && progress != nullptr)
          row.style.width = progress->last_width / dp * static_cast<float>(percent) / 100.0f;
      }
    }
    if (typed != nullptr) typed->set_visible(typing);
    if (path != nullptr) setText(path, typedPath + "_");
    if (notice != nullptr) notice->set_visible(!notice->children().empty());
    if (pathRefusal != nullptr) pathRefusal->set_visible(!pathRefusal->children().empty());
    if (rows != nullptr) {
      rows->clear_children();
      for (const Entry& entry : session.entries()) {
        // A refused file is no provided one: its row stays as if nothing were chosen.
        const bool provided = entry.staged && s != Status::rejected;
        auto row = psx::ui::Node::element("div");
        row->set_attribute("class", provided ? "row provided" : "row");
        auto mark = psx::ui::Node::element("span");
        mark->set_attribute("class", provided ? "mark mark-provided" : "mark");
        auto label = psx::ui::Node::element("span");
        label->set_attribute("class", provided ? "label label-provided" : "label");
        label->append(psx::ui::Node::text(entry.spec.label));
        row->append(std::move(mark));
        row->append(std::move(label));
        rows->append(std::move(row));
      }
    }
  }

  bool fail(std::string text) {
    lastError = std::move(text);
    return false;
  }

  bool openSteps() {
    if (options.offscreen) {
      // Offscreen needs no display: only the event queue.
      if (!SDL_InitSubSystem(SDL_INIT_EVENTS)) return fail(sdlError("SDL video is unavailable: "));
      eventsStarted = true;
    } else {
      if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return fail(sdlError("SDL video is unavailable: "));
      videoStarted = true;
    }
    int width = std::max(options.width, 320);
    int height = std::max(options.height, 240);
    if (options.offscreen) {
      surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ARGB8888);
      if (surface == nullptr) return fail(sdlError("the offscreen setup surface could not be created: "));
      renderer = SDL_CreateSoftwareRenderer(surface);
      if (renderer == nullptr) return fail(sdlError("the offscreen setup renderer could not be created: "));
    } else {
      SDL_Rect usable;
      if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &usable)) {
        width = std::min(width, usable.w);
        height = std::min(height, usable.h);
      }
      SDL_WindowFlags flags = SDL_WINDOW_HIGH_PIXEL_DENSITY;
      if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
      window = SDL_CreateWindow(options.title.c_str(), width, height, flags);
      if (window == nullptr) return fail(sdlError("the setup window could not be created: "));
      if (options.icon != nullptr && !SDL_SetWindowIcon(window, options.icon))
        SDL_Log("setup_ui: the window icon was not applied: %s", SDL_GetError());
      renderer = SDL_CreateRenderer(window, nullptr);
      if (renderer == nullptr) renderer = SDL_CreateRenderer(window, "software");
      if (renderer == nullptr) return fail(sdlError("the setup surface could not be created: "));
    }

    previous = ImGui::GetCurrentContext();
    context = ImGui::CreateContext();
    if (context == nullptr) return fail("the UI toolkit could not be initialised");
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    backend = ImGui_ImplSDLRenderer3_Init(renderer);
    if (!backend) return fail("the UI toolkit could not be initialised");
    if (window != nullptr) useSystemClipboard();

    // Font files are read as brisel reads what outside hands may have put in place: only a
    // regular file of a font's size, and nothing there holds the screen.
    std::string fontPath = options.font_data.empty() ? options.font_path : "the font the host read";
    std::optional<std::string> fontData;
    if (!options.font_data.empty()) {
      fontData = options.font_data;
    } else if (!fontPath.empty()) {
      brisel::platform::ReadFailure failure;
      fontData = brisel::platform::read_regular_file(fontPath, kFontFileBytes, failure);
      if (!fontData)
        return fail("the UI font could not be read: " + fontPath + ": " + failure.reason);
    } else {
      for (const char* candidate : kFontCandidates) {
        brisel::platform::ReadFailure failure;
        fontData = brisel::platform::read_regular_file(candidate, kFontFileBytes, failure);
        if (!fontData) continue;
        fontPath = candidate;
        break;
      }
      if (!fontData) return fail("no usable UI font was found; name one in ViewOptions::font_path");
    }
    ImFont* font = psx::ui::loadFontData(*fontData, kFontBaseSize, false);
    if (font == nullptr) return fail("the UI font could not be loaded: " + fontPath);
    fonts.faces.emplace_back("setup", font);
    painter = std::make_unique<psx::ui::Painter>(theme, fonts);
    applyScale();

    std::string error;
    document = psx::ui::parse_document(assets::kDocument, "setup.xml", error);
    if (!document) return fail("the setup document could not be loaded");
    title = document->find_by_id("title");
    message = document->find_by_id("message");
    hint = document->find_by_id("hint");
    footer = document->find_by_id("footer");
    browse = document->find_by_id("browse");
    rows = document->find_by_id("rows");
    status = document->find_by_id("status");
    start = document->find_by_id("start");
    again = document->find_by_id("again");
    chooser = document->find_by_id("chooser");
    progress = document->find_by_id("progress");
    progressFill = document->find_by_id("progress-fill");
    notice = document->find_by_id("notice");
    typed = document->find_by_id("typed");
    path = document->find_by_id("path");
    pathRefusal = document->find_by_id("path-refusal");
    auto pushes = [this](Request request) { return [this, request](psx::ui::Event&) { requests.push_back(request); }; };
    if (browse != nullptr) browse->listen("click", pushes(Request::browse));
    if (again != nullptr) again->listen("click", pushes(Request::browse));
    if (start != nullptr) start->listen("click", pushes(Request::start));

    const Config& config = session.config();
    setText(title, config.title);
    setText(message, config.intro);
    setText(hint, config.detail);
    setText(footer, config.note);
    setText(browse, config.choose_label);
    running = true;
    refresh();
    return true;
  }

  void close() {
    document.reset();
    title = message = hint = footer = browse = rows = status = start = again = chooser = progress = progressFill =
        notice = typed = path = pathRefusal = nullptr;
    if (typing && window != nullptr) SDL_StopTextInput(window);
    typing = false;
    typedPath.clear();
    painter.reset();
    fonts.faces.clear();
    if (context != nullptr) {
      ImGui::SetCurrentContext(context);
      if (backend) ImGui_ImplSDLRenderer3_Shutdown();
      backend = false;
      ImGui::DestroyContext(context);
      ImGui::SetCurrentContext(previous != context ? previous : nullptr);
      context = nullptr;
    }
    if (textCursor != nullptr || handCursor != nullptr) SDL_SetCursor(SDL_GetDefaultCursor());
    if (textCursor != nullptr) SDL_DestroyCursor(textCursor);
    if (handCursor != nullptr) SDL_DestroyCursor(handCursor);
    textCursor = handCursor = nullptr;
    shownCursor = -1;
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    if (window != nullptr) SDL_DestroyWindow(window);
    window = nullptr;
    if (surface != nullptr) SDL_DestroySurface(surface);
    surface = nullptr;
    if (videoStarted) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (eventsStarted) SDL_QuitSubSystem(SDL_INIT_EVENTS);
    videoStarted = eventsStarted = false;
    running = false;
  }
};

View::View(Session& session, ViewOptions options) : state_(std::make_unique<State>(session, std::move(options))) {}

View::~View() { close(); }

bool View::open() {
  if (state_->running) return true;
  if (!state_->openSteps()) {
    std::string error = state_->lastError;
    state_->close();
    state_->lastError = std::move(error);
    return false;
  }
  return true;
}

void View::close() { state_->close(); }
bool View::running() const { return state_->running; }
void View::finish() { state_->running = false; }
const std::string& View::last_error() const { return state_->lastError; }

void View::set_notice(std::string text, bool warning) {
  State& s = *state_;
  if (s.notice == nullptr) return;
  s.notice->set_class("warning", warning);
  State::setText(s.notice, text);
}

void View::offer_typed_path() {
  State& s = *state_;
  if (s.typing || !s.running) return;
  s.typing = true;
  if (s.window != nullptr) SDL_StartTextInput(s.window);
}

const std::string& View::typed_path() const { return state_->typedPath; }

void View::refuse_typed_path(std::string text) { State::setText(state_->pathRefusal, text); }

std::vector<Request> View::poll() {
  std::vector<Request> out;
  out.swap(state_->requests);
  return out;
}

void View::frame() {
  State& s = *state_;
  if (!s.running) return;
  SDL_Event event;
  while (SDL_PollEvent(&event)) s.handle(event);
  s.refresh();
  s.draw();
  s.applyCursor();
  SDL_RenderPresent(s.renderer);
  s.session.validate_if_ready();
}

bool View::capture(std::vector<std::uint32_t>& pixels, int& width, int& height) {
  State& s = *state_;
  pixels.clear();
  width = height = 0;
  if (s.renderer == nullptr || s.context == nullptr) return false;
  // The first pass settles every element's size, the second draws with it.
  s.step();
  s.draw();
  SDL_Surface* read = SDL_RenderReadPixels(s.renderer, nullptr);
  if (read == nullptr) return false;
  SDL_Surface* argb = SDL_ConvertSurface(read, SDL_PIXELFORMAT_ARGB8888);
  SDL_DestroySurface(read);
  if (argb == nullptr) return false;
  width = argb->w;
  height = argb->h;
  pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(argb->pixels) +
                                                             static_cast<size_t>(y) * static_cast<size_t>(argb->pitch));
    std::copy(row, row + width, pixels.begin() + static_cast<std::ptrdiff_t>(y) * width);
  }
  SDL_DestroySurface(argb);
  return true;
}

}  // namespace setup_ui
