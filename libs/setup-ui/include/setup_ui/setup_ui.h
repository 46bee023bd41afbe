#pragma once
// The first-run setup library: a host asks the player for the files it needs before it can run,
// checks them with its own test and keeps them. Session is the model (wanted files, the player's
// selections, placement in place or into a private staging directory, the validator's verdict);
// View shows a session in a window of its own, or offscreen, and turns clicks and keys into
// requests the host reads. Failures are sentences in a caller's string or in the session's
// message; nothing here throws for an ordinary failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct SDL_Surface;

namespace setup_ui {

struct FileSpec {
  std::string id;
  std::string file_name;  // empty: any one file (single-file mode when it is the only spec)
  std::string label;
};

struct Config {
  std::string title;
  std::string intro;
  std::string detail;
  std::string note;
  std::vector<FileSpec> files;
  bool accept_archive = false;
  bool adopt_in_place = false;
  std::string choose_label = "Choose files";
  std::string accepted_message = "Files accepted.";
};

struct SessionOptions {
  std::filesystem::path staging_root;
  std::uint64_t max_file_size = 67108864;
};

struct StagedFile {
  FileSpec spec;
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool archive = false;
};

struct Entry {
  FileSpec spec;
  bool staged = false;
  std::uint64_t size = 0;
};

enum class Status : std::uint8_t { waiting = 0, ready = 1, rejected = 2, accepted = 3 };

// Empty: accepted; anything else is the rejection the player reads.
using Validator = std::function<std::string(const std::vector<StagedFile>&)>;

class Session {
 public:
  Session(Config config, SessionOptions options, Validator validator);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Places the chosen paths; the number placed. error is cleared, then names what went wrong.
  std::uint64_t add_selected(const std::vector<std::filesystem::path>& paths, std::string& error);
  // Lets the validator judge a complete set, once per complete set.
  void validate_if_ready();
  void reset();

  const Config& config() const;
  const std::vector<Entry>& entries() const;
  Status status() const;
  const std::string& message() const;
  double progress() const;
  const std::filesystem::path& staging_directory() const;
  void set_progress(double value);

  // Removes every "setup-" entry directly inside root (left by an earlier run).
  static void discard_stale_staging(const std::filesystem::path& root);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ViewOptions {
  std::string title = "Setup";
  int width = 960;
  int height = 540;
  bool resizable = true;
  std::string font_data;      // a font file's bytes, read by the host; empty: font_path's
  std::string font_path;      // empty: the first readable system candidate
  float display_scale = 0;    // above 0: pixels per dp; otherwise the window's display scale
  SDL_Surface* icon = nullptr;  // not owned
  bool offscreen = false;
};

// typed_path: Return in the path field offered by offer_typed_path, with a path typed.
enum class Request : std::uint8_t { browse = 0, start = 1, close = 2, typed_path = 3 };

class View {
 public:
  View(Session& session, ViewOptions options);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool open();
  void close();
  bool running() const;
  std::vector<Request> poll();
  // Handles pending events, draws one frame from the session and lets it validate.
  void frame();
  void finish();
  const std::string& last_error() const;
  // A line for the player above the rows (a red one when warning); empty hides it.
  void set_notice(std::string text, bool warning);
  // Shows a field that takes a typed or pasted path, for a desktop where no file dialog opens.
  void offer_typed_path();
  const std::string& typed_path() const;
  // Why the typed path was not taken, in red under the field; empty clears it.
  void refuse_typed_path(std::string text);
  // Renders one picture without events or presenting: ARGB8888 pixels, rows top to bottom.
  bool capture(std::vector<std::uint32_t>& pixels, int& width, int& height);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace setup_ui
