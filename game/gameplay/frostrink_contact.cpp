#include "game/gameplay/frostrink_contact.h"

#include "brisel/log.h"
#include "game/execution/guest_words.h"
#include "game/execution/measured_call.h"
#include "game/runtime/session.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton::polar {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kFp;
using psx::cpu::kRa;
using psx::cpu::kSp;
using psx::cpu::kV0;
constexpr unsigned kS0 = 16, kS3 = 19, kS4 = 20, kS5 = 21, kS6 = 22, kS7 = 23;

constexpr std::uint32_t kMode = 0x8005A648;
constexpr std::uint32_t kCandidates = 0x800D6010;
constexpr std::uint32_t kBodies = 0x8009D530;
constexpr std::uint32_t kMotions = 0x8009D544;
constexpr std::uint32_t kThresholdIndex = 0x8009D55A;
constexpr std::uint32_t kThresholdTable = 0x8009D6F4;
constexpr std::uint32_t kTrig = 0x80068BD4;
constexpr std::uint32_t kPlayerStride = 108;
constexpr std::uint32_t kCounter1 = 0x1F801110;
constexpr std::uint32_t kActive = 0x8000;
constexpr std::uint32_t kSpawnEffect = 0x80022A3C;

// The frame's saved registers and their slots, as the game's routine lays them out.
constexpr std::array<std::pair<unsigned, std::uint32_t>, 10> kSaved = {
    {{kS7, 60}, {kS6, 56}, {kS4, 48}, {kS3, 44}, {kRa, 68}, {kFp, 64}, {kS5, 52}, {18, 40}, {17, 36}, {kS0, 32}}};


// The signed sine-table entry of an angle, 4096 to the turn.
std::int32_t trig(Core& core, std::uint32_t angle) {
  return static_cast<std::int16_t>(core.mem_r16(kTrig + 4 * (angle & 0xFFF) + 2));
}
// (a x b) as the guest's 32-bit product, shifted right arithmetically.
std::int32_t scaled(std::int32_t a, std::int32_t b, unsigned shift) {
  return s32(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b)) >> shift;
}
std::uint32_t absolute(std::int32_t value) {
  return value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
}

void setUpEffectRecord(Core& core, std::uint32_t record, std::uint32_t angle, const EffectRecipe& recipe) {
  core.mem_w8(record + 13, 30, psx::cpu::ExecutableWriteSource::mapped_store);
  w16(core, record + 14, scaled(trig(core, angle + recipe.angleA), recipe.scale, recipe.shift));
  w16(core, record + 22, recipe.at22);
  w16(core, record + 24, recipe.at24);
  w16(core, record + 26, 3);
  w16(core, record + 32, recipe.at32);
  w16(core, record + 34, scaled(trig(core, angle + recipe.angleB), recipe.scale, recipe.shift));
  w16(core, record + 42, recipe.at42);
}

// The part of an effect's configuration that depends only on the angle.
void steerAttached(Core& core, std::uint32_t effect, std::uint32_t angle) {
  if (angle >= 1024 && angle <= 3072) return;
  const std::uint32_t attached = core.mem_r32(effect + 84);
  if (attached != 0 && core.mem_r32(attached + 108) != 0) w16(core, attached + 104, 512);
}

void configureEffect(Core& core, std::uint32_t effect, std::uint32_t angle, const EffectRecipe& recipe) {
  if (effect == 0) return;
  if (const std::uint32_t record = core.mem_r32(effect + 88); record != 0) setUpEffectRecord(core, record, angle, recipe);
  steerAttached(core, effect, angle);
}

// Spawns an effect object at the candidate, 128 above it; the object or 0.
std::uint32_t spawnEffect(Core& core, std::uint32_t candidate, std::uint32_t returnAddress) {
  auto& r = core.gpr;
  w32(core, r[kSp] + 16, 17);
  r[kA0] = core.mem_r32(candidate + 4);
  r[kA1] = core.mem_r32(candidate + 8) - 128;
  r[kA2] = core.mem_r32(candidate + 12);
  r[kA3] = 0x1604;
  return guestCall(core, kSpawnEffect, returnAddress, 7);
}

}  // namespace

bool isWithinContactDisk(std::int32_t dx, std::int32_t dz, std::uint32_t squared) {
  return s32(absolute(dx)) <= 330 && s32(absolute(dz)) <= 330 && s32(squared) < 108900;
}

std::int32_t contactThreshold(std::uint16_t t) { return s32(std::uint32_t{t} * 98304u) >> 8; }

bool crossesContactThreshold(std::uint16_t t, std::int32_t speed, std::int16_t factor) {
  return contactThreshold(t) < s32(static_cast<std::uint32_t>(speed) * static_cast<std::uint32_t>(std::int32_t{factor}));
}

void frostrinkContactUpdate(Core* machine) {
  Core& core = *machine;
  auto& r = core.gpr;
  ContactStatistics& statistics = session(core).contact;
  ContactCounts counts;
  statistics.updates += 1;
  r[kSp] -= 72;
  const std::uint32_t sp = r[kSp];
  for (const auto& [reg, slot] : kSaved) w32(core, sp + slot, r[reg]);
  const std::uint32_t player = r[kA0];
  const std::uint32_t index = r[kA1];
  r[kS7] = player;
  r[kS6] = index;
  r[kS4] = 0;
  r[kS3] = core.mem_r32(kCandidates);
  charge(core, 20);

  const auto finish = [&](std::uint32_t result, std::uint32_t instructions) {
    r[kV0] = result;
    charge(core, instructions);
    for (const auto& [reg, slot] : kSaved) r[reg] = core.mem_r32(sp + slot);
    r[kSp] = sp + 72;
    charge(core, 12);
    ContactCounts& t = statistics.totals;
    t += counts;
    brisel::debug("jostleton-polar",
                  "contact update #{}: scanned={} active={} disk-pass={} retained={} consumed={} effects={} (total "
                  "scanned={} active={} disk-pass={} retained={} consumed={} effects={})",
                  statistics.updates, counts.scanned, counts.active, counts.diskPass, counts.retained, counts.consumed,
                  counts.effects, t.scanned, t.active, t.diskPass, t.retained, t.consumed, t.effects);
  };
  const auto sampleScanLines = [&](std::uint32_t slot) {
    charge(core, 2);
    w16(core, sp + slot, core.mem_r32(kCounter1));
  };

  if (core.mem_r16(kMode) != 19) {
    finish(0, 1);
    return;
  }
  sampleScanLines(24);
  r[kS5] = kTrig;
  r[kFp] = 256;
  charge(core, 4);

  for (; r[kS3] != 0; r[kS3] = core.mem_r32(kCandidates + 4 + 4 * r[kS4]), r[kS4] += 1, charge(core, 6)) {
    const std::uint32_t candidate = r[kS3];
    counts.scanned += 1;
    charge(core, 2);
    if ((core.mem_r32(candidate) & kActive) == 0) {
      charge(core, 5);
      continue;
    }
    counts.active += 1;
    const std::int32_t dx = s32(core.mem_r32(candidate + 4) - core.mem_r32(player));
    const std::int32_t dz = s32(core.mem_r32(candidate + 12) - core.mem_r32(player + 8));
    r[kA0] = static_cast<std::uint32_t>(dx);
    if (s32(guestCall(core, 0x80032F3C, 0x800C0930, 9)) > 330) {
      charge(core, 3);
      continue;
    }
    r[kA0] = static_cast<std::uint32_t>(dz);
    guestCall(core, 0x80032F3C, 0x800C0944, 2);
    charge(core, 3);
    const std::uint32_t squared = static_cast<std::uint32_t>(dx) * static_cast<std::uint32_t>(dx) +
                                  static_cast<std::uint32_t>(dz) * static_cast<std::uint32_t>(dz);
    if (!isWithinContactDisk(dx, dz, squared)) {
      charge(core, 11);
      continue;
    }
    counts.diskPass += 1;
    r[kA0] = static_cast<std::uint32_t>(dx);
    r[kA1] = static_cast<std::uint32_t>(dz);
    const std::uint32_t angle = guestCall(core, 0x8001463C, 0x800C0988, 3);
    const std::uint32_t body = core.mem_r32(kBodies + kPlayerStride * index);
    r[kA0] = squared;
    const std::int32_t push = 330 - (s32(guestCall(core, 0x80032490, 0x800C09B8, 12)) >> 6);
    w32(core, body + 16, core.mem_r32(body + 16) - static_cast<std::uint32_t>(scaled(trig(core, angle + 3072), push, 12)));
    w32(core, body + 24, core.mem_r32(body + 24) - static_cast<std::uint32_t>(scaled(trig(core, angle), push, 12)));
    r[kA0] = core.mem_r32(body + 16);
    const std::uint32_t redirect = guestCall(core, 0x8001463C, 0x800C0A24, 27) & 0xFFF;
    const std::uint32_t motion = core.mem_r32(kMotions + kPlayerStride * index);
    charge(core, 4);
    bool consumed = false;
    if (motion != 0) {
      const std::int32_t vx = s32(core.mem_r32(motion + 32));
      const std::int32_t vz = s32(core.mem_r32(motion + 64));
      r[kA0] = static_cast<std::uint32_t>(vx) * static_cast<std::uint32_t>(vx) +
               static_cast<std::uint32_t>(vz) * static_cast<std::uint32_t>(vz);
      const std::int32_t speed = s32(guestCall(core, 0x80032490, 0x800C0A5C, 10)) >> 6;
      w32(core, motion + 32, 0u - static_cast<std::uint32_t>(scaled(trig(core, 1024 - redirect), speed, 13)));
      w32(core, motion + 64, 0u - static_cast<std::uint32_t>(scaled(trig(core, 0 - redirect), speed, 13)));
      const std::uint32_t table = core.mem_r32(kThresholdTable);
      const std::uint16_t threshold = core.mem_r16(table + 6 * core.mem_r16(kThresholdIndex + kPlayerStride * index));
      charge(core, 42);
      consumed = crossesContactThreshold(threshold, speed, static_cast<std::int16_t>(core.mem_r16(motion + 78)));
    }
    if (!consumed) {
      counts.retained += 1;
      sampleScanLines(28);
      finish(1, 3);
      return;
    }
    const std::uint32_t first = spawnEffect(core, candidate, 0x800C0B20);
    if (first != 0) {
      if (const std::uint32_t record = core.mem_r32(first + 88); record != 0) {
        r[kA0] = 3;
        const std::uint32_t variant = guestCall(core, 0x80015590, 0x800C0B44, 2);
        setUpEffectRecord(core, record, redirect, kEffectRecipes[0]);
        constexpr std::uint32_t kSoundReturns[3] = {0x800C0BE8, 0x800C0C14, 0x800C0C40};
        if (variant < 3) {
          w32(core, r[kSp] + 16, 0x1E00);
          w32(core, r[kSp] + 20, 0);
          r[kA0] = 1130 + variant;
          r[kA1] = 0;
          r[kA2] = 0;
          r[kA3] = 4096;
          guestCall(core, 0x80022660, kSoundReturns[variant], 8);
        }
      }
      steerAttached(core, first, redirect);
    }
    const std::uint32_t second = spawnEffect(core, candidate, 0x800C0C80);
    configureEffect(core, second, redirect, kEffectRecipes[1]);
    const std::uint32_t third = spawnEffect(core, candidate, 0x800C0D58);
    configureEffect(core, third, redirect, kEffectRecipes[2]);
    w32(core, candidate, core.mem_r32(candidate) & ~kActive);
    charge(core, 4);
    counts.consumed += 1;
    counts.effects += (first != 0) + (second != 0) + (third != 0);
    sampleScanLines(28);
    finish(1, 3);
    return;
  }
  sampleScanLines(28);
  finish(0, 1);
}

}  // namespace jostleton::polar
