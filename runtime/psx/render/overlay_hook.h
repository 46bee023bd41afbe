#pragma once
// The renderer's side of the in-game overlay. The render state draws the overlay over each shown
// picture through this face, which the UI implements and the Game's wiring hands over; the device
// keeps what the UI made on it. So the renderer links nothing of the UI, and this header names SDL
// and the renderer only.

#include "runtime/psx/gpu/pixel_size.h"

struct SDL_GPUCommandBuffer;
struct SDL_GPURenderPass;

namespace psx::render {

class RenderDevice;

class OverlayHook {
 public:
  // Once per render state, when its device has come up.
  virtual void deviceUp(RenderDevice& device) = 0;
  // Once per presented picture, before it is built, at the present size.
  virtual void newFrame(psx::present::PixelSize present) = 0;
  // Before the present pass begins (uploads), then inside it, after the picture.
  virtual void prepareGpu(SDL_GPUCommandBuffer* commands, psx::present::PixelSize target) = 0;
  virtual void recordGpu(SDL_GPUCommandBuffer* commands, SDL_GPURenderPass* pass, int width, int height) = 0;

 protected:
  ~OverlayHook() = default;
};

// What a layer above keeps on a device for as long as the device lives (the UI's toolkit set-up);
// dropped once the GPU is idle, before the device's own objects.
class DeviceAttachment {
 public:
  virtual ~DeviceAttachment() = default;
};

}  // namespace psx::render
