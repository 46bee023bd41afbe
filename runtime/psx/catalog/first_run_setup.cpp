/*
 * Obtains a title's disc image from the player and saves its path only after the image has opened
 * and its executable has passed the check. run() drives a SetupScreen in a loop: its requests lead
 * to the file dialog or the typed path, and the chosen file goes to the session, which calls a
 * validator built on judge() and refusal(). The validator leaves the approved path in a local of
 * run(), and that path is saved. Without a window, the same checks only explain in the log why no
 * disc could be used.
 */
#include "runtime/psx/catalog/first_run_setup.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <system_error>

#include "brisel/log.h"
#include "brisel/text.h"
#include "runtime/psx/catalog/executable_selection.h"
#include "runtime/psx/catalog/title_disc.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/render_window.h"

namespace {
const brisel::Channel kSetupChannel{"setup"};
}  // namespace

namespace psx::host {

namespace {
constexpr uint64_t kLargestCopiedFile = 64ull * 1024 * 1024;

// The image the disc sources name, in the order the disc looks at them: a setting, the saved
// choice, a drop-in image; empty when none does.
std::string namedDisc(const TitleIdentity& identity) {
  // The first source that names anything wins, and a setting is not tested here. A setting with a
  // wrong path therefore hides a good saved choice, and configuredDiscRefusal() reports it instead
  // of trying the next source.
  std::string path = psx::config::launch_setting({identity.discEnvVar, "KESTRUN_DISC"});
  if (!path.empty()) return path;
  if (std::optional<std::string> saved = SavedDisc(identity).load()) return *saved;
  char dropin[512];
  return psx::cd::findDropinImage(dropin, sizeof dropin) ? std::string(dropin) : std::string();
}

// A typed or pasted path as the player means it: without the blanks and quotes around it, a
// file:// prefix or a leading ~ for the home folder.
std::filesystem::path typedPathOf(std::string text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  text.erase(0, first);
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  if (text.starts_with("file://")) text.erase(0, 7);
  if (text == "~" || text.starts_with("~/")) {
    // With HOME=/home/me, ~/a.chd becomes /home/me/a.chd, since substr(1) keeps the slash. When
    // HOME is unset or empty the tilde stays.
    if (const char* home = SDL_getenv("HOME"); home != nullptr && *home != '\0') text = home + text.substr(1);
  }
  return text;
}

constexpr const char* kNoDialog =
    "No file chooser can open on this computer. Type or paste the full path of your disc image (the .chd "
    "file) below and press Return.";
}  // namespace

void DiscPicker::clear() {
  std::lock_guard lock(mutex);
  done.store(false, std::memory_order_relaxed);
  chosenPath.reset();
  failure.clear();
}

void DiscPicker::selected(void* userdata, const char* const* filelist, int) {
  auto* picker = static_cast<DiscPicker*>(userdata);
  {
    std::lock_guard lock(picker->mutex);
    // SDL passes a null list for an error and an empty list for a cancel. A cancel sets neither
    // field, which is how the caller recognises it.
    if (!filelist)
      picker->failure = SDL_GetError();
    else if (filelist[0])
      picker->chosenPath = filelist[0];
  }
  // Comes last and outside the lock: once this reads true, browseForDiscImage() may return and
  // destroy the picker, so the callback must not touch it again.
  picker->done.store(true, std::memory_order_release);
}

DiscChoice browseForDiscImage() {
  DiscPicker picker;
  picker.clear();
  // SDL may read the filters until the callback runs, so this array, like the picker, has to live
  // until the wait below ends.
  SDL_DialogFileFilter filters[std::size(DiscPicker::kFilters)];
  for (size_t i = 0; i < std::size(filters); ++i)
    filters[i] = {DiscPicker::kFilters[i].name, DiscPicker::kFilters[i].pattern};
  SDL_ShowOpenFileDialog(&DiscPicker::selected, &picker, nullptr, filters, int(std::size(filters)),
                         SDL_GetUserFolder(SDL_FOLDER_HOME), false);
  while (!picker.done.load(std::memory_order_acquire)) {
    // Some desktops deliver the dialog's answer through the event loop, so waiting without pumping
    // could hang. Pumped events stay queued for the screen.
    SDL_PumpEvents();
    SDL_Delay(10);
  }
  std::lock_guard lock(picker.mutex);
  if (!picker.failure.empty()) brisel::warn(kSetupChannel.name(), "the file picker failed: {}", picker.failure);
  return {picker.chosenPath, picker.failure};
}

FirstRunSetup::FirstRunSetup(const TitleIdentity& identity, SetupScreenFactory screens,
                             DiscBrowser browser)
    : identity_(identity), screens_(std::move(screens)), browser_(std::move(browser)) {}

std::string FirstRunSetup::refusal(const std::filesystem::path& path) const {
  TitleDisc disc(path);  // this file alone: never another disc source
  // The disc's own words name the image first: "<path>: <reason>" or "<path> <what it holds>".
  const std::string image = disc.disc.isOpen() ? disc.disc.imagePath() : path.string();
  // For image /d/a.chd, "/d/a.chd: read error" becomes "read error", and "/d/a.chd holds no game"
  // becomes "it holds no game". Other text passes unchanged.
  const auto aboutIt = [&image](std::string text) {
    if (text.starts_with(image + ": ")) return text.substr(image.size() + 2);
    if (text.starts_with(image + " ")) return "it" + text.substr(image.size());
    return text;
  };
  if (!disc.opened()) {
    // The system's reason takes precedence: a file that cannot be read has not been shown to be
    // something other than a CHD.
    const std::string unreadable = Fs::unreadableReason(path.string());
    if (!unreadable.empty()) return "cannot be read (" + unreadable + ")";
    return "is not a CHD disc image (" + aboutIt(disc.disc.failure()) + ")";
  }
  SelectionResult selection = selectDiscExecutable(disc.disc, identity_);
  if (selection.kind == SelectionKind::Selected) return {};
  const std::string why = selection.kind == SelectionKind::Unreadable && !selection.detail.empty()
                              ? aboutIt(selection.detail)
                              : selection.message;
  return "is not " + std::string(identity_.title) + " (" + std::string(identity_.serial) + "): " + why;
}

std::string FirstRunSetup::judge(const std::filesystem::path& path) const {
  const std::string why = refusal(path);
  // An empty reason must stay empty, because adding the name would turn an acceptance into a
  // refusal.
  return why.empty() ? why : path.filename().string() + " " + why + ".";
}

SetupScreenConfig FirstRunSetup::screenConfig(bool showWindow) const {
  std::string title(identity_.title);
  SetupScreenConfig config;
  config.title = title + " setup";
  config.intro = title + " needs your " + std::string(identity_.serial) + " disc image.";
  config.detail = "A .chd image of the original disc. It is checked before anything is saved.";
  config.note = "The original game is not included.";
  // The empty expected name lets the image be called anything; judge() goes by its contents.
  config.files = {{"disc", "", "Game disc"}};
  // run() saves the staged path itself, so it must be the player's own file and not a temporary
  // copy.
  config.useFilesInPlace = true;
  config.chooseLabel = "Choose disc image";
  config.acceptedMessage = "Disc accepted.";
  config.largestFileBytes = kLargestCopiedFile;
  config.offscreen = !showWindow;
  return config;
}

void FirstRunSetup::logHeadlessRefusal() const {
  const char* variable = identity_.discEnvVar ? identity_.discEnvVar : "KESTRUN_DISC";
  const std::string named = namedDisc(identity_);
  if (named.empty()) {
    brisel::error(kSetupChannel.name(), "{} has no disc: set {} or KESTRUN_DISC, or set KESTRUN_SHOW_WINDOW=1 to choose one",
                  identity_.title, variable);
    return;
  }
  if (const std::string refused = configuredDiscRefusal(); !refused.empty()) {
    brisel::error(kSetupChannel.name(),
                  "{} Set {} or KESTRUN_DISC to your own {} disc image, or set KESTRUN_SHOW_WINDOW=1 to choose one.",
                  brisel::text::printable(refused), variable, identity_.title);
    return;
  }
  // Reached only when a disc is named and passes the check, so telling the player to pick another
  // would not help.
  brisel::error(kSetupChannel.name(),
                "{} cannot start: {} is its disc, but the executable on it could not be put in place (the lines "
                "above say why)",
                identity_.title, brisel::text::printable(named));
}

std::string FirstRunSetup::configuredDiscRefusal() const {
  const std::string named = namedDisc(identity_);
  if (named.empty()) return {};
  const std::string why = refusal(named);
  if (why.empty()) return {};
  return "The disc " + named + " " + why + ".";
}

void FirstRunSetup::clearRefusals(SetupScreen& screen) {
  // Only a refusal is removed. The kNoDialog instructions stay, as the player still needs them
  // while typing a path.
  if (noticeRefuses_) screen.setNotice({}, false);
  noticeRefuses_ = false;
  screen.refuseTypedPath({});
  screen.clearChoice();
}

void FirstRunSetup::takeTypedPath(SetupScreen& screen) {
  const std::filesystem::path path = typedPathOf(screen.typedPath());
  std::error_code ec;
  clearRefusals(screen);
  if (path.empty()) {
    screen.refuseTypedPath("Type the path of your disc image first.");
  } else if (!std::filesystem::exists(path, ec)) {
    screen.refuseTypedPath("There is no file at " + path.string() + ".");
  } else {
    const std::string error = screen.addSelected({path.string()});
    if (!error.empty()) screen.refuseTypedPath(path.filename().string() + ": " + error);
  }
}

SetupOutcome FirstRunSetup::run(bool showWindow) {
  if (!screens_) {
    if (showWindow)
      brisel::error(kSetupChannel.name(), "the {} setup screen could not open: {}", identity_.title,
                    "this build has no setup screen");
    else
      logHeadlessRefusal();
    return SetupOutcome::Failed;
  }
  // The validator writes this through a reference. It is declared before the screen so that it is
  // destroyed after it, and the validator must not be called once run() has returned.
  std::optional<std::filesystem::path> accepted;
  SetupValidator validator = [this, &accepted](const std::vector<std::filesystem::path>& staged) {
    // A refused second choice must not leave the first one's path behind to be saved.
    accepted.reset();
    if (staged.size() != 1) return std::string("choose one disc image");
    std::string refused = judge(staged.front());
    if (refused.empty())
      accepted = staged.front();
    else
      brisel::warn(kSetupChannel.name(), "{}", brisel::text::printable(refused));
    return refused;
  };
  psx::render::preferReachableVideoDriver();
  std::unique_ptr<SetupScreen> screen = screens_(screenConfig(showWindow), validator);
  if (!screen || !screen->open()) {
    brisel::error(kSetupChannel.name(), "the {} setup screen could not open: {}", identity_.title,
                  screen ? screen->lastError() : std::string("no screen was made"));
    return SetupOutcome::Failed;
  }
  // Nobody can answer a hidden screen, so it draws one frame, the log explains what is missing,
  // and the loop is never entered.
  if (!showWindow) {
    screen->frame();
    screen->close();
    logHeadlessRefusal();
    return SetupOutcome::Failed;
  }
  brisel::info(kSetupChannel.name(), "{} setup is open: it asks for the {} disc image", identity_.title,
               identity_.serial);
  if (const std::string refusal = configuredDiscRefusal(); !refusal.empty()) {
    screen->setNotice(refusal, true);
    noticeRefuses_ = true;
  }
  for (;;) {
    if (psx::platform::Watchdog::interruptRequested()) {
      screen->close();
      brisel::error(kSetupChannel.name(), "{} setup was interrupted (SIGINT or SIGTERM) without a disc", identity_.title);
      return SetupOutcome::Interrupted;
    }
    if (!screen->running()) {
      screen->close();
      brisel::info(kSetupChannel.name(), "{} setup was closed without a disc", identity_.title);
      return SetupOutcome::Closed;
    }
    // Start needs no branch, since validation is attempted on every pass that reaches the end of
    // this loop.
    for (SetupRequest request : screen->poll()) {
      if (request == SetupRequest::Close) {
        screen->finish();
      } else if (request == SetupRequest::Browse) {
        // An empty answer means a cancel, or no browser at all: neither branch below runs and an
        // earlier choice stands.
        const DiscChoice choice = browser_ ? browser_() : DiscChoice{};
        if (choice.path) {
          clearRefusals(*screen);
          screen->addSelected({*choice.path});
        } else if (!choice.failure.empty()) {
          screen->setNotice(kNoDialog, false);
          noticeRefuses_ = false;
          screen->offerTypedPath();
        }
      } else if (request == SetupRequest::TypedPath) {
        takeTypedPath(*screen);
      }
    }
    screen->validateIfReady();
    // Both are needed: the status is the session's verdict, while accepted holds the path to save.
    if (screen->status() == SetupStatus::Accepted && accepted) {
      screen->frame();  // shows the accepted message once
      screen->close();
      return SavedDisc(identity_).save(*accepted) ? SetupOutcome::DiscSaved : SetupOutcome::Failed;
    }
    screen->frame();
  }
}

}  // namespace psx::host
