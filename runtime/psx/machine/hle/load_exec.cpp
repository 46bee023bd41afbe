// A0 0x51 LoadExec: the game replaces itself by another PS-X EXE from its disc. Every failure is
// a refusal the guest sees as v0 = -1, and the game keeps running; on success the current guest
// run ends with a guest return at the new entry, so the host continues there.

#include <string>
#include <vector>

#include "brisel/log.h"
#include "brisel/text.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/hle/psx_exe_image.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/hle/libc.h"

namespace {
const brisel::Channel kLoadExecChannel{"hle"};
}  // namespace

namespace psx::hle {

namespace {

constexpr std::size_t kNameMax = 255;

bool refuseLoad(Core& core, const std::string& reason) {
  brisel::error(kLoadExecChannel.name(), "LoadExec refused: {}", brisel::text::printable(reason));
  core.gpr[psx::cpu::kV0] = 0xFFFFFFFF;
  return true;
}

// The device prefix (through the first ':') goes, and '/' becomes the disc's '\'.
std::string discPath(std::string_view name) {
  const std::size_t colon = name.find(':');
  std::string path(colon == std::string_view::npos ? name : name.substr(colon + 1));
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace

bool dispatchLoadExec(Core& core, const Hle::DiscReader& reader) {
  namespace reg = psx::cpu;
  const std::uint32_t a0 = core.gpr[reg::kA0];
  const std::uint32_t a1 = core.gpr[reg::kA1];
  const std::uint32_t a2 = core.gpr[reg::kA2];
  const std::string name = readGuestText(core, a0, kNameMax);
  if (name.empty()) return refuseLoad(core, fmt::format("the filename pointer 0x{:08X} is empty or unreadable", a0));
  if (core.mem_r8(a0 + static_cast<std::uint32_t>(name.size())) != 0) {
    return refuseLoad(core, fmt::format("the filename at 0x{:08X} exceeds {} bytes", a0, kNameMax));
  }
  const std::uint64_t stackTop = std::uint64_t{a1} + a2;
  if (a1 != 0 && (stackTop > 0xFFFFFFFFu || core.host_ptr({static_cast<std::uint32_t>(stackTop), 4}) == nullptr)) {
    return refuseLoad(core, fmt::format("its stack (base 0x{:08X}, offset 0x{:X}) is not guest memory", a1, a2));
  }
  const std::string path = discPath(name);
  if (!reader) {
    return refuseLoad(core, fmt::format("no CD device is bound to this Core, so '{}' cannot be read", name));
  }
  std::vector<std::uint8_t> bytes;
  if (!reader(path.c_str(), bytes)) {
    return refuseLoad(core, fmt::format("'{}' is not readable from the disc as {}", name, path));
  }
  const psx::cpu::PsxExeLoad load = psx::cpu::loadTopLevelPsxExe(core, bytes, name);
  if (!load.loaded) return refuseLoad(core, fmt::format("'{}': {}", name, load.error));
  if (a1 != 0) core.gpr[reg::kSp] = core.gpr[reg::kFp] = static_cast<std::uint32_t>(stackTop);
  core.gpr[reg::kV0] = 0;
  brisel::info(kLoadExecChannel.name(), "LoadExec '{}': loaded at 0x{:08X}, entry 0x{:08X}, gp 0x{:08X}, sp 0x{:08X}",
               brisel::text::printable(name),
               load.header.textAddress, load.header.entry, core.gpr[reg::kGp], core.gpr[reg::kSp]);
  psx::cpu::requestExecutionExit(core, {psx::cpu::ExecutionExitReason::guest_return, load.header.entry, 0, {}});
  return true;
}

}  // namespace psx::hle
