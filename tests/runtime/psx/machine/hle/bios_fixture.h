#pragma once
// A Game on the heap with helpers to make BIOS calls the way guest code does: arguments in
// a0-a3, the function number in t1, the result read from v0.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "support/test_support.h"

namespace kestrun::test {

// Runs the test inside a fresh temporary working directory, so relative paths land there.
class TempWorkingDirectory {
 public:
  TempWorkingDirectory() : previous(std::filesystem::current_path()) { std::filesystem::current_path(dir.path()); }
  ~TempWorkingDirectory() { std::filesystem::current_path(previous); }
  TempWorkingDirectory(const TempWorkingDirectory&) = delete;
  TempWorkingDirectory& operator=(const TempWorkingDirectory&) = delete;

  const std::filesystem::path& path() const { return dir.path(); }

 private:
  TempDir dir;
  std::filesystem::path previous;
};

class BiosTest : public MachineTest {
 protected:
  static constexpr std::uint32_t kScratch = 0x80100000;

  Hle& hle() { return game->hle; }

  // Serves the call and returns v0; a call that is not served fails the test.
  std::uint32_t call(char letter, std::uint32_t function, std::uint32_t a0 = 0, std::uint32_t a1 = 0,
                     std::uint32_t a2 = 0, std::uint32_t a3 = 0) {
    EXPECT_TRUE(offer(letter, function, a0, a1, a2, a3)) << letter << "0:" << std::hex << function;
    return core.gpr[psx::cpu::kV0];
  }

  bool offer(char letter, std::uint32_t function, std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0,
             std::uint32_t a3 = 0) {
    core.gpr[psx::cpu::kA0] = a0;
    core.gpr[psx::cpu::kA1] = a1;
    core.gpr[psx::cpu::kA2] = a2;
    core.gpr[psx::cpu::kA3] = a3;
    core.gpr[psx::cpu::kT1] = function;
    core.gpr[psx::cpu::kV0] = 0xCCCCCCCC;
    return hle().dispatchBios(core, letter, function);
  }

  // Writes bytes into guest RAM and returns the address.
  std::uint32_t put(std::uint32_t address, std::string_view bytes, bool terminate = true) {
    for (std::size_t i = 0; i < bytes.size(); ++i) core.ram[(address & 0x1FFFFF) + i] = static_cast<std::uint8_t>(bytes[i]);
    if (terminate) core.ram[(address & 0x1FFFFF) + bytes.size()] = 0;
    return address;
  }

  std::string text(std::uint32_t address, std::size_t length) const {
    return std::string(reinterpret_cast<const char*>(&core.ram[address & 0x1FFFFF]), length);
  }

  std::uint32_t word(std::uint32_t address) const {
    const std::uint8_t* p = &core.ram[address & 0x1FFFFF];
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
};

}  // namespace kestrun::test
