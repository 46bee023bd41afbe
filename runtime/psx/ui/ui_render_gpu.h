#pragma once
// Paints Dear ImGui's draw data with the SDL3 GPU API: the UI's vertices and font textures are
// uploaded before the pass, then drawn into a render pass that somebody else began (the present
// pass, so the UI lands over the picture, or an offscreen target). Straight alpha.

#include <SDL3/SDL_gpu.h>

struct ImDrawData;

class UiRenderInterfaceGpu {
 public:
  // Brings the painter up in the current ImGui context, for targets of the given format.
  UiRenderInterfaceGpu(SDL_GPUDevice* device, SDL_GPUTextureFormat targetFormat);
  ~UiRenderInterfaceGpu();
  UiRenderInterfaceGpu(const UiRenderInterfaceGpu&) = delete;
  UiRenderInterfaceGpu& operator=(const UiRenderInterfaceGpu&) = delete;

  bool ready() const { return ready_; }
  void newFrame();
  // Uploads the frame's geometry and textures; call before the render pass begins.
  void prepare(ImDrawData* data, SDL_GPUCommandBuffer* commands);
  // Records the frame's draws into the pass.
  void record(ImDrawData* data, SDL_GPUCommandBuffer* commands, SDL_GPURenderPass* pass);

 private:
  bool ready_ = false;
};
