// Loading a checked PS-X EXE into the machine. Kept apart from the header check, which must stay
// free of the machine so that it can be used (and fuzzed) on its own.
#include <cstring>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/code_module.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/hle/psx_exe_image.h"

namespace psx::cpu {

namespace {
constexpr uint32_t kTopLevelStack = 0x801FFFF0;
constexpr uint32_t kTopLevelReturn = 0xDEAD0000;
}  // namespace

PsxExeLoad loadPsxExeImage(Core& core, std::span<const uint8_t> bytes, std::string_view imageName) {
  PsxExeLoad result;
  PsxExeParse parsed = readPsxExeImage(bytes);
  if (!parsed.ok) {
    result.error = parsed.error;
    return result;
  }
  if (imageName.empty()) {
    result.error = "PS-X EXE requires an image name";
    return result;
  }
  // Compared as addresses, not through pointer order, which is only defined within one object.
  auto from = reinterpret_cast<uintptr_t>(bytes.data());
  auto ramBegin = reinterpret_cast<uintptr_t>(core.ram.data());
  auto ramEnd = ramBegin + core.ram.size();
  if (from + bytes.size() < from || (from < ramEnd && ramBegin < from + bytes.size())) {
    result.error = "PS-X EXE input span aliases destination RAM or overflows its address range";
    return result;
  }

  const PsxExeHeader& h = parsed.header;
  auto text = bytes.subspan(kPsxExeHeaderBytes, h.textSize);
  std::memcpy(core.ram.data() + h.textRamOffset, text.data(), text.size());
  GuestAddressRange range{h.textRamOffset, h.textEnd};
  notifyExecutableWrite(core, range, ExecutableWriteSource::module_load);
  auto digest = psx::code_module::digest(text);
  result.image = core.imageCatalog().activate(imageName, range, digest.prefix);

  core.pc = h.entry;
  core.gpr[kGp] = h.globalPointer;
  if (h.stackTop != 0) core.gpr[kSp] = core.gpr[kFp] = h.stackTop;
  result.loaded = true;
  result.header = h;
  return result;
}

PsxExeLoad loadTopLevelPsxExe(Core& core, std::span<const uint8_t> bytes, std::string_view imageName) {
  PsxExeLoad result = loadPsxExeImage(core, bytes, imageName);
  if (!result.loaded) return result;
  if (result.header.stackTop == 0) core.gpr[kSp] = core.gpr[kFp] = kTopLevelStack;
  core.gpr[kRa] = kTopLevelReturn;
  return result;
}

}  // namespace psx::cpu
