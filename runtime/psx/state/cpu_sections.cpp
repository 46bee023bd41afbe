// The processor and its memories: "cpu", "ram", "images", "scratchpad" and "gte".

#include <cstring>

#include <fmt/format.h>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/state/field_io.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/staged_machine.h"

namespace psx::state {
namespace {

// Moves the processor, its two memories, the resident images and the GTE through three steps: a
// writer encodes the live machine, a reader decodes and checks the payload into StagedMachine, and
// an apply step copies the staged values into the live Core. The readers leave their Game
// parameter unnamed, so a refused section has changed nothing live. RAM and scratchpad are staged
// as views of the payload, which therefore has to stay alive until they are applied. Applying RAM
// also drops the translated blocks of both memories.
constexpr std::uint8_t kCpuLayout = 4;
constexpr std::uint8_t kImagesLayout = 1;
constexpr std::uint32_t kMaxImages = 4096;
constexpr std::uint32_t kMaxRanges = 4096;
// 256 bytes are 64 register words, with the second group starting at index 32. The flags word that
// follows in the section is outside this count.
constexpr std::uint32_t kGteBlock = 256;

// A u32 block count that must be exactly `bytes` with that many bytes behind it.
void expectBlock(BlobReader& in, std::uint32_t bytes) {
  // The count is read first, so left() measures what lies behind it. A mismatch only clears ok:
  // the caller's register loop still runs, and decoded() turns the flag into an error afterwards.
  if (in.u32() != bytes || in.left() < bytes) in.ok = false;
}

// Used for applying only. The writer and the reader spell out the same four fields by hand, with
// block counts around them, so a field added here has to be added in both of them too.
template <class Staged, class F>
void walkCpu(Core& core, Staged& staged, F f) {
  f(core.gpr, staged.gpr);
  f(core.hi, staged.hi);
  f(core.lo, staged.lo);
  f(core.pc, staged.pc);
}

bool readMemory(BlobReader& in, std::span<const std::uint8_t>& out, std::size_t needed, const char* name,
                std::string& error) {
  // These sections have no layout byte or length prefix, so the size known to the caller is the
  // only measure of a short payload. It has to be tested before the view is taken.
  if (!in.ok || in.left() < needed) {
    error = std::string("the ") + name + " section is " + std::to_string(in.size()) + " bytes; " +
            std::to_string(needed) + " were needed";
    return false;
  }
  out = in.view(needed);
  return true;
}

}  // namespace

bool writeCpuSection(Game& game, BlobWriter& out, std::string&) {
  Core& core = game.core;
  out.u8(kCpuLayout);
  out.u32(128);
  for (const std::uint32_t r : core.gpr) out.u32(r);
  out.u32(core.hi);
  out.u32(core.lo);
  out.u32(core.pc);
  out.u32(64);
  // Sixteen words, matching the 64-byte count written just before them.
  for (const std::uint32_t r : core.cop0) out.u32(r);
  out.u32(core.pendingWork);
  return true;
}

bool readCpuSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("cpu", kCpuLayout, error)) return false;
  StagedCpu& cpu = staged.cpu;
  expectBlock(in, 128);
  for (std::uint32_t& r : cpu.gpr) r = in.u32();
  cpu.hi = in.u32();
  cpu.lo = in.u32();
  cpu.pc = in.u32();
  expectBlock(in, 64);
  for (std::uint32_t& r : cpu.cop0) r = in.u32();
  cpu.pendingWork = in.u32();
  return in.decoded("cpu", error);
}

bool applyCpuSection(Game& game, StagedMachine& staged, std::string&) {
  Core& core = game.core;
  walkCpu(core, staged.cpu, AssignField{});
  // Register 0 reads as zero on this processor, so whatever the payload carried for it is
  // discarded after the whole array was assigned.
  core.gpr[0] = 0;
  core.cop0 = staged.cpu.cop0;
  core.pendingWork = staged.cpu.pendingWork;
  // The restored machine is outside every native routine and may take interrupts.
  core.hostLeafMarker = 0;
  core.hostLeafPc = 0;
  return true;
}

bool writeRamSection(Game& game, BlobWriter& out, std::string&) {
  out.raw(game.core.ram);
  return true;
}

bool readRamSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  return readMemory(in, staged.ram, Core::kRamSize, "ram", error);
}

bool applyRamSection(Game& game, StagedMachine& staged, std::string&) {
  Core& core = game.core;
  std::memcpy(core.ram.data(), staged.ram.data(), Core::kRamSize);
  // Every block translated from either memory goes.
  psx::cpu::notifyExecutableWrite(core, {0x00000000, Core::kRamSize}, psx::cpu::ExecutableWriteSource::savestate);
  // The scratchpad is announced here as well because applyScratchpadSection copies its bytes
  // without any notification.
  psx::cpu::notifyExecutableWrite(core, {Core::kScratchpadBase, Core::kScratchpadBase + Core::kScratchpadSize},
                                  psx::cpu::ExecutableWriteSource::savestate);
  return true;
}

bool writeScratchpadSection(Game& game, BlobWriter& out, std::string&) {
  out.raw(game.core.scratchpad);
  return true;
}

bool readScratchpadSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  return readMemory(in, staged.scratchpad, Core::kScratchpadSize, "scratchpad", error);
}

bool applyScratchpadSection(Game& game, StagedMachine& staged, std::string&) {
  std::memcpy(game.core.scratchpad.data(), staged.scratchpad.data(), Core::kScratchpadSize);
  return true;
}

// A residency is a length-prefixed name, the digest prefix, a range count and two words per range.
// With a four-byte name and one range that is 4 + 4 + 8 + 4 + 8 = 28 bytes.
bool writeImagesSection(Game& game, BlobWriter& out, std::string&) {
  const std::vector<psx::cpu::ImageDescription> images = game.core.imageCatalog().activeResidencies();
  out.u8(kImagesLayout);
  out.u32(static_cast<std::uint32_t>(images.size()));
  for (const psx::cpu::ImageDescription& image : images) {
    out.run({reinterpret_cast<const std::uint8_t*>(image.name.data()), image.name.size()});
    out.u64(image.digestPrefix);
    out.u32(static_cast<std::uint32_t>(image.ranges.size()));
    for (const GuestAddressRange& range : image.ranges) {
      out.u32(range.begin);
      out.u32(range.end);
    }
  }
  return true;
}

bool readImagesSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("images", kImagesLayout, error)) return false;
  const std::uint32_t count = in.u32();
  // The bound is tested before anything is collected, so a damaged count cannot drive a huge loop.
  if (count > kMaxImages) {
    error = "images: " + std::to_string(count) + " residencies is past any machine's";
    return false;
  }
  std::vector<psx::cpu::ImageDescription>& images = staged.images;
  images.clear();
  for (std::uint32_t i = 0; i < count && in.ok; ++i) {
    psx::cpu::ImageDescription image;
    const std::uint32_t nameBytes = in.u32();
    const std::span<const std::uint8_t> name = in.view(nameBytes);
    image.name.assign(name.begin(), name.end());
    image.digestPrefix = in.u64();
    const std::uint32_t ranges = in.u32();
    if (ranges > kMaxRanges) {
      error = "images: a residency of " + std::to_string(ranges) + " ranges is malformed";
      return false;
    }
    // A range takes 8 bytes, and dividing what is left avoids an overflowing product. With 20
    // bytes left, 20 / 8 = 2, so two ranges are accepted and three clear ok before any is stored.
    if (in.left() / 8 < ranges) in.ok = false;
    for (std::uint32_t r = 0; r < ranges && in.ok; ++r) {
      const std::uint32_t begin = in.u32();
      image.ranges.push_back({begin, in.u32()});
    }
    images.push_back(std::move(image));
  }
  // Truncation is reported before the ranges are judged, so values read past the end are not
  // mistaken for bad ranges.
  if (!in.decoded("images", error)) return false;
  // The catalog throws on a range it cannot hold, so every range is checked here.
  for (const psx::cpu::ImageDescription& image : images) {
    // The cursor restarts for each residency, so ordering is enforced within one image and not
    // between images. After 0x1000..0x2000 a range may begin at 0x2000, since ends are exclusive,
    // but 0x1800 is refused.
    std::uint32_t cursor = 0;
    for (const GuestAddressRange& range : image.ranges) {
      if (range.begin >= range.end || range.end > Core::kRamSize || range.begin < cursor) {
        error = fmt::format(
            "images: residency '{}' carries a range 0x{:X}..0x{:X} that is empty, outside main RAM, out of order or "
            "overlapping",
            image.name, range.begin, range.end);
        return false;
      }
      cursor = range.end;
    }
  }
  return true;
}

bool applyImagesSection(Game& game, StagedMachine& staged, std::string&) {
  game.core.imageCatalog().adopt(staged.images);
  return true;
}

bool writeGteSection(Game& game, BlobWriter& out, std::string&) {
  const psx::cpu::GteRawState raw = game.core.gte.saveRaw();
  out.u32(kGteBlock);
  for (const std::uint32_t r : raw.registers) out.u32(r);
  out.u32(raw.flags);
  return true;
}

bool readGteSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  expectBlock(in, kGteBlock);
  for (std::uint32_t& r : staged.gte.registers) r = in.u32();
  staged.gte.flags = in.u32();
  return in.decoded("gte", error);
}

bool applyGteSection(Game& game, StagedMachine& staged, std::string&) {
  psx::cpu::Gte& gte = game.core.gte;
  // Only a vertex whose screen register changed loses its sub-pixel shadow.
  gte.adoptRegisters(staged.gte.registers.data(), staged.gte.registers.data() + 32);
  // The raw copy follows adoptRegisters, whose comparison needs the old screen registers still in
  // place. Copying first would make the saved values look unchanged.
  std::memcpy(gte.block.DR, staged.gte.registers.data(), sizeof gte.block.DR);
  gte.block.flags = staged.gte.flags;
  gte.clearOverride();
  return true;
}

}  // namespace psx::state
