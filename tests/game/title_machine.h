#pragma once
// A headless Game over the title's runtime (with the retail data, which admits nothing), so the
// runtime's session exists, and helpers to put code in guest RAM.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "game/entry/retail.h"
#include "game/runtime/runtime.h"
#include "game/runtime/session.h"
#include "runtime/psx/game/game.h"
#include "support/log_capture.h"
#include "support/mips_words.h"

namespace kestrun::test {

class TitleMachineTest : public ::testing::Test {
 public:
  void TestBody() override {}

  void put(std::uint32_t at, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      core.mem_w32(at + static_cast<std::uint32_t>(i * 4), words[i], psx::cpu::ExecutableWriteSource::module_load);
    }
  }

  // Guest calls of tracing stubs: {routine, a0, a1, a2, a3, ra}.
  struct TracedCall {
    std::uint32_t routine, a0, a1, a2, a3, ra;
    friend bool operator==(const TracedCall&, const TracedCall&) = default;
  };
  static constexpr std::uint32_t kTrace = 0x80100000;  // count, then 32-byte records

  // A guest routine that appends {routine, a0-a3, ra} to the trace and returns.
  void putTracingStub(std::uint32_t routine) {
    using namespace mips;  // NOLINT: instruction encoders
    put(routine, {lui(kT0, kTrace >> 16), lw(kT1, 0, kT0), 0, sll(kT2, kT1, 5), addu(kT2, kT2, kT0),
                  addiu(kT1, kT1, 1), sw(kT1, 0, kT0), lui(kT3, routine >> 16), ori(kT3, kT3, routine),
                  sw(kT3, 32, kT2), sw(kA0, 36, kT2), sw(kA1, 40, kT2), sw(kA2, 44, kT2), sw(kA3, 48, kT2),
                  sw(kRa, 52, kT2), jr(kRa), 0});
  }
  std::vector<TracedCall> trace() {
    std::vector<TracedCall> calls;
    for (std::uint32_t i = 0; i < core.mem_r32(kTrace); ++i) {
      const std::uint32_t at = kTrace + 32 + i * 32;
      calls.push_back({core.mem_r32(at), core.mem_r32(at + 4), core.mem_r32(at + 8), core.mem_r32(at + 12),
                       core.mem_r32(at + 16), core.mem_r32(at + 20)});
    }
    return calls;
  }

  jostleton::runtime::GuestExecution& registry() { return jostleton::session(core).execution; }

  jostleton::Runtime runtime{jostleton::kRetail};
  std::unique_ptr<Game> game = std::make_unique<Game>(runtime);
  Core& core = game->core;
};

}  // namespace kestrun::test
