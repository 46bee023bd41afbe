/*
 * Runs the selector's frame loop: it gathers input, moves the focus, steps the panel sessions and
 * gets their panes on screen until a title is chosen or the selector ends. start() must come
 * before frame(), since it creates the Game and the layout that each frame uses. A frame's panes
 * are built either by the focused session through its pane host or by the loop itself, and
 * builtThisFrame records which happened. Debug commands arrive through the runtime's pending
 * fields.
 */
#include "runtime/psx/host/picker_session.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/render/display_loss.h"
#include "runtime/psx/debug-surface/debug_surface.h"
#include "runtime/psx/game/frame_loop.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_state.h"

namespace psx::host {
namespace {

const brisel::Channel kPickerChannel{"picker"};
const brisel::Channel kLayoutChannel{"layout"};
constexpr std::uint16_t kLeft = 1u << 7;
constexpr std::uint16_t kRight = 1u << 5;
constexpr std::uint16_t kConfirm = 0x4008;  // Cross or Start

// The layout clamps its count to the maximum and returns empty geometry for indices beyond it, so
// extra panels would be invisible yet still selectable. The process stops with an error instead.
const PickerContent& checkedPanelCount(const PickerContent& content) {
  if (content.panelCount() > kMaxPickerPanels) {
    brisel::error(kPickerChannel.name(), "{} titles are available and the picker lays out at most {} panels",
                  content.panelCount(), kMaxPickerPanels);
    std::abort();
  }
  return content;
}

}  // namespace

PickerSession::PickerSession(PickerRuntime& pickerRuntime, const TitleCatalog& titles, const PickerContent& offered,
                             SessionServices& shared)
    : runtime(pickerRuntime),
      catalog(titles),
      content(checkedPanelCount(offered)),
      services(shared),
      panels_(titles, offered, shared) {
  runtime.bind(&content);
}

PickerSession::~PickerSession() {
  // Unbinding comes first so that the runtime, which outlives this session, keeps no pointer to
  // the content. The Game was built with a reference to that runtime.
  runtime.bind(nullptr);
  game_.reset();
}

void PickerSession::build(const PickerLayout& layout) {
  if (panels_.count() == 0 || game_ == nullptr) return;
  sources.assign(static_cast<std::size_t>(panels_.count()), {});
  for (int i = 0; i < panels_.count(); ++i) {
    sources[static_cast<std::size_t>(i)] = {panels_.picture(i), panels_.logo(i)};
  }
  const std::vector<psx::render::Pane> drawn = panes.build(layout, sources, panels_.focused(), *services.renderDevice);
  game_->displayPresenter.buildPanes(drawn);
  // Set only after the panes were handed over; the early return leaves it false.
  builtThisFrame = true;
}

// Only the focused session gets the callbacks; the others are given empty ones, so that a panel
// which is merely being warmed up does not draw the selector. The callbacks keep the layout's
// address, so it must outlive their use.
void PickerSession::attachPaneHost(const PickerLayout& layout) {
  for (int i = 0; i < panels_.count(); ++i) {
    TitleSession* panel = panels_.session(i);
    if (panel == nullptr) continue;
    if (i != panels_.focused()) {
      panel->setPaneHost({});
      continue;
    }
    const PickerLayout* shown = &layout;
    panel->setPaneHost({[this, shown] { build(*shown); },
                        [this] {
                          if (game_ != nullptr) game_->displayPresenter.show();
                        }});
  }
  attached = panels_.focused();
}

// Collects pad and command input and returns the confirmed panel, or -1. Steps are applied first,
// then an absolute focus request, then the confirm button, which therefore takes the panel the
// focus ended on. A pick comes last and overrides them.
int PickerSession::serviceInput(PickerLayout& layout) {
  const int before = panels_.focused();
  int confirmed = -1;
  if (panels_.count() > 0) {
    const std::uint16_t pressed = game_ != nullptr ? game_->pad.pressed : 0;
    std::int32_t steps = runtime.pendingSteps;
    runtime.pendingSteps = 0;
    // Pad and command steps are summed, so left and right pressed together cancel out and the
    // focus stays.
    if ((pressed & kLeft) != 0) steps -= 1;
    if ((pressed & kRight) != 0) steps += 1;
    if (steps != 0) panels_.step(steps);
    if (runtime.pendingFocus) {
      const int focus = *runtime.pendingFocus;
      runtime.pendingFocus.reset();
      panels_.focus(focus);
    }
    if ((pressed & kConfirm) != 0) confirmed = panels_.focused();
  }
  if (runtime.pendingPick) {
    const std::string slug = std::move(*runtime.pendingPick);
    // Moving the string out leaves the optional engaged, so it has to be reset or the pick would
    // repeat on the next frame.
    runtime.pendingPick.reset();
    std::string reason;
    if (content.findAvailable(slug, reason) != nullptr) {
      const int panel = content.panelOf(slug);
      if (panel >= 0) {
        // The focus must move too, because confirm() makes its session from the focused panel and
        // takes no index.
        panels_.focus(panel);
        confirmed = panel;
      }
    } else {
      brisel::warn(kPickerChannel.name(), "pick refused: {}", reason);
    }
  }
  // The layout is retargeted once, from the final focus, however many requests were applied.
  if (panels_.focused() != before) layout.setSelection(panels_.focused());
  if (panels_.focused() != attached) attachPaneHost(layout);
  return confirmed;
}

PickerResult PickerSession::run() {
  start();
  for (;;) {
    if (std::optional<PickerResult> result = frame()) return std::move(*result);
  }
}

void PickerSession::start() {
  game_ = std::make_unique<Game>(runtime, *services.renderDevice, *services.hostInput, *services.config);
  Game& game = *game_;
  game.productName = catalog.productName();
  const PickerLayout::Motion motion{game.mods.pickerSelectedShare, game.mods.pickerSlant,
                                    game.mods.pickerWidthResponse};
  layout_.emplace(panels_.count(), motion);
  game.pad.hostOnlyScreen = true;
  psx::debug::startEndpoint(game.dbgServer);
  game.dbgServer.focused = true;
  game.dbgServer.focusCore = panels_.focusedMachine();
  if (services.renderDevice->usable) game.renderState->bringUp();
  // Matches no panel, so the first serviceInput attaches the pane host even though the focus has
  // not moved.
  attached = -1;
  frames = 0;
}

std::optional<PickerResult> PickerSession::frame() {
  Game& game = *game_;
  PickerLayout& layout = *layout_;
  const auto ended = [](PickerResult::Kind kind) {
    PickerResult result;
    result.kind = kind;
    return result;
  };
  RunBudget& budget = *services.budget;
  // With a limit of 3, frames run at used 0, 1 and 2, and the selector ends at 3.
  if (budget.limit - 1 < budget.used) {
    brisel::info(kPickerChannel.name(), "selector ended after {} frame(s) with no choice; {}", frames,
                 panels_.summary());
    return ended(PickerResult::Kind::Left);
  }
  // Before a fault or a quit: either may only be what the loss of the display server brought.
  if (psx::render::displayLost()) return ended(PickerResult::Kind::DisplayLost);
  if (services.renderDevice->fault.latched) return ended(PickerResult::Kind::DrawFault);
  const bool playerQuit = services.quitRequested != nullptr && *services.quitRequested;
  if (services.quitRequested != nullptr) *services.quitRequested = false;
  // The single | evaluates both sides, so a pending debug quit is cleared even when the player
  // quit in the same frame.
  if (playerQuit | game.dbgServer.quitRequested.exchange(false)) {
    brisel::info(kPickerChannel.name(), "selector asked to quit after {} frame(s)", frames);
    return ended(PickerResult::Kind::Left);
  }
  // SIGINT or SIGTERM: the selector is left like a quit; the host exits with 130.
  if (psx::platform::Watchdog::interruptRequested()) {
    brisel::info(kPickerChannel.name(), "interrupted: ending at the field turn");
    PickerResult result = ended(PickerResult::Kind::Left);
    result.interrupted = true;
    return result;
  }

  psx::game::FieldTurn::beginField(game.core);
  game.pad.serviceFrame();
  // Must be cleared before the panels step, since the focused session may build the panes during
  // its step.
  builtThisFrame = false;
  const psx::present::PixelSize surface = services.renderDevice->sinkSize();
  layout.setSurface(static_cast<std::int32_t>(surface.width), static_cast<std::int32_t>(surface.height));
  const int confirmed = serviceInput(layout);
  // Done after the input and before the step, so the sessions are told the sizes that belong to
  // the new focus.
  for (int i = 0; i < panels_.count(); ++i) {
    const LogoSize size = layout.imageSize(i);
    panels_.session(i)->presentToPane(
        {static_cast<std::uint32_t>(std::max(size.width, 0)), static_cast<std::uint32_t>(std::max(size.height, 0))});
  }
  if (confirmed >= 0) {
    PickerResult result;
    result.kind = PickerResult::Kind::Chosen;
    // Here confirmed equals the focused panel, so the session made and the title logged agree.
    result.session = panels_.confirm();
    brisel::info(kPickerChannel.name(), "{} confirmed at panel {}; it boots fresh into the window",
                 content.panelTitle(static_cast<std::size_t>(confirmed)).identity->slug, confirmed);
    // The local game reference is dead from here on, so the frame returns without endField;
    // start() has to run again before another frame.
    game_.reset();
    return result;
  }
  // The focused session may call the pane host in here, which draws with the shares as they were
  // before this frame's easing.
  const std::uint64_t fields = panels_.advance();
  layout.advance();
  if (kLayoutChannel.enabled()) {
    const auto widthOf = [&layout](int i) { return i < layout.count() ? layout.panel(i).strip.width : 0; };
    brisel::debug(kLayoutChannel, "panel widths {} {} {} of {}", widthOf(0), widthOf(1), widthOf(2), surface.width);
  }
  panels_.report();
  // Covers frames in which the focused session built no panes, such as when it has no picture to
  // show yet.
  if (!builtThisFrame) {
    build(layout);
    // With no display fields planned by the step, the loop paces itself here; otherwise it would
    // run as fast as the host allows.
    if (fields == 0) game.framePacer.hostScreenPace(game.core);
    game.displayPresenter.show();
  }
  budget.used += 1;
  // Read again because the step may just have booted the focused panel, or the input moved the
  // focus to another machine.
  game.dbgServer.focusCore = panels_.focusedMachine();
  psx::game::FieldTurn::endField(game.core, static_cast<std::uint32_t>(frames));
  frames += 1;
  return std::nullopt;
}

}  // namespace psx::host
