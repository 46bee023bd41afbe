/*
 * Keeps one title session per selector panel and runs them sparingly. Each call to advance boots
 * the focused panel if needed and steps it once; when that panel shows its own picture, at most
 * one other panel is also stepped, so that it has a picture waiting. Sessions other than the
 * focused one stay paused between those steps. A step of the focused panel may also yield the
 * title's logo, which is saved for later runs. Confirming destroys all the panel sessions and
 * returns a new one for the window.
 */
#include "runtime/psx/host/panel_sessions.h"

#include "brisel/log.h"
#include "fmt/format.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/game/game.h"

namespace psx::host {
namespace {

const brisel::Channel kSessionsChannel{"picker"};
// A title that shows nothing of its own within this many unfocused steps (ten seconds of fields) is
// left alone until it is focused.
constexpr int kWarmStepLimit = 600;

}  // namespace

PanelSessions::PanelSessions(const TitleCatalog& titles, const PickerContent& offered, SessionServices& shared)
    : catalog(titles), content(offered), services(shared) {
  panels.resize(content.panelCount());
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const TitleAvailability& title = content.panelTitle(i);
    if (std::optional<LogoImage> saved = SavedLogo(*title.identity).load())
      panels[i].logo = std::make_unique<PanelLogo>(std::move(*saved));
    panels[i].session = std::make_unique<TitleSession>(catalog, title, TitleSession::Role::Panel, true, services);
    // Every session starts paused; only the first panel is resumed below, and after that focus
    // moves the running state along.
    panels[i].session->pause();
  }
  // With no panels there is no element 0 to resume, so the constructor has to stop here.
  if (panels.empty()) {
    brisel::warn(kSessionsChannel.name(), "no provisioned title: the selector has no panels");
    return;
  }
  panels[0].session->resume();
  panels[0].session->setAudible(true);
  brisel::info(kSessionsChannel.name(), "{} title panel(s) over the probed catalog", panels.size());
}

// Gives null for an index out of range, which panelReady and executedInstructions rely on instead
// of checking the index themselves.
TitleSession* PanelSessions::session(int i) {
  return i >= 0 && i < count() ? panels[static_cast<std::size_t>(i)].session.get() : nullptr;
}

const TitleSession* PanelSessions::session(int i) const {
  return i >= 0 && i < count() ? panels[static_cast<std::size_t>(i)].session.get() : nullptr;
}

bool PanelSessions::panelReady(int i) const {
  const TitleSession* panel = session(i);
  return panel != nullptr && panel->ownPictureShown;
}

PresentedPicture PanelSessions::picture(int i) const {
  return panelReady(i) ? session(i)->presentedPicture() : PresentedPicture{};
}

const PanelLogo* PanelSessions::logo(int i) const {
  if (i < 0 || i >= count()) return nullptr;
  const Panel& panel = panels[static_cast<std::size_t>(i)];
  if (panel.logo == nullptr) return nullptr;
  const TitleSession& shown = *panel.session;
  // The stored logo is withheld while the running title shows its own, so the two do not appear
  // together.
  if (shown.booted() && shown.game()->runtime.showsOwnLogo(shown.game()->core)) return nullptr;
  return panel.logo.get();
}

// A logo is accepted only when two calls in a row offer one, and the second image is the one kept.
// With offer, none, offer, offer, the miss resets logoSeen and the fourth call takes it. After
// that logoTaken ends the search for this panel.
void PanelSessions::takeLogo(int i, TitleSession& taken) {
  if (i < 0 || i >= count()) return;
  Panel& panel = panels[static_cast<std::size_t>(i)];
  if (panel.logoTaken || !taken.booted()) return;
  std::optional<LogoImage> offered = taken.game()->runtime.panelLogo(taken.core());
  if (!offered) {
    panel.logoSeen = false;
    return;
  }
  if (!panel.logoSeen) {
    panel.logoSeen = true;
    return;
  }
  brisel::info(kSessionsChannel.name(), "{}: its own logo read from its title screen, {}x{}", taken.title().title,
               offered->width, offered->height);
  panel.logoTaken = true;
  // Saving must come before the move on the next line, which gives the image away.
  SavedLogo(taken.title()).save(*offered);
  panel.logo = std::make_unique<PanelLogo>(std::move(*offered));
}

void PanelSessions::focus(int i) {
  if (i < 0 || i >= count() || i == focused_) return;
  TitleSession& previous = *panels[static_cast<std::size_t>(focused_)].session;
  // The old panel is paused and muted before the new one is made audible, so two titles are not
  // heard at once. Focusing the current panel again returns earlier and changes nothing.
  previous.pause();
  previous.setAudible(false);
  focused_ = i;
  TitleSession& next = *panels[static_cast<std::size_t>(i)].session;
  next.setAudible(true);
  next.resume();
  brisel::info(kSessionsChannel.name(), "focused panel {}: {}", i, next.title().title);
}

Core* PanelSessions::focusedMachine() {
  TitleSession* panel = session(focused_);
  return panel != nullptr && panel->booted() ? &panel->core() : nullptr;
}

void PanelSessions::step(std::int32_t delta) {
  const std::int64_t n = count();
  if (n == 0) return;
  // The sum is done in 64 bits so a large delta cannot overflow. The remainder keeps the sign of
  // its left side, so n is added and the remainder taken again: with 3 panels, focus 0 and delta
  // -4, -4 % 3 is -1, and 3 - 1 selects panel 2.
  focus(static_cast<int>((n + (focused_ + std::int64_t{delta}) % n) % n));
}

bool PanelSessions::bootOnce(int i) {
  Panel& panel = panels[static_cast<std::size_t>(i)];
  TitleSession& session = *panel.session;
  if (panel.bootTried) return session.booted();
  // Set before the attempt, so a title that fails to boot is not tried again on every advance;
  // later calls just report whether it is booted.
  panel.bootTried = true;
  if (!session.boot()) {
    brisel::error(kSessionsChannel.name(), "{} could not be booted: its panel stays empty", session.title().title);
    return false;
  }
  // A preview neither records the pad nor follows a replay: those belong to the window session.
  session.game()->pad.hostOnlyScreen = true;
  brisel::info(kSessionsChannel.name(), "booted panel {}: {}", i, session.title().title);
  return true;
}

// Returns the fields the focused panel's step covered, or 0 when it did not step: no panels, a
// failed boot, an ended run or a requested return. In those cases no other panel is warmed either.
std::uint64_t PanelSessions::advance() {
  if (panels.empty()) return 0;
  TitleSession& running = *panels[static_cast<std::size_t>(focused_)].session;
  if (!bootOnce(focused_)) return 0;
  if (running.endReason != EndReason::None || running.returnRequested()) return 0;
  running.game()->mods.reload();
  running.step();
  takeLogo(focused_, running);
  // Logged once per run, because the endReason test above returns on the next call.
  if (running.endReason == EndReason::RunEnded) {
    brisel::info(kSessionsChannel.name(), "panel {} ({}) ended its run; its panel keeps the picture it last presented",
                 focused_, running.title().slug);
  }
  // Other panels wait until the focused one has its picture, so its start is not slowed by theirs.
  if (running.ownPictureShown) warmOne();
  return running.lastStepFields;
}

// Gives one step to the first panel, in index order, that still lacks a picture, then returns. A
// later panel gets its turn when the earlier ones are ready, have ended, failed to boot or used up
// their 600 steps. The limit does not bind a focused panel, since advance never looks at
// warmSteps.
void PanelSessions::warmOne() {
  for (int i = 0; i < count(); ++i) {
    Panel& panel = panels[static_cast<std::size_t>(i)];
    if (i == focused_ || panelReady(i) || panel.warmSteps >= kWarmStepLimit) continue;
    if (panel.bootTried && !panel.session->booted()) continue;
    TitleSession& waking = *panel.session;
    // A panel that fails to boot here is passed over, and the loop goes on to the next one within
    // the same call.
    if (waking.endReason != EndReason::None || !bootOnce(i)) continue;
    waking.game()->mods.reload();
    // The panel is resumed for this single step and paused again, so it is left as focus expects
    // to find an unfocused one.
    waking.resume();
    waking.step();
    waking.pause();
    panel.warmSteps += 1;
    if (panelReady(i))
      brisel::info(kSessionsChannel.name(), "panel {} ({}) shows its first picture and waits", i, waking.title().slug);
    return;
  }
}

std::unique_ptr<TitleSession> PanelSessions::confirm() {
  if (panels.empty()) return nullptr;
  // The title is taken from the content, not from a session, so it outlives the sessions destroyed
  // below.
  const TitleAvailability& title = content.panelTitle(static_cast<std::size_t>(focused_));
  for (Panel& panel : panels) {
    // All panel sessions are released before the window session is created, so they do not exist
    // side by side; session() returns null for each panel afterwards.
    panel.session.reset();
    panel.bootTried = false;
  }
  auto chosen = std::make_unique<TitleSession>(catalog, title, TitleSession::Role::Window, true, services);
  chosen->presentToWindow();
  chosen->setPlayerInput(true);
  chosen->setAudible(true);
  brisel::info(kSessionsChannel.name(), "confirmed panel {}: {} boots fresh into the window (its preview demo is discarded)",
               focused_, title.identity->title);
  return chosen;
}

std::uint64_t PanelSessions::executedInstructions(int i) const {
  const TitleSession* panel = session(i);
  if (panel == nullptr || !panel->booted()) return 0;
  const psx::cpu::ExecutorCounters& counters = panel->game()->core.dynarecExecutor().counters();
  // Adds the instructions run through the fallback to the others, so the total covers both ways of
  // executing.
  return counters[psx::cpu::kExecutedInstructions] + counters[psx::cpu::kFallbackInstructions];
}

std::string PanelSessions::summary() const {
  std::string text = "panels:";
  for (int i = 0; i < count(); ++i) {
    const TitleSession& panel = *panels[static_cast<std::size_t>(i)].session;
    // The picture test comes first, because a panel with a picture is normally booted too. A title
    // that failed to boot reads as cold, like one not yet tried.
    const char* state = panelReady(i) ? "picture" : panel.booted() ? "booting" : "cold";
    text += fmt::format(" [{}]{}{} {} steps={} insns={}", i, i == focused_ ? "*" : " ", panel.title().slug, state,
                        panel.steps, executedInstructions(i));
  }
  return text;
}

void PanelSessions::report() const {
  // The check comes first so that the summary text is not built when the channel is off.
  if (kSessionsChannel.enabled()) brisel::debug(kSessionsChannel, "{}", summary());
}

}  // namespace psx::host
