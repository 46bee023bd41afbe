// Picture, VRAM and ordering-table verbs: switch the render path, latch the renderer off as a GPU
// failure does, and look at what is drawn. A capture replies what it wrote, or "failed: " and why
// nothing was written; the capture operations log their failures too.

#include <array>
#include <span>
#include <string>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/debug-surface/debug_verbs.h"
#include "runtime/psx/machine/debug/gpu_debug.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "runtime/psx/machine/gpu-device/ordering_table.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/render/render_device.h"

namespace psx::debug::verbs {

namespace {

// Width and height bound the rectangle of `vram` and are the moduli with which `vkpix` wraps its
// start.
constexpr std::uint32_t kVramWidth = 1024;
constexpr std::uint32_t kVramHeight = 512;
// The most presents one `preseq` captures.
constexpr std::uint32_t kMostPresents = 600;

}  // namespace

// The path is this run's value of KESTRUN_RENDER_PATH too, so that reports list it.
void renderPath(const Call& call) {
  // With no word after the verb this only reports. An unknown word returns before the knob is
  // written, so neither the machine nor the knob changes.
  if (call.args.count() >= 2) {
    const std::string_view word = call.args.word(1);
    if (sameIgnoringCase(word, "record")) {
      call.core.renderPath = psx::present::RenderPath::record;
    } else if (sameIgnoringCase(word, "device")) {
      call.core.renderPath = psx::present::RenderPath::device;
    } else {
      call.reply(fmt::format("renderpath: '{}' is not a path; valid: record | device", word));
    }
    // The knob gets the name of the path now in force, not the word as typed, so the spelling
    // `DEVICE` is not what reports list.
    psx::config::set_runtime("KESTRUN_RENDER_PATH", psx::present::renderPathName(call.core.renderPath));
  }
  call.reply(fmt::format("render path = {}", psx::present::renderPathName(call.core.renderPath)));
}

// The latch, the player's notice and the exit of a refused submission. No marker is written: the
// next start would warn of a fault no device had.
void latchGpuFault(const Call& call) {
  psx::render::RenderDevice& device = gameOf(call).device;
  device.latchFault(psx::render::FaultCause::asked, psx::render::kAskedFaultWhere, "nothing failed");
  call.reply("the presentation device is latched off; the session ends at its next step");
}

// For this run only; the settings file keeps what the player chose.
void setInternalResolution(const Call& call) {
  const std::optional<std::uint32_t> scale = call.args.number(1);
  // The bound is tested while the number is still unsigned. 4294967295 is refused here; after the
  // cast below it would have been -1 and passed an upper bound.
  if (!scale || *scale > static_cast<std::uint32_t>(Mods::kMaxIres)) {
    call.reply(fmt::format("setires <0..{}> (0 = auto)", Mods::kMaxIres));
    return;
  }
  gameOf(call).mods.setInternalResolution(static_cast<std::int32_t>(*scale));
  call.reply(fmt::format("mods.ires = {}", *scale));
}
// This capture comes from the display presenter, while `vkshot` and `pshot` ask the render state.
// The reply adds the render path in force and the height of the presented rectangle, so the
// picture can be told apart from one taken under the other path.
void shot(const Call& call) {
  const std::optional<std::string> path = scratchPath(call, 1, "screenshots/dbg.png");
  if (!path) return;
  Game& game = gameOf(call);
  std::string why;
  if (!game.displayPresenter.shot(*path, &why)) {
    call.reply(fmt::format("shot failed: {}", why));
    return;
  }
  call.reply(fmt::format("shot -> {} [render path = {}] guest_scan={}", *path, psx::present::renderPathName(call.core.renderPath),
                         psx::present::DisplayPresenter::presentedRect(call.core).height));
}

// Each of the three picture verbs has a default file name of its own, so taking them one after
// another without a path leaves three files to compare.
void deviceShot(const Call& call) {
  const std::optional<std::string> path = scratchPath(call, 1, "screenshots/dbg_vk.png");
  if (!path) return;
  std::string why;
  if (!gameOf(call).renderState->shot(path->c_str(), &why)) {
    call.reply(fmt::format("vkshot failed: {}", why));
    return;
  }
  call.reply(fmt::format("vkshot -> {}", *path));
}

void presentShot(const Call& call) {
  const std::optional<std::string> path = scratchPath(call, 1, "screenshots/dbg_present.png");
  if (!path) return;
  std::string why;
  if (!gameOf(call).renderState->presentShot(path->c_str(), &why)) {
    call.reply(fmt::format("pshot failed: {}", why));
    return;
  }
  call.reply(fmt::format("pshot -> {}", *path));
}

void presentSequence(const Call& call) {
  // A count that is missing or is no number becomes 0 and so shares the usage reply with a typed
  // 0.
  const std::uint32_t count = call.args.number(1).value_or(0);
  if (count == 0) {
    call.reply("preseq <N> [dir]");
    return;
  }
  // Tested before the cast to int below, which therefore loses nothing: 600 is accepted, 601
  // refused.
  if (count > kMostPresents) {
    call.reply(fmt::format("preseq <N> [dir] (N at most {})", kMostPresents));
    return;
  }
  const std::optional<std::string> dir = scratchPath(call, 2, "screenshots/preseq");
  if (!dir) return;
  std::string why;
  // This arms the capture and returns. The reply names the pattern of files that the coming
  // presents are to fill, not files that exist already.
  if (!gameOf(call).renderState->preseqArm(static_cast<int>(count), dir->c_str(), why)) {
    call.reply(fmt::format("preseq failed: {}", why));
    return;
  }
  call.reply(fmt::format("preseq armed: next {} presents -> {}/p%04d.ppm", count, *dir));
}

void vramRegion(const Call& call) {
  // Word 1 is the path, so the rectangle starts at word 2. Values left out take the defaults, and
  // `vram <path>` alone asks for the whole 1024x512.
  const std::optional<std::uint32_t> left = numberOr(call, 2, 0);
  const std::optional<std::uint32_t> top = numberOr(call, 3, 0);
  const std::optional<std::uint32_t> width = numberOr(call, 4, kVramWidth);
  const std::optional<std::uint32_t> height = numberOr(call, 5, kVramHeight);
  if (call.args.count() < 2 || !left || !top || !width || !height) {
    call.reply("usage: vram <path> [x y w h] (VRAM is 1024x512)");
    return;
  }
  const std::uint32_t x = *left;
  const std::uint32_t y = *top;
  const std::uint32_t w = *width;
  const std::uint32_t h = *height;
  // Each value is bounded by itself: x to 0..1023, y to 0..511, the width to 1..1024 and the
  // height to 1..512. All four then fit a signed 32-bit number, which the casts into VramRect
  // need.
  if (x >= kVramWidth || y >= kVramHeight || w == 0 || h == 0 || w > kVramWidth || h > kVramHeight) {
    call.reply(fmt::format("vram: refused: ({},{} {}x{}) is not a region of the 1024x512 VRAM", x, y, w, h));
    return;
  }
  const std::optional<std::string> path = scratchPath(call, 1);
  if (!path) return;
  std::string why;
  if (!psx::render::vramRegion(call.core, path->c_str(),
                               psx::gpu::VramRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                  static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)},
                               &why)) {
    call.reply(fmt::format("vram failed: {}", why));
    return;
  }
  call.reply(fmt::format("vram ({},{} {}x{}) -> {}", x, y, w, h, *path));
}

void vramRaw(const Call& call) {
  // There is no default file here, so a missing path gets the usage line before scratchPath is
  // asked.
  if (call.args.count() < 2) {
    call.reply("usage: vramraw <path>");
    return;
  }
  const std::optional<std::string> path = scratchPath(call, 1);
  if (!path) return;
  std::string why;
  if (!psx::render::vramRaw(call.core, path->c_str(), &why)) {
    call.reply(fmt::format("vramraw failed: {}", why));
    return;
  }
  call.reply(fmt::format("vramraw -> {}", *path));
}

void vramPixels(const Call& call) {
  const std::optional<std::uint32_t> column = numberOr(call, 1, 0);
  const std::optional<std::uint32_t> row = numberOr(call, 2, 0);
  const std::optional<std::uint32_t> asked = numberOr(call, 3, 1);
  if (!column || !row || !asked) {
    call.reply("usage: vkpix <x> <y> [n]");
    return;
  }
  const std::uint32_t x = *column;
  const std::uint32_t y = *row;
  // 64 is the size of the array below, so the span never reaches past it. The reply prints this
  // clamped count; an n of 0 gives a line with no words.
  const std::uint32_t n = *asked > 64 ? 64 : *asked;
  std::array<std::uint16_t, 64> words{};
  // The start wraps instead of being refused: x=1030 reads from column 6, and the reply still
  // prints 1030 as typed.
  psx::render::vramWords(call.core, static_cast<std::int32_t>(x % kVramWidth),
                         static_cast<std::int32_t>(y % kVramHeight), std::span(words.data(), n));
  std::string line = fmt::format("vkpix ({},{} x{}):", x, y, n);
  for (std::uint32_t i = 0; i < n; ++i) line += fmt::format(" {:04X}", words[i]);
  call.reply(line);
}
void scene(const Call& call) { replyView(call, psx::debug::dumpScene); }
void display(const Call& call) { replyView(call, psx::debug::dumpDisplay); }

// The whole word list is handed on, the verb included, and the attribution code parses its own
// operands and replies itself.
void otAttribution(const Call& call) { call.core.otAttr.runCommand(call.core, call.args.words, call.reply); }

void otWhere(const Call& call) {
  const std::optional<std::uint32_t> packetAddress = call.args.hex(1);
  const std::optional<std::uint32_t> baseAddress = call.args.hex(2);
  const std::optional<std::uint32_t> entries = numberOr(call, 3, 2048);
  if (!packetAddress || !baseAddress || !entries) {
    call.reply("usage: otwhere <packet-hex> <ot-base-hex> [entries=2048]");
    return;
  }
  Core& core = call.core;
  // The walk below starts from this list head, so without one there is no chain to search.
  if (core.lastDma2ListHead == 0) {
    call.reply("otwhere: no ordering table walked yet");
    return;
  }
  // Both operands are brought to RAM offsets, the form the walk's node addresses are compared in.
  // The reply puts 0x80000000 back on the packet.
  const std::uint32_t packet = psx::gpu::HostPackets::ramOffset(*packetAddress);
  const std::uint32_t base = psx::gpu::HostPackets::ramOffset(*baseAddress);
  // Reckoned in 64 bits because the entry count is not bounded: 0x40000000 entries of 4 bytes
  // would wrap to 0 in 32 bits and leave the table empty.
  const std::uint64_t tableEnd = std::uint64_t{base} + 4 * std::uint64_t{*entries};
  // Stays -1 when the packet is met before any node of the table, which tells that case from
  // bucket 0.
  std::int64_t bucket = -1;
  std::uint64_t position = 0;
  psx::gpu::OrderingTableWalk walk(core, core.lastDma2ListHead, psx::gpu::WalkUse::look);
  for (std::uint64_t index = 0;; ++index) {
    const std::uint32_t node = walk.cursor.node.address;
    const std::size_t before = walk.packetsBefore().size();
    // A node inside the table opens a new bucket and restarts the position. With the base at
    // 0x1000, a node at 0x1010 is bucket 4.
    if (node >= base && node < tableEnd) {
      bucket = (node - base) / 4;
      position = 0;
    } else {
      // Host packets standing before a node take up positions too. The first node after a table
      // entry, with two host packets before it, is at position 3.
      position += before + 1;
    }
    // Compared after the bookkeeping, so bucket and position already count this node. A table
    // entry asked for by its own address is found at position 0.
    if (node == packet) {
      call.reply(fmt::format(
          "otwhere 0x{:08X}: bucket={} posInBucket={} chainIdx={} hdr=0x{:08X} hostPacketsBefore={} movedX={}",
          packet | 0x80000000u, bucket, position, index, walk.cursor.node.header, before, walk.movedX));
      return;
    }
    // The chain has ended without a match; the reply below then prints the address as it was
    // typed.
    if (!walk.advance()) break;
  }
  call.reply(fmt::format("otwhere 0x{:08X}: not in the last-walked ordering table", *packetAddress));
}

}  // namespace psx::debug::verbs
