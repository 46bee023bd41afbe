// The report of an access that the memory model cannot honour: a place where RAM would be but is
// not. The guest's registers, the strings and bytes its registers point at, then a host backtrace
// and abort.

#include <cstdlib>
#include <string>

#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/debug/host_backtrace.h"

using psx::cpu::Gpr;

namespace {
const brisel::Channel kMemChannel{"mem"};
}  // namespace

// Despite its name this returns only for physical addresses from 0x1F000000 up; below that it ends
// in abort. The I/O dispatch calls it once no row has taken the access, so the dispatch's own
// debug line and zero result are reached only for the high range. For example 0xBFC00000 becomes
// physical 0x1FC00000 and returns, while 0x80800000 becomes 0x00800000 and aborts.
void Core::warn_unmapped_ram(std::uint32_t address, std::uint32_t width, const char* what) {
  const std::uint32_t physical = psx::physicalAddress(address);
  if (physical >= 0x1F000000) return;
  brisel::error(kMemChannel.name(),
                "  guest: executor-pc=0x{:08X} (not necessarily the later host fault site) "
                "ra=0x{:08X} sp=0x{:08X} gp=0x{:08X} fp=0x{:08X}",
                pc, gpr[Gpr::kRa], gpr[Gpr::kSp], gpr[Gpr::kGp], gpr[Gpr::kFp]);
  brisel::error(kMemChannel.name(),
                "  args : a0=0x{:08X} a1=0x{:08X} a2=0x{:08X} a3=0x{:08X}  v0=0x{:08X} v1=0x{:08X}",
                gpr[Gpr::kA0], gpr[Gpr::kA1], gpr[Gpr::kA2], gpr[Gpr::kA3], gpr[Gpr::kV0],
                gpr[Gpr::kV1]);
  brisel::error(kMemChannel.name(),
                "  temps: t0=0x{:08X} t1=0x{:08X} t2=0x{:08X} t3=0x{:08X}  s0=0x{:08X} s1=0x{:08X}",
                gpr[Gpr::kT0], gpr[Gpr::kT1], gpr[Gpr::kT2], gpr[Gpr::kT3], gpr[Gpr::kS0],
                gpr[Gpr::kS1]);
  // Cannot lead back into this report: the dump looks at memory through host_ptr alone and never
  // enters the I/O dispatch.
  dumpStringishRegs();
  brisel::error(kMemChannel.name(),
                "FATAL: UNMAPPED RAM {}{} @ 0x{:08X} (phys 0x{:08X}): the memory model does not "
                "map it, so the "
                "access cannot be honoured. Backtrace:",
                what, width * 8, address, physical);
  kestrun::host::logBacktrace(32);
  std::abort();
}

namespace {

// A byte of RAM or scratchpad seen on its own, with no device access.
const std::uint8_t* peekByte(Core& core, std::uint32_t address) {
  return core.host_ptr({address, 1});
}

// Printable ASCII only, so a tab or line feed counts as unprintable and disqualifies a text that
// contains it.
bool printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

}  // namespace

// Walks registers 1-31 without gp, sp and fp, which makes 28 examined. Each value that resolves to
// mapped storage gets a row of bytes, and a string line before it when the bytes read as text.
void Core::dumpStringishRegs() {
  unsigned examined = 0;
  unsigned resolved = 0;
  unsigned strings = 0;
  for (unsigned r = 1; r < 32; ++r) {
    if (r == Gpr::kGp || r == Gpr::kSp || r == Gpr::kFp) continue;
    ++examined;
    const std::uint32_t value = gpr[r];
    // Resolving does not prove that the value is a pointer: a small number such as 5 is also a
    // valid RAM address and counts as resolved.
    if (peekByte(*this, value) == nullptr) continue;
    ++resolved;

    std::string text;
    bool ended = false;  // stopped at a NUL or an unmapped byte
    bool unprintable = false;
    // At most 63 characters are collected, which bounds the walk when no NUL follows.
    while (text.size() < 63) {
      const std::uint8_t* byte = peekByte(*this, value + static_cast<std::uint32_t>(text.size()));
      if (byte == nullptr || *byte == 0) {
        ended = true;
        break;
      }
      if (!printable(*byte)) {
        unprintable = true;
        break;
      }
      text.push_back(static_cast<char>(*byte));
    }
    // A text that ended needs at least 4 characters: "ABC" and a NUL is passed over, "ABCD" and a
    // NUL is shown. A run of 63 is shown without its end having been seen, so it may be cut short.
    if (!unprintable && ((ended && text.size() >= 4) || text.size() == 63)) {
      brisel::error(kMemChannel.name(), "  string: {}=0x{:08X} -> \"{}\"", psx::cpu::gprName(r),
                    value, text);
      ++strings;
    }

    std::string hex;
    std::string ascii;
    // Sixteen bytes at three characters each fill the 48-character hex column exactly; a row cut
    // short at the end of mapped storage is padded, so the text column stays aligned.
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint8_t* byte = peekByte(*this, value + i);
      if (byte == nullptr) break;
      hex += fmt::format("{:02X} ", *byte);
      ascii.push_back(printable(*byte) ? static_cast<char>(*byte) : '.');
    }
    brisel::error(kMemChannel.name(), "  bytes : {:<4}=0x{:08X}  {:<48} |{}|", psx::cpu::gprName(r),
                  value, hex, ascii);
  }
  brisel::error(kMemChannel.name(),
                "  strings: examined {} GPRs (excl gp/sp/fp), {} resolved into mapped RAM, {} "
                "looked like C strings. "
                "BLIND SPOT: only sees a string whose pointer is still live in a GPR here — one "
                "reached via a stack "
                "buffer or a struct field is NOT visible, so {} does not mean there was no name.",
                examined, resolved, strings, strings > 0 ? "this list" : "an empty list");
}
