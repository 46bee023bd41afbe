/*
 * Turns a guest ordering table into readable text by walking its nodes and decoding the GP0 words
 * of each one. writeScene drives the walk and hands each run of words to classifyWords, which adds
 * to one shared SceneCounts; logScene and dumpScene differ just in where the text goes and which
 * table they start from. dumpDisplay is separate and reports the GPU's current display and drawing
 * area.
 */
#include "runtime/psx/machine/debug/gpu_debug.h"

#include "brisel/log.h"
#include "runtime/psx/machine/debug/text_capture.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/ordering_table.h"

namespace psx::debug {
namespace {

// GP0 packs x in the low half and y in the high half. The masks keep 10 and 9 bits, the span of
// the 1024 by 512 VRAM: 0x01000140 gives (320,256).
int coordX(std::uint32_t word) { return static_cast<int>(word & 0x3FF); }
int coordY(std::uint32_t word) { return static_cast<int>((word >> 16) & 0x1FF); }

}  // namespace

int pictureCount(const Core& core) {
  return core.parts != nullptr ? static_cast<int>(core.parts->host.displayPictures()) : 0;
}

void classifyWords(std::span<const std::uint32_t> words, SceneCounts& counts, std::FILE* out) {
  // Operands past the end read as 0, so a packet cut short prints zeros instead of reading out of
  // bounds.
  const auto at = [&](std::size_t i) { return i < words.size() ? words[i] : 0u; };
  std::size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t w = words[i];
    const std::uint32_t c = at(i + 1);
    const std::uint32_t e = at(i + 2);
    const std::uint32_t op = w >> 24;
    // Opcodes without a branch below advance by one word, so the loop moves forward whatever the
    // data holds.
    std::size_t used = 1;
    if (op == 0x02) {
      counts.fill += 1;
      std::fprintf(out, "  FILL rgb=(%d,%d,%d) at(%d,%d) %dx%d\n", static_cast<int>(w & 0xFF),
                   static_cast<int>((w >> 8) & 0xFF), static_cast<int>((w >> 16) & 0xFF), coordX(c), coordY(c),
                   coordX(e), coordY(e));
      used = 3;
    } else if (op >= 0x80 && op <= 0x9F) {
      counts.vramcopy += 1;
      const std::uint32_t size = at(i + 3);
      std::fprintf(out, "  COPY src(%d,%d)->dst(%d,%d) %dx%d [reflection/fade]\n", coordX(c), coordY(c), coordX(e),
                   coordY(e), coordX(size), coordY(size));
      used = 4;
    } else if (op >= 0xA0 && op <= 0xBF) {
      counts.upload += 1;
      used = 3;
    } else if (op >= 0xE1 && op <= 0xE6) {
      counts.env += 1;
    } else if (op >= 0x20 && op <= 0x3F) {
      counts.poly += 1;
      // In a polygon opcode bit 0x2 means semi-transparent and bit 0x4 textured.
      if ((op & 0x2) != 0 && (op & 0x4) == 0) {
        std::fprintf(out, "  POLY semi flat rgb=(%d,%d,%d) [fade/overlay?]\n", static_cast<int>(w & 0xFF),
                     static_cast<int>((w >> 8) & 0xFF), static_cast<int>((w >> 16) & 0xFF));
      }
      // Bit 0x8 makes a quad, bit 0x4 adds a texture word to each vertex and bit 0x10 gives each
      // vertex its own colour. Opcode 0x3C has all three: 4 * 2 + 4 = 12 words. Opcode 0x20 has
      // none: 3 * 1 + 1 = 4.
      const std::size_t vertices = (op & 0x8) != 0 ? 4 : 3;
      used = vertices * ((op & 0x4) != 0 ? 2 : 1) + ((op & 0x10) != 0 ? vertices : 1);
    } else if (op >= 0x60 && op <= 0x7F) {
      counts.rect += 1;
      // Colour and position, plus a texture word for bit 0x4 and a size word when the size bits
      // 0x18 are clear. Opcode 0x64 takes 4 words, 0x7C takes 3 because its size is fixed.
      used = 2 + ((op & 0x4) != 0 ? 1 : 0) + ((op & 0x18) == 0 ? 1 : 0);
    } else if (op >= 0x40 && op <= 0x5F) {
      counts.line += 1;
      // A polyline runs to a terminator word, so its length can't be told from the opcode.
      return;
    } else if (op >= 0xC0 && op <= 0xDF) {
      used = 3;
    }
    i += used;
  }
}

void writeScene(Core& core, std::uint32_t head, std::FILE* out) {
  const int f = pictureCount(core);
  std::fprintf(out, "[scene] f%d OT@0x%08X — classified display list:\n", f, (head & 0x1FFFFC) | 0x80000000u);
  SceneCounts counts;
  psx::gpu::OrderingTableWalk walk(core, head, psx::gpu::WalkUse::look);
  // The walk already stands on the first node when built, so the body runs before the first
  // advance.
  do {
    // Host packets placed before a node are classified ahead of the node's own words, and their
    // primitives count in the same totals.
    for (const std::uint32_t packet : walk.packetsBefore()) {
      classifyWords(walk.packetWords(packet), counts, out);
      counts.hostPackets += 1;
    }
    classifyWords(std::span<const std::uint32_t>(walk.words.data(), walk.count()), counts, out);
  } while (walk.advance());
  std::fprintf(out, "[scene] f%d totals: poly=%d rect=%d line=%d fill=%d vramcopy=%d upload=%d env=%d host-packets=%d\n",
               f, counts.poly, counts.rect, counts.line, counts.fill, counts.vramcopy, counts.upload, counts.env,
               counts.hostPackets);
}

void logScene(Core& core, std::uint32_t head) {
  const std::optional<std::string> text = captureText([&](std::FILE* out) { writeScene(core, head, out); });
  if (!text) {
    brisel::error("gpu-diag", "could not allocate the {} diagnostic stream", "scene");
    return;
  }
  forEachLine(*text, [](std::string_view line) { brisel::log(brisel::Level::Info, "scene", line); });
}

void dumpScene(Core& core, std::FILE* out) { writeScene(core, core.lastDma2ListHead, out); }

void dumpDisplay(Core& core, std::FILE* out) {
  psx::gpu::GpuDevice& device = *core.gpuDevice;
  const psx::gpu::DisplayArea area = device.displayArea();
  const auto [originX, originY] = device.drawAreaOrigin();
  std::fprintf(out, "[disp] f%d display VRAM rect = (%d,%d) %dx%d %s%s\n", pictureCount(core), area.x, area.y,
               area.width, area.height, area.isPal ? "PAL" : "NTSC", area.is24Bit ? "  24-BIT" : "");
  std::fprintf(out, "  draw area origin = (%d,%d)\n", originX, originY);
}

}  // namespace psx::debug
