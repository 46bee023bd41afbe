#pragma once
// The in-game overlay: the menu layer drawn over the game's picture. Each Game holds one and hands
// it to its render state as the renderer's overlay hook: the render state brings it up on the
// device's UI library with the menu document "menu.xml" from the asset root, host input feeds it
// events and asks whether it holds the player's input, the display presenter lets it lay out once
// per picture, and the render state records it into the present pass after the picture. It can
// also host a form (the bug report's) in place of the menu, which then takes every event. It never
// pauses the game. A headless run draws it into its hidden window like the picture.
//
// Events while up: Escape (or a pad's guide button) shows or hides the menu, F1 the inspector;
// while the menu is shown keys and pad buttons are navigation first, then the toolkit's input.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/psx/gpu/pixel_size.h"
#include "runtime/psx/input/overlay_input.h"
#include "runtime/psx/render/overlay_hook.h"

// The Game (and so the machine's code) includes this header: it names the toolkit, SDL, the
// renderer's overlay hook and host input's overlay face only.
class Game;
namespace bug_report {
class Draft;
class Form;
}  // namespace bug_report
union SDL_Event;
struct SDL_GPUCommandBuffer;
struct SDL_GPURenderPass;

namespace psx::ui {

class UiLibrary;
class Painter;
class Node;
class Theme;

// The working menu over the loaded document; the Game's wiring installs the factory that makes it.
class OverlayMenu {
 public:
  virtual ~OverlayMenu() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // Refreshes what the menu shows (only while shown).
  virtual void update() = 0;
  // Navigation; true when consumed. Nothing is consumed while hidden.
  virtual bool handle_key(std::int32_t keycode) = 0;
  virtual bool handle_button(std::uint16_t padBit) = 0;
  // Logs the menu's structure with every row's live value.
  virtual void dump() const = 0;
  virtual int row_count() const = 0;
  virtual int tab_count() const = 0;
};

// A form shown instead of the menu, with a document and look of its own; it has every event. Key
// presses go first to its key target (capture, target, bubble); one a listener stops goes no further.
class OverlayForm {
 public:
  virtual ~OverlayForm() = default;
  virtual Node& document() = 0;
  virtual const Theme& theme() const = 0;
  virtual void update() {}
  virtual Node* keyTarget() { return &document(); }
  // The texture and size of an <img> source; 0 for none.
  virtual unsigned long long image(std::string_view /*src*/, float& /*width*/, float& /*height*/) { return 0; }
};

// The overlay menu's look.
Theme menuTheme();

// The PS1 pad bit the fixed keyboard bindings give a scancode, and a gamepad button (SOUTH up to
// DPAD_RIGHT, the guide button excepted); 0 for none.
std::uint16_t padBitOfScancode(std::int32_t scancode);
std::uint16_t padBitOfGamepadButton(std::int32_t button);

}  // namespace psx::ui

class UiOverlay final : public psx::render::OverlayHook, public psx::input::OverlayInput {
 public:
  using MenuFactory = std::unique_ptr<psx::ui::OverlayMenu> (*)(psx::ui::Node& document, Game* game);
  static constexpr const char* kDocumentFile = "menu.xml";
  // The largest menu document read (ours is under 2 KB).
  static constexpr std::uintmax_t kDocumentBytes = std::uintmax_t{1} << 20;
  // Makes the menu over a loaded document; without one the overlay stays up with nothing to show.
  static inline MenuFactory menuFactory = nullptr;

  UiOverlay();
  ~UiOverlay();
  UiOverlay(const UiOverlay&) = delete;
  UiOverlay& operator=(const UiOverlay&) = delete;

  // Brings the overlay up once; nothing when the library has no UI context.
  void init(psx::ui::UiLibrary& library, psx::present::PixelSize sink);
  void shutdown();
  void event(const SDL_Event& event) override;
  bool holdsInput() const override;
  bool typingText() const override;
  // The render state's device came up: on a shown window, the device's UI set-up (made by the
  // first overlay that asks) brings this overlay up; a headless run has none.
  void deviceUp(psx::render::RenderDevice& device) override;
  // Once per presented picture, before it is built: lays the menu out at the present size.
  void newFrame(psx::present::PixelSize present) override;
  // Before the present pass begins (uploads), then inside it, after the picture.
  void prepareGpu(SDL_GPUCommandBuffer* commands, psx::present::PixelSize target) override;
  void recordGpu(SDL_GPUCommandBuffer* commands, SDL_GPURenderPass* pass, int width, int height) override;
  void setVisible(bool show);
  bool visible() const;
  void dumpMenu() const;
  // Shows the form in place of the menu (hidden); the overlay owns it until closeForm.
  psx::ui::OverlayForm* showForm(std::unique_ptr<psx::ui::OverlayForm> form);
  void closeForm();
  // The bug-report form for an open draft, with its pictures, in place of the menu; null when the
  // overlay is not up. The form lives until closeBugReport (or another form).
  bug_report::Form* showBugReport(const bug_report::Draft& draft);
  void closeBugReport() { closeForm(); }

  bool initialised() const { return initialised_; }
  bool hasMenu() const { return menu_ != nullptr; }
  psx::ui::OverlayMenu* menu() const { return menu_.get(); }
  psx::ui::Node* document() const { return document_.get(); }

  Game* game = nullptr;

 private:
  // The inspector shows over the game whether or not the menu is open.
  bool inspecting() const;
  bool drawing() const { return initialised_ && (form_ != nullptr || visible() || inspecting()); }
  bool drawable() const;
  void paint(float dp);
  void toolkitEvent(const SDL_Event& event);

  psx::ui::UiLibrary* library_ = nullptr;
  std::string contextName_;
  std::unique_ptr<psx::ui::Node> document_;
  std::unique_ptr<psx::ui::OverlayMenu> menu_;
  std::unique_ptr<psx::ui::OverlayForm> form_;
  std::unique_ptr<psx::ui::Theme> theme_;
  std::unique_ptr<psx::ui::Painter> menuPainter_;
  std::unique_ptr<psx::ui::Painter> formPainter_;
  psx::present::PixelSize size_{1, 1};
  std::uint64_t lastTicks_ = 0;
  bool initialised_ = false;
  bool painted_ = false;
  bool textInput_ = false;
};
