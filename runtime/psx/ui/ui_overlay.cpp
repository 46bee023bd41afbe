#include "runtime/psx/ui/ui_overlay.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brisel/log.h"
#include "bug_report/form.h"
#include "runtime/psx/input/pad_bindings.h"
#include "runtime/psx/machine/platform/asset_set.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_window.h"
#include "runtime/psx/ui/bug_report_document.h"
#include "runtime/psx/ui/ui_images.h"
#include "runtime/psx/ui/ui_library.h"
#include "ui_tree/ui_node.h"
#include "ui_tree/ui_painter.h"
#include "ui_tree/ui_theme.h"

namespace psx::ui {

namespace {

const brisel::Channel kOverlayChannel{"ui"};

// Whether a text field of the document has the keyboard.
bool typingIn(const Node& node) {
  if (node.is_text() || !node.visible()) return false;
  if (node.focused()) {
    if (node.tag() == "textarea") return true;
    if (node.tag() == "input") {
      const std::string type = attributeText(node, "type", "text");
      return type == "text" || type == "password";
    }
  }
  for (const auto& child : node.children())
    if (typingIn(*child)) return true;
  return false;
}

// The bug-report form on its node-tree document, with the draft's pictures as textures.
class BugReportForm final : public OverlayForm {
 public:
  BugReportForm(const bug_report::Draft& draft, SDL_GPUDevice* device)
      : images_(device), form_(document_, draft, bug_report::FormOptions{"Fira Sans", "Report a bug"}) {}

  bug_report::Form& form() { return form_; }
  Node& document() override { return document_.root() != nullptr ? *document_.root() : *blank_; }
  const Theme& theme() const override { return document_.theme(); }
  Node* keyTarget() override { return document_.root() != nullptr ? document_.keyTarget() : nullptr; }
  unsigned long long image(std::string_view src, float& width, float& height) override {
    const std::optional<std::filesystem::path> path = document_.picturePath(src);
    return path ? images_.find(*path, width, height) : 0;
  }

 private:
  // The form closes the document when it goes, so it is declared after it.
  BugReportDocument document_;
  UiImages images_;
  bug_report::Form form_;
  std::unique_ptr<Node> blank_ = Node::element("document");
};

}  // namespace

Theme menuTheme() {
  Theme t;
  auto add = [&t](const char* selector, Style style) { t.rows.push_back({selector, std::move(style)}); };
  auto compact = [&t](const char* selector, Style style) { t.compact_rows.push_back({selector, std::move(style)}); };
  Style s;
  s.text = rgb(0xF2F4F8);
  s.font = "regular";
  s.size = 22;
  s.align = Align::centre;
  s.padding_x = 12;
  add("document", s);

  // The panel keeps clear of the window's edges; its pane scrolls when the window is too short
  // for every row.
  s = {};
  s.max_width = 640;
  s.margin_top = 28;
  s.margin_bottom = 28;
  s.background = Colour{16, 20, 30, 235};
  s.border = 2;
  s.border_colour = rgb(0x3A4766);
  s.rounding = 6;
  s.padding_x = 18;
  s.padding_y = 14;
  s.gap = 8;
  s.align = Align::start;
  add("#panel", s);

  s = {};
  s.font = "bold";
  s.size = 30;
  s.align = Align::centre;
  add("#menu_title", s);

  // Each prompt is its glyph and its label at their own widths: the same small gap between a glyph
  // and what it names, a wider one before the next prompt.
  s = {};
  s.row = true;
  s.size = 18;
  s.text = rgb(0xB8C2D6);
  s.align = Align::centre;
  add("#prompts", s);
  s = {};
  s.size = 22;
  s.text = rgb(0xFFFFFF);
  s.margin_right = 6;
  add("glyph", s);
  s = {};
  s.margin_right = 24;
  add(".prompt-label", s);

  s = {};
  s.font = "bold";
  s.size = 24;
  add("tab-bar", s);

  s = {};
  s.padding_x = 4;
  s.padding_y = 6;
  s.gap = 4;
  add("pane", s);

  s = {};
  s.padding_x = 12;
  s.padding_y = 6;
  s.min_height = 40;
  s.rounding = 4;
  add("select-button", s);
  s = {};
  s.background = rgb(0x2F5D9A);
  add("select-button:selected", s);

  s = {};
  s.font = "condensed";
  s.size = 18;
  s.text = rgb(0x9FB4D6);
  s.padding_y = 4;
  add(".section-heading", s);
  s = {};
  s.margin_top = 12;
  add(".spaced", s);

  s = {};
  s.size = 18;
  s.text = rgb(0xA0A8B8);
  add(".hint", s);

  s = {};
  s.size = 18;
  s.text = rgb(0xC8D2E4);
  s.padding_y = 2;
  add(".readout", s);
  s = {};
  s.text = rgb(0xFFD479);
  s.min_height = 28;
  add("#debug_status", s);

  // Small windows (down to the smallest a window can be made): tighter spacing and a smaller type scale.
  t.compact_width = 560;
  t.compact_height = 480;
  s = {};
  s.size = 17;
  compact("document", s);
  s = {};
  s.margin_top = 8;
  s.margin_bottom = 8;
  s.padding_x = 10;
  s.padding_y = 8;
  s.gap = 4;
  compact("#panel", s);
  s = {};
  s.size = 22;
  compact("#menu_title", s);
  s = {};
  s.size = 15;
  compact("#prompts", s);
  s = {};
  s.size = 17;
  compact("glyph", s);
  s = {};
  s.margin_right = 14;
  compact(".prompt-label", s);
  s = {};
  s.size = 18;
  compact("tab-bar", s);
  s = {};
  s.padding_x = 8;
  s.padding_y = 3;
  s.min_height = 28;
  compact("select-button", s);
  s = {};
  s.size = 15;
  s.padding_y = 2;
  compact(".section-heading", s);
  s = {};
  s.margin_top = 6;
  compact(".spaced", s);
  s = {};
  s.size = 15;
  compact(".hint", s);
  compact(".readout", s);
  s = {};
  s.min_height = 22;
  compact("#debug_status", s);
  return t;
}

std::uint16_t padBitOfScancode(std::int32_t scancode) {
  if (scancode == 0) return 0;
  for (const psx::input::KeyBinding& row : psx::input::kKeyboardBindings)
    if (row.primary == scancode || (row.second != 0 && row.second == scancode)) return row.mask;
  return 0;
}

std::uint16_t padBitOfGamepadButton(std::int32_t button) {
  if (button < SDL_GAMEPAD_BUTTON_SOUTH || button > SDL_GAMEPAD_BUTTON_DPAD_RIGHT || button == SDL_GAMEPAD_BUTTON_GUIDE)
    return 0;
  for (const psx::input::GamepadBinding& row : psx::input::kGamepadBindings)
    if (row.button == button) return row.mask;
  return 0;
}

}  // namespace psx::ui

using psx::ui::kOverlayChannel;

namespace {

// Frames typed text waits at most for a field to take the keyboard after the form moved it.
constexpr int kTextWaitFrames = 3;

// Keys the form itself acts on (and the field may never see).
bool isFormKey(const SDL_Event& event) {
  return event.type == SDL_EVENT_KEY_DOWN && (event.key.key == SDLK_RETURN || event.key.key == SDLK_ESCAPE);
}

// A key whose press the toolkit must see in a frame of its own (editing, moving, shortcuts); a key
// that only types leaves its text to the text event.
bool isActionKey(const SDL_KeyboardEvent& key) {
  if ((key.mod & (SDL_KMOD_CTRL | SDL_KMOD_ALT | SDL_KMOD_GUI)) != 0) return true;
  switch (key.scancode) {
    case SDL_SCANCODE_BACKSPACE: case SDL_SCANCODE_DELETE: case SDL_SCANCODE_LEFT: case SDL_SCANCODE_RIGHT:
    case SDL_SCANCODE_UP: case SDL_SCANCODE_DOWN: case SDL_SCANCODE_HOME: case SDL_SCANCODE_END:
    case SDL_SCANCODE_PAGEUP: case SDL_SCANCODE_PAGEDOWN: case SDL_SCANCODE_RETURN: case SDL_SCANCODE_KP_ENTER:
    case SDL_SCANCODE_TAB: case SDL_SCANCODE_ESCAPE: return true;
    default: return false;
  }
}

// The form the overlay shows, and the events it holds for it until a frame can apply them in order
// (feedForm). A text event keeps its own copy of the text: SDL's, and an injected one, is gone
// after the drain.
class HeldForm final : public psx::ui::OverlayForm {
 public:
  struct Held {
    SDL_Event event;
    std::string text;
  };

  explicit HeldForm(std::unique_ptr<psx::ui::OverlayForm> form) : form_(std::move(form)) {}
  psx::ui::Node& document() override { return form_->document(); }
  const psx::ui::Theme& theme() const override { return form_->theme(); }
  void update() override { form_->update(); }
  psx::ui::Node* keyTarget() override { return form_->keyTarget(); }
  unsigned long long image(std::string_view src, float& width, float& height) override {
    return form_->image(src, width, height);
  }

  void hold(const SDL_Event& event) {
    Held& held = queue.emplace_back(Held{event, {}});
    if (event.type == SDL_EVENT_TEXT_INPUT && event.text.text != nullptr) held.text = event.text.text;
  }
  // After a painted frame: text waits one frame less for a field to take the keyboard.
  void painted() {
    if (textWait > 0) --textWait;
  }

  std::deque<Held> queue;
  int textWait = kTextWaitFrames;  // the summary field takes the keyboard in the first frames

 private:
  std::unique_ptr<psx::ui::OverlayForm> form_;
};

// The held events, in order, as far as one frame can apply them: text before a key the form acts
// on is applied by a frame before that key acts (so a save takes all of it, and Return moves to the
// next field only after the text typed before it); a key or button let go in the batch that
// pressed it waits for the next frame, as the toolkit sees a press only in a frame where it is
// down; text waits a few frames at most for a field to take the keyboard after the form moved it.
// A form that cannot be drawn takes every event at once.
void feedForm(HeldForm& form, psx::ui::UiLibrary& library, bool everything) {
  std::vector<std::int64_t> pressed;  // scancodes, and mouse buttons as negative numbers
  bool fed = false;
  bool textFed = false;
  while (!form.queue.empty()) {
    SDL_Event& event = form.queue.front().event;
    if (!everything) {
      if (event.type == SDL_EVENT_TEXT_INPUT && form.textWait > 0) break;
      const bool release = (event.type == SDL_EVENT_KEY_UP && isActionKey(event.key)) ||
                           event.type == SDL_EVENT_MOUSE_BUTTON_UP;
      const std::int64_t id =
          event.type == SDL_EVENT_KEY_DOWN || event.type == SDL_EVENT_KEY_UP ? event.key.scancode : -event.button.button;
      if (release && std::find(pressed.begin(), pressed.end(), id) != pressed.end()) break;
      if (isFormKey(event) && fed) break;
      // The toolkit drops the text of a frame in which Ctrl, Alt or GUI is down.
      if (event.type == SDL_EVENT_KEY_DOWN && textFed && event.key.scancode >= SDL_SCANCODE_LCTRL &&
          event.key.scancode <= SDL_SCANCODE_RGUI && event.key.scancode != SDL_SCANCODE_LSHIFT &&
          event.key.scancode != SDL_SCANCODE_RSHIFT)
        break;
      if (event.type == SDL_EVENT_KEY_DOWN || event.type == SDL_EVENT_MOUSE_BUTTON_DOWN) pressed.push_back(id);
    }
    // The form hears a key press before the toolkit's fields do, and may keep it from them.
    if (isFormKey(event)) {
      if (psx::ui::Node* target = form.keyTarget()) {
        psx::ui::Event press;
        press.type = "keydown";
        press.key = static_cast<std::int32_t>(event.key.key);
        press.mod = event.key.mod;
        press.repeat = event.key.repeat;
        psx::ui::dispatch(*target, press);
        if (press.stopped) {
          form.queue.pop_front();
          form.textWait = kTextWaitFrames;
          if (everything) continue;
          break;
        }
      }
    }
    if (event.type == SDL_EVENT_TEXT_INPUT) {
      event.text.text = form.queue.front().text.c_str();
      textFed = true;
    }
    library.processEvent(event);
    fed = true;
    form.queue.pop_front();
  }
}

}  // namespace

UiOverlay::UiOverlay() = default;

UiOverlay::~UiOverlay() { shutdown(); }

void UiOverlay::init(psx::ui::UiLibrary& library, psx::present::PixelSize sink) {
  if (initialised_ || !library.initialised()) return;
  library_ = &library;
  psx::platform::AssetSet assets;
  assets.open();
  if (sink.width == 0 || sink.height == 0)
    brisel::warn(kOverlayChannel.name(), "init got a degenerate sink {}x{}; the menu will be laid out for it as given", sink.width,
                 sink.height);
  size_ = {std::max<std::uint32_t>(sink.width, 1), std::max<std::uint32_t>(sink.height, 1)};
  contextName_ = library.nextContextName("kestrun_menu");
  theme_ = std::make_unique<psx::ui::Theme>(psx::ui::menuTheme());
  menuPainter_ = std::make_unique<psx::ui::Painter>(*theme_, library.fonts());
  initialised_ = true;

  std::string reason;
  std::string path;
  if (const std::optional<std::string> text =
          assets.read(kDocumentFile, kDocumentBytes, path, &reason))
    document_ = psx::ui::parse_document(*text, path, reason);
  if (document_ && menuFactory != nullptr) menu_ = menuFactory(*document_, game);
  if (menu_ == nullptr) {
    if (document_) reason = "this build installs no menu over the document";
    document_.reset();
    brisel::error(kOverlayChannel.name(), "MENU UNAVAILABLE: the overlay is up but has nothing to show. {} (fonts loaded: {}/{})",
                  reason, library.fontsLoaded(), psx::ui::UiLibrary::kFontCount);
    return;
  }
  brisel::info(kOverlayChannel.name(), "overlay {} up (sink {}x{}, {}/{} fonts, {} tabs / {} rows, Escape to toggle)",
               contextName_, size_.width, size_.height, library.fontsLoaded(), psx::ui::UiLibrary::kFontCount,
               menu_->tab_count(), menu_->row_count());
}

void UiOverlay::deviceUp(psx::render::RenderDevice& device) {
  // The in-game UI is for a shown window; a headless run has none (and needs no UI assets).
  if (!device.shown()) return;
  if (device.attachment() == nullptr)
    device.attach(std::make_unique<psx::ui::UiLibrary>(device.sdlWindow(), device.gpu(), device.sinkFormat()));
  // The UI is the only layer that attaches to the device.
  init(static_cast<psx::ui::UiLibrary&>(*device.attachment()), device.sinkSize());
}

void UiOverlay::shutdown() {
  if (!initialised_) return;
  form_.reset();
  formPainter_.reset();
  menu_.reset();
  document_.reset();
  menuPainter_.reset();
  if (textInput_ && library_->window() != nullptr) SDL_StopTextInput(library_->window());
  textInput_ = false;
  painted_ = false;
  initialised_ = false;
  library_ = nullptr;
}

void UiOverlay::toolkitEvent(const SDL_Event& event) { library_->processEvent(event); }

void UiOverlay::event(const SDL_Event& event) {
  if (!initialised_) return;
  if (form_) {
    static_cast<HeldForm&>(*form_).hold(event);
    return;
  }
  const bool keyDown = event.type == SDL_EVENT_KEY_DOWN;
  const bool buttonDown = event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  if (keyDown && !event.key.repeat && event.key.scancode == SDL_SCANCODE_ESCAPE) {
    if (menu_)
      setVisible(!visible());
    else
      brisel::warn(kOverlayChannel.name(), "Escape ignored: no menu document loaded (see the error above)");
    return;
  }
  if (buttonDown && event.gbutton.button == SDL_GAMEPAD_BUTTON_GUIDE) {
    if (menu_) setVisible(!visible());
    return;
  }
  if (keyDown && !event.key.repeat && event.key.scancode == SDL_SCANCODE_F1) {
    library_->toggleDebugger();
    return;
  }
  if (!menu_ || !visible()) {
    // With the menu closed the inspector still takes the pointer; keys stay the game's.
    const bool pointer = event.type == SDL_EVENT_MOUSE_MOTION || event.type == SDL_EVENT_MOUSE_BUTTON_DOWN ||
                         event.type == SDL_EVENT_MOUSE_BUTTON_UP || event.type == SDL_EVENT_MOUSE_WHEEL;
    if (pointer && inspecting()) toolkitEvent(event);
    return;
  }
  if (keyDown) {
    if (menu_->handle_key(static_cast<std::int32_t>(event.key.key))) return;
    if (menu_->handle_button(psx::ui::padBitOfScancode(event.key.scancode))) return;
  } else if (buttonDown) {
    if (menu_->handle_button(psx::ui::padBitOfGamepadButton(event.gbutton.button))) return;
  }
  toolkitEvent(event);
}

bool UiOverlay::holdsInput() const {
  if (form_) return true;
  if (!initialised_ || !menu_) return false;
  return visible() || typingText();
}

bool UiOverlay::typingText() const {
  if (form_) return true;
  if (!initialised_ || !document_ || !visible()) return false;
  return psx::ui::typingIn(*document_);
}

bool UiOverlay::drawable() const {
  return library_ != nullptr && library_->initialised() && library_->renderInterface() != nullptr &&
         library_->renderInterface()->ready();
}

void UiOverlay::paint(float dp) {
  ImGui::SetCurrentContext(library_->context());
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(size_.width), static_cast<float>(size_.height));
  const std::uint64_t now = SDL_GetTicksNS();
  io.DeltaTime = lastTicks_ != 0 && now > lastTicks_ ? static_cast<float>(now - lastTicks_) / 1e9f : 1.0f / 60.0f;
  lastTicks_ = now;
  library_->renderInterface()->newFrame();
  ImGui::NewFrame();
  if (form_)
    formPainter_->paint(form_->document(), dp);
  else if (visible())
    menuPainter_->paint(*document_, dp);
  library_->drawDebugger();
  ImGui::Render();
}

void UiOverlay::newFrame(psx::present::PixelSize present) {
  if (!initialised_) return;
  if (present.width > 0 && present.height > 0) size_ = present;
  if (menu_) menu_->update();
  if (form_) {
    feedForm(static_cast<HeldForm&>(*form_), *library_, !drawable());
    form_->update();
  }
  const bool typing = typingText();
  if (typing != textInput_ && library_->window() != nullptr) {
    if (typing)
      SDL_StartTextInput(library_->window());
    else
      SDL_StopTextInput(library_->window());
    textInput_ = typing;
  }
  if (!drawing() || !drawable()) {
    painted_ = false;
    return;
  }
  float dp = library_->window() != nullptr ? SDL_GetWindowDisplayScale(library_->window()) : 1.0f;
  if (!(dp > 0)) dp = 1;
  // A window smaller than the smallest the menu is laid out for has it shrunk to fit, as a whole.
  dp = std::min({dp, static_cast<float>(size_.width) / psx::render::kSmallestWindow.width,
                 static_cast<float>(size_.height) / psx::render::kSmallestWindow.height});
  // A first frame lays out twice: backgrounds and centring use the sizes of the frame before.
  for (int pass = painted_ ? 1 : 0; pass < 2; ++pass) paint(dp);
  painted_ = true;
  if (form_) static_cast<HeldForm&>(*form_).painted();
}

void UiOverlay::prepareGpu(SDL_GPUCommandBuffer* commands, psx::present::PixelSize target) {
  if (!drawing() || !painted_ || !drawable()) return;
  ImGui::SetCurrentContext(library_->context());
  ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) return;
  data->FramebufferScale = ImVec2(static_cast<float>(target.width) / data->DisplaySize.x,
                                  static_cast<float>(target.height) / data->DisplaySize.y);
  library_->renderInterface()->prepare(data, commands);
}

void UiOverlay::recordGpu(SDL_GPUCommandBuffer* commands, SDL_GPURenderPass* pass, int width, int height) {
  if (!drawing() || !painted_ || !drawable() || width <= 0 || height <= 0) return;
  ImGui::SetCurrentContext(library_->context());
  ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return;
  library_->renderInterface()->record(data, commands, pass);
}

void UiOverlay::setVisible(bool show) {
  if (!menu_) return;
  if (show)
    menu_->show();
  else
    menu_->hide();
}

bool UiOverlay::visible() const { return menu_ != nullptr && menu_->visible(); }

bool UiOverlay::inspecting() const { return library_ != nullptr && library_->debuggerVisible(); }

void UiOverlay::dumpMenu() const {
  if (menu_) menu_->dump();
}

psx::ui::OverlayForm* UiOverlay::showForm(std::unique_ptr<psx::ui::OverlayForm> form) {
  if (!initialised_ || form == nullptr) return nullptr;
  closeForm();
  setVisible(false);
  psx::ui::OverlayForm* hosted = form.get();
  form_ = std::make_unique<HeldForm>(std::move(form));
  // The form feeds the toolkit in batches a frame applies whole (feedForm).
  if (library_->context() != nullptr) {
    ImGui::SetCurrentContext(library_->context());
    ImGui::GetIO().ConfigInputTrickleEventQueue = false;
  }
  formPainter_ = std::make_unique<psx::ui::Painter>(form_->theme(), library_->fonts());
  formPainter_->images = [shown = form_.get()](std::string_view src, float& width, float& height) {
    return shown->image(src, width, height);
  };
  painted_ = false;
  return hosted;
}

void UiOverlay::closeForm() {
  if (form_ && library_ != nullptr && library_->context() != nullptr) {
    ImGui::SetCurrentContext(library_->context());
    ImGui::GetIO().ConfigInputTrickleEventQueue = true;
  }
  form_.reset();
  formPainter_.reset();
  painted_ = false;
}

bug_report::Form* UiOverlay::showBugReport(const bug_report::Draft& draft) {
  if (!initialised_) return nullptr;
  auto shown = std::make_unique<psx::ui::BugReportForm>(draft, library_->device());
  bug_report::Form& form = shown->form();
  if (!form.loaded()) brisel::error(kOverlayChannel.name(), "the bug report form did not load: {}", form.loadError());
  showForm(std::move(shown));
  return &form;
}
