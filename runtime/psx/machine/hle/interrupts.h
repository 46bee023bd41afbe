#pragma once
// Interrupt delivery into the guest's handlers, the custom exception exit and SYSCALL.

#include <array>
#include <cstdint>

class Core;

namespace psx::hle {

// Thrown by B0 0x17 inside a running custom exception exit; caught by dispatchInterruptCustomExit.
struct ReturnFromException {};

// Runs the guest from the exit buffer's ra word.
using CustomExitContinuation = void (*)(Core& core, std::uint32_t ra);

// Loads sp, fp, s0-s7 and gp (not ra) from a non-zero exit buffer; false for 0.
bool enterInterruptHandlerContext(Core* core, std::uint32_t buffer);
// 0 not taken, 1 left through ReturnFromException, 2 the continuation returned.
std::uint8_t dispatchInterruptCustomExit(Core* core, std::uint32_t buffer, CustomExitContinuation continuation);
// B0 0x17: unwinds a running custom exit; without one the process aborts.
[[noreturn]] void returnFromException(bool active);
// The debug dump of B0 0x19.
void traceInterruptCustomExit(Core* core, std::uint32_t buffer);

}  // namespace psx::hle

namespace psx::syscall_exception {

// COP0 SR is register 12, Cause 13, EPC 14.
void enter(std::array<std::uint32_t, 16>& cop0, std::uint32_t epc);
void setReturnInterruptEnabled(std::array<std::uint32_t, 16>& cop0, bool enabled);
void leave(std::array<std::uint32_t, 16>& cop0);

}  // namespace psx::syscall_exception
