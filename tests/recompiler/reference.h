// A plain single-step R3000 interpreter written from the instruction set's rules, used as the
// oracle for the recompiler: branch delay slots through a next-PC register, load delay slots
// through one pending load (LWL/LWR merge with a pending load of the same register, an instruction
// that writes the pending register wins), no optimizer and no blocks. RAM only.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrun::test {

class ReferenceCpu {
 public:
  uint32_t r[32]{};
  uint32_t hi = 0, lo = 0;
  uint32_t pc = 0, next_pc = 4;
  uint64_t steps = 0;
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000);

  void jump(uint32_t to) {
    pc = to;
    next_pc = to + 4;
  }

  // Runs until pc reaches `stop` (the pending load is then completed) or `limit` steps.
  // Returns false when something outside the modelled set happened (unknown instruction, trap).
  bool run_until(uint32_t stop, uint64_t limit);
  // Runs until the instruction at pc is BREAK (the pending load is then completed).
  bool run_until_break(uint64_t limit);

  uint32_t read32(uint32_t a) const {
    uint32_t v;
    std::memcpy(&v, &ram[phys(a)], 4);
    return v;
  }

 private:
  static uint32_t phys(uint32_t a) { return a & 0x1FFFFF; }
  uint32_t load(uint32_t a, int bytes) const {
    uint32_t v = 0;
    std::memcpy(&v, &ram[phys(a)], size_t(bytes));
    return v;
  }
  void store(uint32_t a, uint32_t v, int bytes) { std::memcpy(&ram[phys(a)], &v, size_t(bytes)); }
  bool step();

  uint32_t pending_reg_ = 0, pending_val_ = 0;
};

}  // namespace kestrun::test
