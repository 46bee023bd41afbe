/*
 * Adapts the setup library to the SetupScreen interface the catalog works with. Three helpers
 * translate one SetupScreenConfig into the settings for a session, which takes the chosen files
 * and validates them, and for a view, which draws and gathers the player's input. The adapter owns
 * both and forwards each call to one of them, converting paths and enum values on the way. The
 * view works on that same session, so the session has to exist first.
 */
#include "runtime/psx/host/setup_screen.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "runtime/psx/machine/platform/asset_set.h"
#include "runtime/psx/msdf/msdf_font.h"
#include "setup_ui/setup_ui.h"

namespace psx::host {

namespace {

// Carries over the texts and the wanted files, which keep the order of config.files.
setup_ui::Config sessionConfig(const SetupScreenConfig& config) {
  setup_ui::Config out;
  out.title = config.title;
  out.intro = config.intro;
  out.detail = config.detail;
  out.note = config.note;
  for (const SetupFileSpec& spec : config.files) out.files.push_back({spec.id, spec.expectedName, spec.label});
  out.adopt_in_place = config.useFilesInPlace;
  out.choose_label = config.chooseLabel;
  out.accepted_message = config.acceptedMessage;
  return out;
}

setup_ui::SessionOptions sessionOptions(const SetupScreenConfig& config) {
  setup_ui::SessionOptions out;
  out.staging_root = config.stagingRoot;
  // Zero means no limit was configured: the library's own default then stays in force instead of a
  // limit of zero bytes.
  if (config.largestFileBytes != 0) out.max_file_size = config.largestFileBytes;
  return out;
}

setup_ui::ViewOptions viewOptions(const SetupScreenConfig& config) {
  setup_ui::ViewOptions out;
  out.title = config.title;
  out.width = config.width;
  out.height = config.height;
  out.resizable = config.resizable;
  out.font_path = config.fontPath;
  // The UI's own text face when the asset root has one that can be read; otherwise the screen
  // picks a system font.
  if (out.font_path.empty()) {
    std::string fira;
    psx::platform::AssetSet assets;
    // The face is passed as bytes in memory, not as a path, and moved to spare a copy. The read is
    // capped at kFileLimit; if it yields nothing, font_data is left untouched.
    if (std::optional<std::string> bytes =
            assets.read("FiraSans-Regular.ttf", psx::render::msdf::Font::kFileLimit, fira))
      out.font_data = std::move(*bytes);
  }
  out.offscreen = config.offscreen;
  return out;
}

class SetupUiScreen final : public SetupScreen {
 public:
  // The validator is moved into a closure that the session calls with its staged files. The
  // closure reduces these to their paths, so the validator needs no setup_ui type. Without a
  // validator the closure answers with an empty string.
  SetupUiScreen(const SetupScreenConfig& config, SetupValidator validator)
      : session_(sessionConfig(config), sessionOptions(config),
                 [validator = std::move(validator)](const std::vector<setup_ui::StagedFile>& staged) {
                   std::vector<std::filesystem::path> paths;
                   for (const setup_ui::StagedFile& file : staged) paths.push_back(file.path);
                   return validator ? validator(paths) : std::string();
                 }),
        view_(session_, viewOptions(config)) {}

  bool open() override { return view_.open(); }
  std::string lastError() const override { return view_.last_error(); }
  bool running() const override { return view_.running(); }
  // Requests are converted by number, so SetupRequest and setup_ui::Request must keep equal values
  // for equal meanings. Reordering either one would still compile but turn one request into
  // another.
  std::vector<SetupRequest> poll() override {
    std::vector<SetupRequest> out;
    for (setup_ui::Request request : view_.poll()) out.push_back(static_cast<SetupRequest>(request));
    return out;
  }
  void frame() override { view_.frame(); }
  void finish() override { view_.finish(); }
  void close() override { view_.close(); }
  // Only the error text reaches the caller; it is empty when the session reports nothing.
  std::string addSelected(const std::vector<std::string>& paths) override {
    std::vector<std::filesystem::path> chosen(paths.begin(), paths.end());
    std::string error;
    session_.add_selected(chosen, error);
    return error;
  }
  void validateIfReady() override { session_.validate_if_ready(); }
  // Converted by number like the requests in poll, so the two status enums must also stay in step.
  SetupStatus status() const override { return static_cast<SetupStatus>(session_.status()); }
  void setNotice(const std::string& text, bool warning) override { view_.set_notice(text, warning); }
  void offerTypedPath() override { view_.offer_typed_path(); }
  std::string typedPath() const override { return view_.typed_path(); }
  void refuseTypedPath(const std::string& text) override { view_.refuse_typed_path(text); }
  // Resets the session alone; the view is not told from here.
  void clearChoice() override { session_.reset(); }
  bool capture(std::vector<std::uint32_t>& pixels, int& width, int& height) override {
    return view_.capture(pixels, width, height);
  }

 private:
  // Declaration order matters: members are built top down and destroyed bottom up, so the session
  // is there before the view takes it and outlives the view.
  setup_ui::Session session_;
  setup_ui::View view_;
};

}  // namespace

// The concrete class is local to this file, so callers hold only the interface and need no
// setup_ui header. The validator is moved through, so whatever it captures by reference must live
// as long as the screen may call it.
std::unique_ptr<SetupScreen> makeSetupScreen(const SetupScreenConfig& config, SetupValidator validator) {
  return std::make_unique<SetupUiScreen>(config, std::move(validator));
}

}  // namespace psx::host
