#pragma once
// A title machine that runs native overrides beside plain C references of the game's routines,
// compiled to MIPS and loaded into guest RAM: the override differential starts both from the same
// random guest state (fixed seeds) and judges registers, memory and guest calls.

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "game/title_machine.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/exec/override_differential.h"
#include "support/test_support.h"

namespace kestrun::test {

class ReferenceDifferential : public TitleMachineTest {
 public:
  // The PS-X EXE's text at its load address, as a module load.
  void loadReferences(const char* path) {
    const std::vector<std::uint8_t> exe = readFile(path);
    ASSERT_GT(exe.size(), 0x800u) << path;
    const std::uint32_t size = getWord(exe, 0x1C);
    ASSERT_GE(exe.size(), 0x800u + size) << path;
    core.mem_write(getWord(exe, 0x18), exe.data() + 0x800, size, psx::cpu::ExecutableWriteSource::module_load);
  }

  void w32(std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
  }
  void w16(std::uint32_t address, std::uint32_t value) {
    core.mem_w16(address, static_cast<std::uint16_t>(value), psx::cpu::ExecutableWriteSource::mapped_store);
  }

  // Runs `round` for each seed with the differential judging the named override; the round calls
  // it. Every call must be sampled and match.
  void compareOnSeeds(const char* override, int seeds, const std::function<void(std::mt19937&)>& round) {
    TempDir dir;
    auto config =
        psx::cpu::overrideDifferentialConfigFrom(override, 1u << 30, 1, 8192, (dir / "differential.json").string());
    ASSERT_FALSE(config.refusal) << *config.refusal;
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

  static constexpr std::uint32_t kStack = 0x801FFF00;
};

}  // namespace kestrun::test
