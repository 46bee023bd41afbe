#pragma once
// A CPU interpretation of record plans: every quad of every batch is run texel by texel through
// the same per-texel rules the record fragment shaders follow, into planes of halfwords, with the
// sampled copies refreshed between batches as the rasterizer does. Tests compare what the GPU drew
// with it bit for bit. Depth-tested ops are drawn without their depth test. Outline glyphs are
// drawn from the atlas given to useOutline, its field filtered bilinearly as a sampler does.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/psx/gpu/record_raster_setup.h"

namespace psx::present {
struct OutlineAtlas;
}

namespace kestrun::test {

struct InterpretedPlane {
  std::int32_t width = 0;   // native pixels
  std::int32_t height = 0;
  std::int32_t scale = 1;
  std::int32_t originX = 0;  // VRAM position of the plane's pixel (0, 0)
  std::int32_t originY = 0;
  psx::gpu::RecordCanvas key;  // zero for the VRAM image
  std::vector<std::uint16_t> target;
  std::vector<std::uint16_t> sampled;

  std::int32_t texelsWide() const { return width * scale; }
  std::uint16_t at(std::int32_t x, std::int32_t y) const {
    return target[static_cast<std::size_t>(y) * static_cast<std::size_t>(texelsWide()) + static_cast<std::size_t>(x)];
  }
};

class RecordInterpreter {
 public:
  // The VRAM image at the scale, every texel 0.
  explicit RecordInterpreter(std::int32_t scale);

  // Every texel of native pixel (x, y) takes vram[y * 1024 + x].
  void load(std::span<const std::uint16_t> vram);
  // A canvas plane as the rasterizer makes it, every texel 0.
  void addCanvas(const psx::gpu::RecordCanvas& key);
  void execute(const psx::gpu::RecordRasterPlan& plan);
  // The outline atlas and button faces the glyph ops draw with (null: the game's texels). The atlas
  // must outlive the draws.
  void useOutline(const psx::present::OutlineAtlas* atlas, const std::array<std::uint32_t, 4>& faces) {
    outline_ = atlas;
    faces_ = faces;
  }

  // The texel of a plane, texel coordinates.
  std::uint16_t texel(std::size_t plane, std::int32_t x, std::int32_t y) const { return planes[plane].at(x, y); }

  std::vector<InterpretedPlane> planes;
  std::vector<std::uint16_t> capture;
  std::int32_t captureWidth = 0;  // texels
  std::int32_t captureHeight = 0;

 private:
  void takeCapture(const psx::gpu::RecordCapture& capture);
  // The RGBA of the field atlas filtered at a point of field texels.
  std::array<float, 4> fieldAt(float x, float y) const;

  void drawQuad(const psx::gpu::RecordRasterPlan& plan, InterpretedPlane& plane, const psx::gpu::RecordQuad& quad);

  const psx::present::OutlineAtlas* outline_ = nullptr;
  std::array<std::uint32_t, 4> faces_{};
};

}  // namespace kestrun::test
