#include "game/boot/boot_overrides.h"

#include "brisel/log.h"
#include "game/execution/guest_calls.h"
#include "game/execution/guest_words.h"
#include "game/execution/measured_call.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/cpu/division.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/game.h"

namespace jostleton {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kRa;
using psx::cpu::kS0;
using psx::cpu::kS1;
using psx::cpu::kSp;
using psx::cpu::kV0;

}  // namespace

void memoryCardStartup(Core* machine) {
  Core& core = *machine;
  auto& r = core.gpr;
  r[kSp] -= 32;
  const std::uint32_t sp = r[kSp];
  w32(core, sp + 16, r[kS0]);
  r[kS0] = r[kA0];
  r[kA0] = 0;
  w32(core, sp + 24, r[kRa]);
  w32(core, sp + 20, r[kS1]);
  r[kRa] = 0x800486F8;
  charge(core, 7);
  runtime::dispatchGuest(core, 0x8003B17C);
  r[kA0] = 0;
  charge(core, 2);
  guestCall(core, 0x8003B19C, 0x80048708, 2);
  r[kS1] = guestCall(core, 0x8004B9B8, 0x80048710, 2);
  charge(core, 2);
  if (r[kS1] == 0) {
    r[kS0] = 0;
    charge(core, 1);
  }
  struct Step {
    std::uint32_t routine, returnAddress;
  };
  for (const Step step : {Step{0x8004BC3C, 0x80048724}, Step{0x8004BE2C, 0x8004872C}, Step{0x8004BD28, 0x80048734},
                          Step{0x8004BDBC, 0x8004873C}, Step{0x8004BC4C, 0x80048744}}) {
    measuredGuestCall(core, step.routine, step.returnAddress, 2, r[kS0]);
  }
  r[kV0] = 1;
  charge(core, 3);
  if (r[kS1] == 1) guestCall(core, 0x8003B15C, 0x80048758, 2);
  r[kRa] = core.mem_r32(sp + 24);
  r[kS1] = core.mem_r32(sp + 20);
  r[kS0] = core.mem_r32(sp + 16);
  r[kSp] = sp + 32;
  charge(core, 5);
}

void bootLogoSkip(Core* machine) {
  Core& core = *machine;
  constexpr std::uint16_t kStartOrCross = 0x4008;
  if ((core.game->pad.pressed & kStartOrCross) == 0 || core.mem_r32(0x8009F65C) != 0) {
    runtime::callOriginal(core, runtime::GuestImage::boot, kBootLogoSkip);
    return;
  }
  core.gpr[kA0] = 0x8009F658;
  core.gpr[kA1] = 0x800A00DC;
  core.gpr[kA2] = 18;
  guestCall(core, 0x8001E588, 0x80092B28, 3);
  brisel::info("boot", "Start or Cross requested the BOOT logo handoff through the scene lifecycle");
}

}  // namespace jostleton

namespace jostleton {
namespace {

constexpr std::uint32_t kProcessNumber = 0x8005A648;
constexpr std::uint32_t kLogoScene = 44;
constexpr std::uint32_t kLogoEnded = 0x8009E194;
constexpr std::uint32_t kCounter1 = 0x1F801110;
constexpr std::uint32_t kKeyframeLookup = 0x80021DD4;
constexpr std::uint32_t kChannelStride = 56;
constexpr std::uint32_t kKeyframeSize = 80;
constexpr std::uint32_t kVisible = 0x8000;
constexpr std::uint32_t kUpdated = 0x40000000;

// The game's scan-line counter, read through its counter port as the game reads it.
std::uint16_t scanLines(Core& core) { return static_cast<std::uint16_t>(core.mem_r32(kCounter1)); }

// MIPS DIV with the game's zero-divisor trap first, and its overflow trap where it has one.
std::uint32_t guestDivide(Core& core, std::uint32_t dividend, std::uint32_t divisor, bool overflowTrap) {
  if (divisor == 0) psx::cpu::handleBreak(core, 0x1C00);
  if (overflowTrap && divisor == 0xFFFFFFFF && dividend == 0x80000000) psx::cpu::handleBreak(core, 0x1800);
  return psx::cpu::divide(&core, {s32(dividend), s32(divisor)});
}

// Keyframe field at offset k between the current keyframe and the next one.
struct Lerp {
  Core& core;
  std::uint32_t keyframe;  // the current one; the next follows it
  std::uint32_t t;         // since the current keyframe, 1/256 frame units
  std::uint32_t span;      // next time - current time, frames

  std::uint32_t operator()(std::uint32_t k) const {
    const std::uint32_t a = core.mem_r32(keyframe + k);
    const std::uint32_t b = core.mem_r32(keyframe + kKeyframeSize + k);
    return a + guestDivide(core, (b - a) * t, span * 256, false);
  }
};

}  // namespace

void releaseChannelBuffers(Core& core, std::uint32_t animation, std::uint32_t firstSite, std::uint32_t secondSite) {
  for (std::uint32_t i = 0; i < core.mem_r32(animation + 940); ++i) {
    const std::uint32_t channel = animation + kChannelStride * i;
    const std::uint32_t buffers[2] = {channel + 92, channel + 96};
    const std::uint32_t sites[2] = {firstSite, secondSite};
    for (int b = 0; b < 2; ++b) {
      const std::uint32_t buffer = core.mem_r32(buffers[b]);
      if (buffer == 0) continue;
      core.gpr[kA0] = buffer;
      core.gpr[kA1] = 0x8004E0F0;
      guestCall(core, 0x800110A8, sites[b], 2);
    }
  }
}

void bootAnimateChannels(Core* machine) {
  Core& core = *machine;
  auto& r = core.gpr;
  const std::uint32_t animation = r[kA0];
  const std::uint32_t firstElement = r[kA1];
  const std::uint32_t channel = r[kA2];
  const std::uint32_t endSlot = r[kA3];
  const std::uint32_t returnAddress = r[kRa];
  const std::uint32_t base = core.mem_r32(channel + 48);
  const std::uint32_t v = core.mem_r32(channel + 52);
  charge(core, 21);
  scanLines(core);
  r[kA0] = core.mem_r32(animation + 952);
  r[kA1] = core.mem_r32(channel + 36);
  r[kA2] = core.mem_r32(channel + 4);
  const std::uint32_t found = guestCall(core, kKeyframeLookup, 0x8008AE18, 8);
  const std::uint32_t rec = found != 0 ? found + 20 : 0;
  const auto word = [&](std::uint32_t offset) { return core.mem_r32(rec + offset); };
  const auto started = [&] { return core.mem_r32(channel + 44); };
  if (rec != 0 && s32(word(16)) >= s32(started())) {
    w16(core, v + 16, 0);
    w16(core, v + 18, 0);
    for (std::uint32_t element = firstElement, d = base; element != 0 && s32(started()) < s32(word(20));
         element = core.mem_r32(element + 92), d += 40) {
      if ((core.mem_r32(element) & kVisible) != 0) continue;
      r[kA0] = element;
      r[kA1] = d;
      r[kA2] = rec;
      guestCall(core, 0x8001F604, 0x8008AE80, 3);
      const std::uint32_t f = word(24) != 0 ? word(24) : core.mem_r32(channel + 32);
      if (word(88) != 0) {
        w32(core, v, guestDivide(core, 4096, word(88), false));
        w16(core, element + 118, 4096);
      }
      if (word(92) != 0) w32(core, v + 4, guestDivide(core, 4096, f - word(92), false));
      if (word(96) != 0) {
        w32(core, v + 8, guestDivide(core, 4096, word(96), false));
        w32(core, element + 40, 0);
        w32(core, element + 36, 0);
        w32(core, element + 32, 0);
      }
      if (word(100) != 0) {
        if (f == word(100)) {
          w16(core, v + 12, 0);
          w16(core, v + 14, 0);
        } else {
          w32(core, v + 12, guestDivide(core, 4096, f - word(100), false));
        }
      }
      if (word(104) != 0) {
        r[kA0] = 4096;
        w16(core, element + 20, guestCall(core, 0x80015590, 0x8008AFD8, 2));
      }
      w32(core, channel + 44, started() + 1);
    }
  }
  if (rec != 0 && s32(word(16)) > 0) {
    std::uint32_t element = firstElement;
    for (std::int32_t n = 0; n < s32(word(16)) && element != 0; ++n, element = core.mem_r32(element + 92)) {
      const std::uint32_t d = base + 40 * static_cast<std::uint32_t>(n);
      if ((core.mem_r32(element) & kVisible) == 0) continue;
      const auto scaleBy = [&](std::uint32_t delta) {
        const std::uint32_t value = core.mem_r32(element + 32) + delta;
        const std::uint32_t kept = s32(value) < 1 ? 0 : value;
        w32(core, element + 32, kept);
        w32(core, element + 40, kept);
        w32(core, element + 36, kept);
      };
      const std::int32_t time = s32(core.mem_r32(d));
      if (word(88) != 0 && time < s32(word(88))) {
        const auto faded = static_cast<std::uint16_t>(core.mem_r16(element + 118) - core.mem_r16(v));
        w16(core, element + 118, (faded & 0x8000) != 0 ? 0 : faded);
      }
      if (word(92) != 0 && s32(word(92)) < time) {
        const auto faded = static_cast<std::uint16_t>(core.mem_r16(element + 118) + core.mem_r16(v + 4));
        w16(core, element + 118, faded > 4096 ? 4096 : faded);
      }
      if (word(96) != 0 && time <= s32(word(96))) scaleBy(core.mem_r32(v + 8));
      if (word(100) != 0 && time >= s32(word(100))) scaleBy(0 - core.mem_r32(v + 12));
      r[kA0] = element;
      r[kA1] = rec;
      r[kA2] = d;
      guestCall(core, 0x8002147C, 0x8008B170, 2);
      if ((core.mem_r32(element) & kVisible) == 0 && word(108) != 0) {
        w32(core, channel + 44, s32(started()) <= 0 ? 0 : started() - 1);
        w32(core, d, 0);
      }
    }
  }
  if (core.mem_r32(endSlot) == 1) {
    for (std::uint32_t element = firstElement; element != 0; element = core.mem_r32(element + 92)) {
      w32(core, element + 32, 4096);
      w32(core, element + 40, 4096);
      w32(core, element + 36, 4096);
      w16(core, element + 118, 0);
      w32(core, element, core.mem_r32(element) & ~kVisible);
      w32(core, channel + 44, word(20));
    }
    w32(core, endSlot, 0);
  }
  if (s32(core.mem_r32(animation + 20)) >= s32(word(28) * 256)) w32(core, endSlot, 2);
  charge(core, 2);
  scanLines(core);
  r[kRa] = returnAddress;
  r[kV0] = core.mem_r32(v + 36);
}

void bootObjectUpdate(Core* machine) {
  Core& core = *machine;
  auto& r = core.gpr;
  const std::uint32_t object = r[kA0];
  const std::uint32_t returnAddress = r[kRa];  // the routine's frame keeps it across its calls
  charge(core, 16);
  const std::uint16_t first = scanLines(core);
  if (core.mem_r32(kProcessNumber) == kLogoScene && core.mem_r32(kLogoEnded) != 0) {
    r[kV0] = core.mem_r32(kLogoEnded);
    return;
  }
  r[kSp] -= 80;
  const std::uint32_t endSlot = r[kSp] + 24;
  w32(core, endSlot, 0);
  const auto endObject = [&](std::uint32_t animation, std::uint32_t firstSite, std::uint32_t secondSite) {
    releaseChannelBuffers(core, animation, firstSite, secondSite);
    r[kA0] = object;
    r[kV0] = guestCall(core, 0x800270B0, 0x8008C29C, 3);
    r[kSp] += 80;
    r[kRa] = returnAddress;
  };
  const std::uint32_t a = core.mem_r32(object + 88);
  if (a != 0) {
    std::uint32_t element = core.mem_r32(core.mem_r32(object + 84) + 108);
    w32(core, a + 20, core.mem_r32(a + 20) + core.mem_r32(a + 24));
    for (std::uint32_t i = 0; i < core.mem_r32(a + 940); ++i) {
      const std::uint32_t channel = a + 44 + kChannelStride * i;
      const std::uint32_t state = core.mem_r32(channel);
      const std::int32_t clock = s32(core.mem_r32(a + 20));
      if (state == 1) {
        w32(core, endSlot, s32(core.mem_r32(a + 28) * 256) <= clock ? 1 : 0);
        r[kA0] = a;
        r[kA1] = element;
        r[kA2] = channel;
        r[kA3] = endSlot;
        element = guestCall(core, kBootAnimateChannels, 0x8008BC50, 4);
        if (core.mem_r32(object + 80) == 0 && core.mem_r32(endSlot) == 2) {
          endObject(a, 0x8008BCA8, 0x8008BCC0);
          return;
        }
        continue;
      }
      if (state != 0) continue;
      r[kA0] = core.mem_r32(a + 952);
      r[kA1] = core.mem_r32(channel + 36);
      r[kA2] = core.mem_r32(channel + 4);
      const std::uint32_t k = guestCall(core, kKeyframeLookup, 0x8008BCE0, 5);
      if (k == 0 || k + 36 == 0) {
        element = core.mem_r32(element + 92);
        continue;
      }
      const std::uint32_t keyframes = k + 36;
      w32(core, channel + 16, keyframes);
      const std::uint32_t current = keyframes + kKeyframeSize * core.mem_r32(channel + 8);
      const std::int32_t k0 = s32(core.mem_r32(current));
      const std::int32_t k1 = s32(core.mem_r32(current + kKeyframeSize));
      const std::int32_t firstTime = s32(core.mem_r32(keyframes));
      const std::int32_t lastTime = s32(core.mem_r32(k + kKeyframeSize * core.mem_r32(channel + 12) - 44));
      const std::int32_t frames = clock / 256;
      const std::uint32_t flags = core.mem_r32(element);
      w32(core, element, firstTime <= frames && frames <= lastTime ? flags | kVisible : flags & ~kVisible);
      const std::uint32_t t = clock > k0 ? static_cast<std::uint32_t>(clock) - static_cast<std::uint32_t>(k0) * 256 : 0;
      const std::uint32_t span = static_cast<std::uint32_t>(k1) - static_cast<std::uint32_t>(k0);
      if (element != 0 && (core.mem_r32(element) & kVisible) != 0) {
        const Lerp lerp{core, current, t, span};
        w16(core, element + 82, 1);
        if (core.mem_r8(element + 81) == 3) {
          const std::uint32_t q = guestDivide(core, t * 4096, span, true);
          r[kA0] = current + 36;
          r[kA1] = current + 116;
          r[kA2] = static_cast<std::uint32_t>(s32(q) >> 8);
          r[kA3] = element + 16;
          guestCall(core, 0x80020344, 0x8008BE10, 7);
        } else {
          w16(core, element + 18, lerp(28));
          w16(core, element + 16, lerp(24));
          w16(core, element + 20, lerp(32));
        }
        w32(core, element + 4, lerp(12));
        w32(core, element + 12, lerp(20));
        w32(core, element + 8, lerp(16));
        w16(core, element + 82, 1);
        w32(core, element + 32, lerp(64));
        w32(core, element + 36, lerp(68));
        const std::uint32_t before = core.mem_r32(element);
        w32(core, element, before & ~kUpdated);
        w32(core, element + 40, lerp(72));
        w32(core, element, before | kUpdated);
        w16(core, element + 118, 4096 - lerp(76));
      }
      if (clock >= s32(static_cast<std::uint32_t>(k1) * 256)) w32(core, channel + 8, core.mem_r32(channel + 8) + 1);
      if (clock >= s32(core.mem_r32(channel + 32) * 256)) {
        if ((core.mem_r32(a + 32) & 1) != 0) {
          const std::uint32_t count = core.mem_r32(a + 36) + 1;
          w32(core, a + 36, count);
          if (s32(core.mem_r32(a + 40)) < s32(count)) {
            endObject(a, 0x8008C26C, 0x8008C284);
            return;
          }
        }
        w32(core, element + 32, 4096);
        w32(core, element + 40, 4096);
        w32(core, element + 36, 4096);
        w16(core, element + 118, 0);
        w16(core, element + 82, 1);
        if (core.mem_r32(kProcessNumber) == kLogoScene) w32(core, element, core.mem_r32(element) & ~kVisible);
        w32(core, channel + 8, 0);
      }
      element = core.mem_r32(element + 92);
    }
    if (s32(core.mem_r32(a + 20)) >= s32(core.mem_r32(a + 28) * 256)) {
      w32(core, a + 20, 0);
      if (core.mem_r32(kProcessNumber) == kLogoScene) w32(core, kLogoEnded, 1);
    }
  }
  charge(core, 2);
  scanLines(core);
  r[kSp] += 80;
  r[kRa] = returnAddress;
  r[kV0] = first;
}

}  // namespace jostleton
