#pragma once
// A machine with a few hand-assembled routines published as one code image, for the tests that
// run guest code inside a redraw.

#include <array>
#include <cstring>
#include <vector>

#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/core/machine_fixture.h"
#include "support/mips_words.h"

namespace kestrun::test {

// Everything a redraw must give back: RAM, registers, COP0 and the GTE.
inline std::vector<std::uint8_t> redrawnState(Core& core) {
  std::vector<std::uint8_t> out(core.ram.begin(), core.ram.end());
  const auto append = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  append(core.gpr.data(), sizeof core.gpr);
  append(&core.hi, 4);
  append(&core.lo, 4);
  append(&core.pc, 4);
  append(core.cop0.data(), sizeof core.cop0);
  const psx::cpu::GteRawState gte = core.gte.saveRaw();
  append(gte.registers, sizeof gte.registers);
  append(&gte.flags, 4);
  return out;
}

class RedrawMachineTest : public MachineTest {
 public:
  static constexpr std::uint32_t kCode = 0x80030000;
  static constexpr std::uint32_t kStores = kCode;          // stores a1 at 0(a0) and 4(a0)
  static constexpr std::uint32_t kSpuWrite = kCode + 0x40;  // stores a1 to an SPU register
  static constexpr std::uint32_t kForever = kCode + 0x80;   // never returns
  static constexpr std::uint32_t kCaller = kCode + 0xC0;    // calls kStores, then stores a1 at 8(a0)
  static constexpr std::uint32_t kReturn = kCode + 0x100;   // where the routines return to

 protected:
  RedrawMachineTest() {
    using namespace mips;  // NOLINT
    std::vector<std::uint32_t> code(0x140 / 4, 0);
    const auto put = [&](std::uint32_t at, std::initializer_list<std::uint32_t> words) {
      std::copy(words.begin(), words.end(), code.begin() + (at - kCode) / 4);
    };
    put(kStores, {sw(kA1, 0, kA0), sw(kA1, 4, kA0), jr(kRa), 0});
    put(kSpuWrite, {lui(kT0, 0x1F80), mips_itype(OP_SH, kT0, kA1, 0x1C00), jr(kRa), 0});
    put(kForever, {mips_itype(OP_BEQ, 0, 0, 0xFFFF), 0});
    put(kCaller, {addiu(kSp, kSp, -8), sw(kRa, 0, kSp), jal(kStores), 0, sw(kA1, 8, kA0), lw(kRa, 0, kSp),
                  addiu(kSp, kSp, 8), jr(kRa), 0});
    core.mem_write(kCode, reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 4,
                   psx::cpu::ExecutableWriteSource::module_load);
    core.imageCatalog().activate("redraw", {kCode & 0x1FFFFFFF, (kCode & 0x1FFFFFFF) + 0x140}, 0x5150);
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
    core.gpr[psx::cpu::kRa] = kReturn;
  }

  std::vector<std::uint8_t> machineState() { return redrawnState(core); }
};

}  // namespace kestrun::test
