#pragma once
// The process's one Dear ImGui set-up for the in-game UI: its context, the SDL platform backend on
// the window, the GPU painter, and the four faces every document of the process uses, loaded from
// the asset root. The render device makes it once its own pipelines exist and keeps it; without a
// window (offscreen) the display size is set by whoever paints.

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_gpu.h>
#include <SDL3/SDL_video.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ui_tree/ui_painter.h"
#include "runtime/psx/render/overlay_hook.h"
#include "runtime/psx/ui/ui_render_gpu.h"

struct ImGuiContext;

namespace psx::ui {

class UiLibrary final : public psx::render::DeviceAttachment {
 public:
  static constexpr int kFontCount = 4;
  // In load order, with the face names documents use.
  static constexpr const char* kFontFiles[kFontCount] = {"FiraSans-Regular.ttf", "FiraSans-Bold.ttf",
                                                         "FiraSansCondensed-Bold.ttf", "button-prompts.ttf"};
  static constexpr const char* kFaceNames[kFontCount] = {"regular", "bold", "condensed", "prompt"};

  // window and device may be null: no platform input, or no GPU painter.
  UiLibrary(SDL_Window* window, SDL_GPUDevice* device, SDL_GPUTextureFormat targetFormat);
  ~UiLibrary() override;
  UiLibrary(const UiLibrary&) = delete;
  UiLibrary& operator=(const UiLibrary&) = delete;

  // prefix + "#" + a counter shared by every prefix.
  std::string nextContextName(const char* prefix);
  // The inspector (ImGui's metrics window) opens only while the debug channel "ui" is on.
  void toggleDebugger();
  bool debuggerVisible() const { return debuggerVisible_; }
  // Draws the inspector when it is open; call inside a frame.
  void drawDebugger();
  // Hands an SDL event to the toolkit's platform input (pointer, wheel, text); whether it wanted it.
  bool processEvent(const SDL_Event& event);

  SDL_Window* window() const { return window_; }
  // The device documents' pictures are uploaded to; null without a GPU painter.
  SDL_GPUDevice* device() const { return device_; }
  UiRenderInterfaceGpu* renderInterface() const { return render_.get(); }
  bool initialised() const { return context_ != nullptr; }
  int fontsLoaded() const { return fontsLoaded_; }
  ImGuiContext* context() const { return context_; }
  const PaintFonts& fonts() const { return fonts_; }

 private:
  SDL_Window* window_;
  SDL_GPUDevice* device_;
  ImGuiContext* context_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  std::unique_ptr<UiRenderInterfaceGpu> render_;
  PaintFonts fonts_;
  std::uint64_t contextCounter_ = 0;
  int fontsLoaded_ = 0;
  bool platform_ = false;
  bool debuggerVisible_ = false;
};

}  // namespace psx::ui
