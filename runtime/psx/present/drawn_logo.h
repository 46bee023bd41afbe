#pragma once
// A title's logo cut out of a sealed frame record: the textured primitives that sample one of
// the title's logo textures are drawn again on a private GPU device over a copy of the VRAM, and
// the pixels they set become an RGBA picture with a transparent background. A one-off capture for
// the title selector's panels; neither the record nor the machine's VRAM changes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/machine/core/title_services.h"
#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/gpu/pixel_size.h"

class Core;

namespace psx::present {

struct RgbaPicture {
  PixelSize size;
  std::vector<std::uint8_t> rgba;  // width × height × 4, rows top first
};

// Empty when no logo primitive drew a pixel. machine hosts the private device only.
std::optional<RgbaPicture> drawnLogo(Core& machine, const FrameRecord& record, std::span<const std::uint16_t> vram,
                                     std::span<const LogoTexture> logos);

}  // namespace psx::present
