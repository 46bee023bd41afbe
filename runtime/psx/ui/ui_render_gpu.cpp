/*
 * Each call forwards to Dear ImGui's SDL3 GPU backend, guarded by the result of its
 * initialisation: with a null device or a failed start every later call does nothing, and the
 * destructor does not shut down a backend that never started. Within a frame the order is
 * newFrame, prepare, then record.
 */
#include "runtime/psx/ui/ui_render_gpu.h"

#include <imgui.h>
#include <imgui_impl_sdlgpu3.h>

UiRenderInterfaceGpu::UiRenderInterfaceGpu(SDL_GPUDevice* device, SDL_GPUTextureFormat targetFormat) {
  if (device == nullptr) return;
  ImGui_ImplSDLGPU3_InitInfo info;
  info.Device = device;
  info.ColorTargetFormat = targetFormat;
  info.MSAASamples = SDL_GPU_SAMPLECOUNT_1;
  ready_ = ImGui_ImplSDLGPU3_Init(&info);
}

UiRenderInterfaceGpu::~UiRenderInterfaceGpu() {
  if (ready_) ImGui_ImplSDLGPU3_Shutdown();
}

void UiRenderInterfaceGpu::newFrame() {
  if (ready_) ImGui_ImplSDLGPU3_NewFrame();
}

void UiRenderInterfaceGpu::prepare(ImDrawData* data, SDL_GPUCommandBuffer* commands) {
  if (ready_ && data != nullptr && commands != nullptr) ImGui_ImplSDLGPU3_PrepareDrawData(data, commands);
}

void UiRenderInterfaceGpu::record(ImDrawData* data, SDL_GPUCommandBuffer* commands, SDL_GPURenderPass* pass) {
  if (ready_ && data != nullptr && commands != nullptr && pass != nullptr)
    ImGui_ImplSDLGPU3_RenderDrawData(data, commands, pass);
}
