// The first-run setup: when a title's executable is missing and no disc supplies it, the player
// chooses the game's CHD image on the setup screen; the image is judged before its path is saved.
// The screen itself is reached through SetupScreen, which the user interface implements.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/catalog/title_catalog.h"

namespace psx::host {

struct SetupFileSpec {
  std::string id;
  std::string expectedName;  // empty: any single file
  std::string label;
};

// The screen's texts and demands, its session's limits and its window.
struct SetupScreenConfig {
  std::string title;
  std::string intro;
  std::string detail;
  std::string note;
  std::vector<SetupFileSpec> files;
  bool useFilesInPlace = false;  // chosen files are taken where they lie, never copied
  std::string chooseLabel = "Choose files";
  std::string acceptedMessage = "Files accepted.";
  std::filesystem::path stagingRoot;
  uint64_t largestFileBytes = 0;
  int width = 960;
  int height = 540;
  bool resizable = true;
  std::string fontPath;  // empty: the screen's own choice
  bool offscreen = false;
};

// TypedPath: the player typed or pasted a path into the field offered by offerTypedPath.
enum class SetupRequest : uint8_t { Browse = 0, Start = 1, Close = 2, TypedPath = 3 };
enum class SetupStatus : uint8_t { Waiting = 0, Ready = 1, Rejected = 2, Accepted = 3 };

// Judges the staged files: empty when accepted, else the refusal the screen shows.
using SetupValidator = std::function<std::string(const std::vector<std::filesystem::path>& staged)>;

// A setup screen with its session: the session matches chosen files to the file specs and runs the
// validator once every spec has a file.
class SetupScreen {
 public:
  virtual ~SetupScreen() = default;
  virtual bool open() = 0;
  virtual std::string lastError() const = 0;
  virtual bool running() const = 0;
  // The player's requests since the last call.
  virtual std::vector<SetupRequest> poll() = 0;
  // Handles window events, draws one frame and lets the session validate.
  virtual void frame() = 0;
  virtual void finish() = 0;
  virtual void close() = 0;
  // Returns the session's text about the paths (unused by the setup, which shows the status).
  virtual std::string addSelected(const std::vector<std::string>& paths) = 0;
  virtual void validateIfReady() = 0;
  virtual SetupStatus status() const = 0;
  // A line for the player above the file rows, red when warning.
  virtual void setNotice(const std::string& /*text*/, bool /*warning*/) {}
  // A field for a typed or pasted path, for a desktop where no file dialog opens.
  virtual void offerTypedPath() {}
  virtual std::string typedPath() const { return {}; }
  virtual void refuseTypedPath(const std::string& /*text*/) {}
  // Forgets the chosen files and the session's verdict on them, so its refusal no longer shows.
  virtual void clearChoice() {}
  // One picture of the screen as drawn now: ARGB8888 pixels, rows top to bottom; false without one.
  virtual bool capture(std::vector<uint32_t>& /*pixels*/, int& /*width*/, int& /*height*/) { return false; }
};

using SetupScreenFactory =
    std::function<std::unique_ptr<SetupScreen>(const SetupScreenConfig&, SetupValidator)>;

// The answer of the system's file dialog: the chosen path, nothing for a cancel, or why no dialog
// could open.
struct DiscChoice {
  std::optional<std::string> path;
  std::string failure;
};
// Opens the system's file dialog and waits for its answer.
using DiscBrowser = std::function<DiscChoice()>;

// State shared with the open-file dialog's callback, which may run on another thread.
struct DiscPicker {
  struct Filter {
    const char* name;
    const char* pattern;
  };
  static constexpr Filter kFilters[] = {{"Disc image (CHD)", "chd"}, {"All files", "*"}};

  std::atomic<bool> done{false};
  std::mutex mutex;
  std::optional<std::string> chosenPath;
  std::string failure;

  void clear();
  // The dialog's callback (SDL's signature: user data, chosen paths, chosen filter).
  static void selected(void* userdata, const char* const* filelist, int filter);
};

// The system's open-file dialog, started in the player's home folder.
DiscChoice browseForDiscImage();

// Interrupted: SIGINT or SIGTERM came while the screen was up.
enum class SetupOutcome : uint8_t { DiscSaved = 0, Closed = 1, Failed = 2, Interrupted = 3 };

class FirstRunSetup final {
 public:
  // Without a screen factory there is no setup screen in this build: a windowed run fails, a
  // hidden one names the settings that supply a disc.
  explicit FirstRunSetup(const TitleIdentity& identity, SetupScreenFactory screens = {},
                         DiscBrowser browser = browseForDiscImage);

  SetupOutcome run(bool showWindow);
  // Empty when the image at `path` is this title's disc, else the sentence that says why it is
  // refused, naming the file once ("notes.chd is not a CHD disc image (read error).").
  std::string judge(const std::filesystem::path& path) const;

  SetupScreenConfig screenConfig(bool showWindow) const;

 private:
  // Without a window no disc can be asked for: says why the run has none it can use, as the
  // screen would, and how to give one.
  void logHeadlessRefusal() const;
  // Why the image at `path` is refused, to follow its name ("is not a CHD disc image (read
  // error)"); empty when it is this title's disc.
  std::string refusal(const std::filesystem::path& path) const;
  // Why the image a disc source names (a setting, the saved choice, a drop-in) cannot be used;
  // empty when none is named or it is this title's.
  std::string configuredDiscRefusal() const;
  // Checks a typed path as a chosen one; says on the screen when there is nothing to check.
  void takeTypedPath(SetupScreen& screen);
  // Before a new verdict: the refusals already on the screen go, so only the newest shows.
  void clearRefusals(SetupScreen& screen);

  const TitleIdentity& identity_;
  SetupScreenFactory screens_;
  DiscBrowser browser_;
  bool noticeRefuses_ = false;  // the notice names a configured disc that cannot be used
};

}  // namespace psx::host
