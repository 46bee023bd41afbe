#pragma once
// A title machine with the C references of the game's routines loaded high in RAM and entered from
// the routines' own addresses, stubs of the game routines they call, and the override differential
// running each native override beside its reference.

#include <cstring>
#include <filesystem>
#include <random>

#include "game/execution/guest_calls.h"
#include "game/runtime/override_table.h"
#include "game/title_machine.h"
#include "runtime/cpu/override_differential.h"
#include "support/test_support.h"

namespace kestrun::test {

class ReferenceMachineTest : public TitleMachineTest {
 public:
  static constexpr std::uint32_t kReturn = 0x80040000;
  static constexpr std::uint32_t kStack = 0x801FFF00;
  static constexpr std::uint32_t kValues = 0x80104000;  // the value each stub returns, one word per stub
  static constexpr std::uint32_t kStubBodies = 0x80060000;

  void SetUp() override {
    const psx::cpu::ImageIdentity resident = core.imageCatalog().activate("resident", {0x10000, 0x6E9F0}, 1);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::resident, resident, {0x10000, 0x6E9F0});
    const psx::cpu::ImageIdentity boot = core.imageCatalog().activate("boot", {0x7C000, 0x9A000}, 2);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::boot, boot, {0x7C000, 0x9A000});
    jostleton::registerOverrideTable(core);
    core.imageCatalog().activate("references", {0x180000, 0x190000}, 9);
    const std::vector<std::uint8_t> exe = readFile(PERIPHERY_REFERENCES_EXE);
    const std::uint32_t load = getWord(exe, 0x18);
    const std::uint32_t size = getWord(exe, 0x1C);
    for (std::uint32_t i = 0; i + 4 <= size; i += 4) {
      core.mem_w32(load + i, getWord(exe, 0x800 + i), psx::cpu::ExecutableWriteSource::module_load);
    }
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
  void w32(std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
  }
  void w16(std::uint32_t address, std::uint32_t value) {
    core.mem_w16(address, static_cast<std::uint16_t>(value), psx::cpu::ExecutableWriteSource::mapped_store);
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

  // Runs `round` for each seed with the differential judging the named override; every sampled
  // call must match.
  void compareOnSeeds(const char* override, int seeds, const std::function<void(std::mt19937&)>& round) {
    TempDir dir;
    auto config =
        psx::cpu::overrideDifferentialConfigFrom(override, 1u << 30, 1, 8192, (dir / "differential.json").string());
    core.nativeDispatcher->attachDifferential(std::make_unique<psx::cpu::OverrideDifferential>(core, config));
    LogCapture quiet;
    for (int seed = 1; seed <= seeds; ++seed) {
      std::mt19937 random(static_cast<std::uint32_t>(seed));
      w32(kTrace, 0);
      core.gpr[psx::cpu::kSp] = kStack;
      round(random);
    }
    const auto& keys = core.nativeDispatcher->differential->keys();
    ASSERT_EQ(keys.size(), 1u) << override << " was never reached";
    const psx::cpu::DifferentialKeyStats& stats = keys[0];
    EXPECT_EQ(stats.sampled, static_cast<std::uint64_t>(seeds));
    EXPECT_EQ(stats.matches, stats.sampled) << stats.incomparable << " incomparable, first reason "
                                            << (stats.incomparableReasons.empty() ? std::string("none")
                                                                                  : stats.incomparableReasons.begin()->first);
    if (stats.firstMismatch && stats.firstMismatch->first) {
      ADD_FAILURE() << "call " << *stats.firstMismatchCall << ": " << stats.firstMismatch->first->what << " original "
                    << stats.firstMismatch->first->original << " native " << stats.firstMismatch->first->native;
    }
    core.nativeDispatcher->attachDifferential(nullptr);
  }

  static std::uint32_t pick(std::mt19937& random, std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  }

  unsigned stubs = 0;
};

}  // namespace kestrun::test
