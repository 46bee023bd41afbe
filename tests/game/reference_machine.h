#pragma once
// The C references of the game's boot and arena routines loaded high in RAM and entered from the
// routines' own addresses, with stubs of the game routines they call.

#include "game/execution/guest_calls.h"
#include "game/reference_differential.h"
#include "game/runtime/override_table.h"

namespace kestrun::test {

class ReferenceMachineTest : public ReferenceDifferential {
 public:
  static constexpr std::uint32_t kReturn = 0x80040000;
  static constexpr std::uint32_t kValues = 0x80104000;  // the value each stub returns, one word per stub
  static constexpr std::uint32_t kStubBodies = 0x80060000;

  void SetUp() override {
    const psx::cpu::ImageIdentity resident = core.imageCatalog().activate("resident", {0x10000, 0x6E9F0}, 1);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::resident, resident, {0x10000, 0x6E9F0});
    const psx::cpu::ImageIdentity boot = core.imageCatalog().activate("boot", {0x7C000, 0x9A000}, 2);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::boot, boot, {0x7C000, 0x9A000});
    jostleton::registerOverrideTable(core);
    core.imageCatalog().activate("references", {0x180000, 0x190000}, 9);
    loadReferences(PERIPHERY_REFERENCES_EXE);
    put(kReturn, {mips::jr(mips::kRa), 0});
  }

  // The game routine at `routine` continues in the reference at `reference`.
  void enterReference(std::uint32_t routine, std::uint32_t reference) {
    put(routine, {(2u << 26) | ((reference >> 2) & 0x03FFFFFF), 0});
  }
  // The reference's guest calls come back to it through these return addresses.
  void returnsToReference(std::initializer_list<std::uint32_t> addresses) {
    for (const std::uint32_t at : addresses) put(at, {mips::jr(25), 0});
  }
  // A game routine that appends {routine, its `args` arguments, ra, and its `stackArgs` words from
  // sp+16 on} to the trace (as TracedCall reads it) and returns the word in its value slot.
  // With a step, each call adds it to the value slot, so consecutive calls return different values.
  std::uint32_t stub(std::uint32_t routine, unsigned args, unsigned stackArgs = 0, std::uint16_t step = 0) {
    using namespace mips;  // NOLINT: instruction encoders
    const std::uint32_t slot = kValues + 4 * stubs++;
    std::vector<std::uint32_t> code = {lui(kT0, kTrace >> 16), lw(kT1, 0, kT0), 0, sll(kT2, kT1, 5),
                                       addu(kT2, kT2, kT0), addiu(kT1, kT1, 1), sw(kT1, 0, kT0),
                                       lui(kT3, routine >> 16), ori(kT3, kT3, routine), sw(kT3, 32, kT2),
                                       sw(kRa, 52, kT2)};
    for (unsigned a = 0; a < args; ++a) code.push_back(sw(kA0 + a, static_cast<std::int32_t>(36 + 4 * a), kT2));
    for (unsigned a = 0; a < stackArgs; ++a) {
      const auto offset = static_cast<std::int32_t>(4 * a);
      code.insert(code.end(), {lw(kT3, 16 + offset, kSp), 0, sw(kT3, 56 + offset, kT2)});
    }
    const auto low = static_cast<std::int32_t>(slot & 0xFFFF);
    code.insert(code.end(), {lui(kT0, slot >> 16), lw(kV0, low, kT0), 0, addiu(kT3, kV0, step), sw(kT3, low, kT0),
                             jr(kRa), 0});
    // The routine itself only jumps to its tracing body: the game's routines may lie a few words apart.
    const std::uint32_t body = kStubBodies + 0x80 * (stubs - 1);
    put(body, code);
    put(routine, {(2u << 26) | ((body >> 2) & 0x03FFFFFF), 0});
    return slot;
  }
  // Calls the routine at `entry` as the game would, a0-a3 given.
  void callGame(std::uint32_t entry, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3) {
    const std::uint32_t args[4] = {a0, a1, a2, a3};
    for (unsigned i = 0; i < 4; ++i) {
      core.gpr[psx::cpu::kA0 + i] = args[i];
      // The argument's home in the caller's frame, where a compiled reference may keep it.
      w32(core.gpr[psx::cpu::kSp] + 4 * i, args[i]);
    }
    core.gpr[psx::cpu::kRa] = kReturn;
    jostleton::runtime::runGuestCallToReturn(core, entry, kReturn, "reference test");
  }

  unsigned stubs = 0;
};

}  // namespace kestrun::test
