#include "game/frame/display_frame.h"

#include <array>

#include "game/execution/guest_calls.h"
#include "game/execution/guest_words.h"
#include "game/frame/frame_driver.h"
#include "game/render/ordering_tables.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/guest_frame.h"
#include "runtime/psx/game/game.h"

namespace jostleton {
namespace {

using namespace psx::cpu;  // NOLINT: register numbers
constexpr std::uint32_t kS2 = 18, kS3 = 19, kS4 = 20, kS5 = 21, kS6 = 22;

constexpr std::uint32_t kArena = 0x8004E0F0;
constexpr std::uint32_t kArenaFirst = 0x8004E0FC;
constexpr std::uint32_t kArenaList = 0x8004E100;
constexpr std::uint32_t kScanLineAtDisplay = 0x8004E0E4;
constexpr std::uint32_t kArenaScanLines = 0x8004E0E8;
constexpr std::uint32_t kArenaWords = 0x8004E0EC;
constexpr std::uint32_t kTimeoutDeadline = 0x80067A90;
constexpr std::uint32_t kTimeoutCompanion = 0x80067A94;

constexpr std::array<GuestFrameSpill, 4> kDisplaySpills = {{{kS2, 48}, {kS0, 40}, {kRa, 52}, {kS1, 44}}};
constexpr std::array<GuestFrameSpill, 8> kAllocatorSpills = {
    {{kS3, 28}, {kRa, 44}, {kS6, 40}, {kS5, 36}, {kS4, 32}, {kS2, 24}, {kS1, 20}, {kS0, 16}}};


// Sets ra, charges the loop instructions and runs the guest routine back to ra.
void call(Core& core, std::uint32_t routine, std::uint32_t returnAddress, std::uint32_t charge) {
  core.gpr[kRa] = returnAddress;
  accountGuestInstructions(core, charge);
  runtime::runGuestCallToReturn(core, routine, returnAddress, "Jostleton guest call");
}

std::uint16_t scanLine(Core& core) { return static_cast<std::uint16_t>(core.game->timing.hSyncCounter()); }

void armTimeout(Core& core) {
  w32(core, kTimeoutDeadline, 0x7FFFFFFF);
  w32(core, kTimeoutCompanion, 0);
}

// The block after the arena's first candidate, when it may be moved.
std::uint32_t eligibleSplit(Core& core) {
  const std::uint32_t a = r32(core, kArena + 12);
  if (a == 0) return 0;
  const std::uint32_t s = r32(core, a + 8);
  if (r32(core, a + 4 * s + 28) == 0xFFFFFFFF) return 0;
  const std::uint32_t c = a + 24 + 4 * s;
  if (r32(core, c + 8) != 0) return 0;
  const std::uint16_t flags = core.mem_r16(c);
  if ((flags & 2) == 0 || (flags & 1) != (r32(core, kDisplayedFrames) & 1)) return c;
  return 0;
}

void arenaPass(Core& core) {
  GuestFrame<48, 8> frame(&core, kAllocatorSpills);
  core.gpr[kS3] = kArena;
  auto budget = static_cast<std::int32_t>((510 - static_cast<std::int32_t>(scanLine(core))) * 112);
  while (true) {
    const std::uint32_t candidate = eligibleSplit(core);
    if (candidate == 0) break;
    budget -= static_cast<std::int32_t>(r32(core, candidate + 8));
    if (budget <= 0) break;
    const std::uint16_t h0 = scanLine(core);
    w32(core, kArenaWords, r32(core, kArenaWords) + r32(core, candidate + 8));
    const std::uint32_t v = r32(core, kArenaFirst);
    core.gpr[kA0] = v;
    core.gpr[kA1] = kArena;
    call(core, 0x80011B74, 0x8001059C, 9);
    const std::uint32_t size = r32(core, v + 8);
    const std::uint32_t n = r32(core, candidate + 8);
    const std::uint32_t kept = r32(core, v + 12);
    for (std::uint32_t i = 0; i < 6; ++i) w32(core, v + 4 * i, r32(core, candidate + 4 * i));
    w32(core, v + 12, kept);
    w32(core, r32(core, v + 4), v + 24);
    for (std::uint32_t i = 0; i < n; ++i) w32(core, v + 24 + 4 * i, r32(core, candidate + 24 + 4 * i));
    const std::uint32_t d = v + 24 + 4 * size;
    w32(core, candidate + 4 * n + 36, d);
    w32(core, d + 8, size);
    w32(core, d + 4, 0xFFFFFFFF);
    w16(core, d, 0);
    w32(core, d + 12, v);
    if (v == r32(core, kArenaFirst)) {
      core.gpr[kA0] = d;
      call(core, 0x80011BC0, 0x8001066C, 2);
      w32(core, kArenaFirst, core.gpr[kV0]);
    }
    core.gpr[kA0] = d + 24;
    core.gpr[kA1] = kArena;
    call(core, 0x800110A8, 0x8001067C, 3);
    const auto spent = static_cast<std::uint16_t>(scanLine(core) - h0);
    w32(core, kArenaScanLines, r32(core, kArenaScanLines) + spent);
  }
  std::uint32_t predecessor = 0;
  for (std::uint32_t entry = r32(core, kArenaList); entry != 0;) {
    const auto countdown = static_cast<std::uint16_t>(core.mem_r16(entry + 2) - 1);
    w16(core, entry + 2, countdown);
    const std::uint32_t link = r32(core, entry + 20);
    if (static_cast<std::int16_t>(countdown) <= 0) {
      w32(core, predecessor != 0 ? predecessor + 20 : kArenaList, link);
      core.gpr[kA0] = entry + 24;
      core.gpr[kA1] = kArena;
      call(core, 0x800110A8, 0x80010778, 3);
    } else {
      predecessor = entry;
    }
    entry = link;
  }
}

}  // namespace

void frameArenaPass(Core* core) { arenaPass(*core); }

void displayFrame(Core* machine) {
  Core& core = *machine;
  GuestFrame<56, 4> frame(&core, kDisplaySpills);
  core.gpr[kS2] = core.gpr[kA0];
  const std::uint32_t record = r32(core, kFrameBufferRecord);
  core.gpr[kS0] = record;
  const std::uint32_t table = r32(core, kCurrentOrderingTable);
  core.gpr[kA0] = r32(core, 0x800643E8);
  call(core, 0x800338E8, 0x800272D8, 11);
  core.gpr[kA0] = 0;
  call(core, 0x8002ED68, 0x800272E0, 2);
  arenaPass(core);
  if (record != 0) {
    const std::uint32_t at = core.gpr[kSp] + 16;
    const std::uint32_t area = table == kOrderingTableA ? record : record + 8;
    w32(core, at, r32(core, area));
    w32(core, at + 4, r32(core, area + 4));
    const bool tall = r32(core, 0x800637A8) != 0;
    w16(core, at + 8, 0);
    w16(core, at + 10, tall ? 16 : 8);
    w16(core, at + 12, 256);
    w16(core, at + 14, tall ? 256 : 240);
    core.mem_w8(at + 16, core.mem_r8(record + 20), ExecutableWriteSource::mapped_store);
    core.mem_w8(at + 17, core.mem_r8(record + 16), ExecutableWriteSource::mapped_store);
    w32(core, kScanLineAtDisplay, scanLine(core));
    static_cast<FrameDriver&>(core.game->requireFrameDriver()).deliverDisplayFields(core, core.gpr[kS2]);
    core.gpr[kA0] = at;
    call(core, 0x8002F598, 0x80027398, 2);
    core.gpr[kA0] = table + 0x3FFC;
    call(core, 0x8002F35C, 0x800273A8, 4);
    const std::uint32_t next = table == kOrderingTableA ? kOrderingTableB : kOrderingTableA;
    w32(core, kCurrentOrderingTable, next);
    render::followDrawBase(core, table, next);
    w32(core, kDisplayedFrames, r32(core, kDisplayedFrames) + 1);
    core.gpr[kA0] = next;
    core.gpr[kA1] = 4096;
    call(core, 0x8002F254, 0x800273DC, 7);
    w32(core, next + 0x4008, r32(core, next + 0x4000));
  }
  call(core, 0x80017388, 0x800273F0, 2);
}

void gpuTimeoutArm(Core* core) {
  armTimeout(*core);
  core->gpr[kV0] = 0x7FFFFFFF;
}

void gpuTimeoutCheck(Core* core) { core->gpr[kV0] = 0; }

void gpuTransfer(Core* machine) {
  Core& core = *machine;
  core.gpr[kSp] -= 32;
  const std::uint32_t sp = core.gpr[kSp];
  w32(core, sp + 16, core.gpr[kS0]);
  w32(core, sp + 24, core.gpr[kS2]);
  w32(core, sp + 20, core.gpr[kS1]);
  w32(core, sp + 28, core.gpr[kRa]);
  core.gpr[kS0] = core.gpr[kA0];
  core.gpr[kS2] = core.gpr[kA1];
  core.gpr[kS1] = core.gpr[kA2];
  const std::uint32_t rect = core.gpr[kS0];
  core.gpr[kA0] = 0x8004D040;
  core.gpr[kA1] = rect;
  core.gpr[kRa] = 0x8003168C;
  accountGuestInstructions(core, 12);
  runtime::dispatchGuest(core, 0x8002EDD0);
  armTimeout(core);
  core.gpr[kA0] = 2;
  core.gpr[kA1] = 0x8003189C;
  core.gpr[kRa] = 0x8003171C;
  accountGuestInstructions(core, 4);
  runtime::dispatchGuest(core, 0x8003194C);
  core.gpr[kV0] = 0xFFFFFFFF;
  accountGuestInstructions(core, 4);
  if (core.mem_r16(rect + 4) != 0) {
    core.gpr[kV0] = core.gpr[kS1] << 16;
    accountGuestInstructions(core, 4);
    if (core.mem_r16(rect + 6) == 0) {
      core.gpr[kV0] = 0xFFFFFFFF;
      accountGuestInstructions(core, 2);
    } else {
      core.gpr[kV1] = core.gpr[kS2] & 0xFFFF;
      core.gpr[kV0] = (core.gpr[kS1] << 16) | core.gpr[kV1];
      core.gpr[kA1] = r32(core, rect);
      core.gpr[kV1] = r32(core, 0x8006794C);
      core.gpr[kA0] = 0x800679F4;
      w32(core, 0x800679F8, core.gpr[kV0]);
      w32(core, 0x800679F4, core.gpr[kA1]);
      core.gpr[kV0] = r32(core, rect + 4);
      w32(core, 0x800679FC, core.gpr[kV0]);
      core.gpr[kV0] = r32(core, core.gpr[kV1] + 24);
      core.gpr[kRa] = 0x80031784;
      core.gpr[kA0] = 0x800679EC;
      accountGuestInstructions(core, 16);
      runtime::dispatchGuest(core, core.gpr[kV0]);
      core.gpr[kV0] = 0;
      accountGuestInstructions(core, 1);
    }
  }
  const std::uint32_t top = core.gpr[kSp];
  core.gpr[kRa] = r32(core, top + 28);
  core.gpr[kS2] = r32(core, top + 24);
  core.gpr[kS1] = r32(core, top + 20);
  core.gpr[kS0] = r32(core, top + 16);
  core.gpr[kSp] = top + 32;
  accountGuestInstructions(core, 6);
}

void gpuClearTable(Core* machine) {
  Core& core = *machine;
  const std::uint32_t base = core.gpr[kA0];
  const std::uint32_t count = core.gpr[kA1];
  const std::uint32_t n = (count & 0xFFFF) == 0 ? 0x10000 : (count & 0xFFFF);
  std::uint32_t address = (base + 4 * count - 4) & 0x1FFFFC;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t value = i + 1 == n ? 0xFFFFFF : ((address - 4) & 0xFFFFFC);
    w32(core, address, value);
    address -= 4;
  }
  armTimeout(core);
  core.gpr[kV0] = count;
  accountGuestInstructions(core, 24);
}

}  // namespace jostleton
