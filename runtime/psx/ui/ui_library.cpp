/*
 * Sets up a separate ImGui context with its input backend, painter and fonts, and takes it down
 * again. The constructor makes that context current before anything else, since the later steps
 * work on the current one. A font that is missing or rejected is skipped and the rest still load;
 * only a failed context ends the set-up early, leaving initialised() false.
 */
#include "runtime/psx/ui/ui_library.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>

#include <optional>
#include <string>
#include <utility>

#include "brisel/log.h"
#include "runtime/psx/machine/platform/asset_set.h"
#include "runtime/psx/msdf/msdf_font.h"

namespace psx::ui {

namespace {
const brisel::Channel kUi{"ui"};
constexpr float kBaseSize = 18;
}  // namespace

UiLibrary::UiLibrary(SDL_Window* window, SDL_GPUDevice* device, SDL_GPUTextureFormat targetFormat)
    : window_(window), device_(device) {
  previous_ = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  if (context_ == nullptr) {
    brisel::error(kUi.name(), "the UI context could not be created; overlay disabled");
    return;
  }
  // CreateContext puts back a context that was already current, so the new one has to be selected
  // explicitly.
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep ImGui from writing its settings and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  if (window_ != nullptr) platform_ = ImGui_ImplSDL3_InitForSDLGPU(window_);
  render_ = std::make_unique<UiRenderInterfaceGpu>(device, targetFormat);

  psx::platform::AssetSet assets;
  assets.open();
  std::optional<std::string> text;  // the text face's bytes, which the prompts fall back to
  for (int i = 0; i < kFontCount; ++i) {
    std::string path;
    std::optional<std::string> bytes =
        assets.read(kFontFiles[i], psx::render::msdf::Font::kFileLimit, path);
    if (!bytes) continue;
    ImFont* font = loadFontData(*bytes, kBaseSize, false);
    if (font == nullptr) {
      brisel::error(kUi.name(), "font present but rejected by the font engine: {}", path);
      continue;
    }
    ++fontsLoaded_;
    // Kept only after the face has loaded; if the regular face fails, the prompts get no fallback.
    if (i == 0) text = std::move(bytes);
    // The prompt font must stay last in kFontFiles, so that the text face's bytes are already at
    // hand.
    if (i == kFontCount - 1) {
      fonts_.prompt = font;
      // Prompts fall back to the text face for what the prompt font does not draw.
      if (text) loadFontData(*text, kBaseSize, true);
    } else {
      fonts_.faces.emplace_back(kFaceNames[i], font);
    }
  }
  assets.report();
}

UiLibrary::~UiLibrary() {
  if (context_ == nullptr) return;
  ImGui::SetCurrentContext(context_);
  // The painter and the platform backend go while their context still exists and is current.
  render_.reset();
  if (platform_) ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous_ != context_ ? previous_ : nullptr);
}

std::string UiLibrary::nextContextName(const char* prefix) {
  // Incremented before use, so the first name asked for with "menu" is "menu#1".
  return std::string(prefix) + "#" + std::to_string(++contextCounter_);
}

void UiLibrary::toggleDebugger() {
  // With the channel off this always hides the inspector, whatever its state.
  debuggerVisible_ = kUi.enabled() && !debuggerVisible_;
}

void UiLibrary::drawDebugger() {
  // ImGui clears the flag through this pointer when the window's close button is clicked.
  if (debuggerVisible_ && kUi.enabled()) ImGui::ShowMetricsWindow(&debuggerVisible_);
}

bool UiLibrary::processEvent(const SDL_Event& event) {
  if (!platform_ || context_ == nullptr) return false;
  // Another context may be current by now, and the backend feeds whichever one is.
  ImGui::SetCurrentContext(context_);
  return ImGui_ImplSDL3_ProcessEvent(&event);
}

}  // namespace psx::ui
