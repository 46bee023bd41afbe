// Executables from arbitrary bytes, through the check that they are the title's own and then the
// loader. The first byte says which of the identity's marks the bytes are given (their own size,
// their own header words, their own digest), so the check is passed or failed at each of its
// steps; the rest is the executable, also checked as the file of its serial. Whatever the check
// says, the loader either puts the text in RAM and points the machine at its entry, or refuses
// with a sentence and changes nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "brisel/content.h"
#include "fuzz_machine.h"
#include "runtime/psx/catalog/executable_selection.h"
#include "runtime/psx/machine/hle/psx_exe_image.h"

using kestrun::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Texts of up to 64 KiB reach every check; larger ones only make each load slower.
  if (size < 1 || size > 1 + psx::cpu::kPsxExeHeaderBytes + 65536) return 0;
  Game& game = kestrun::fuzz::bareGame();
  const std::uint8_t marks = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  psx::host::TitleIdentity identity;
  identity.title = "Fuzz";
  identity.serial = "FUZZ_000.01";
  identity.slug = "fuzz";
  identity.executableSize = (marks & 1) != 0 ? bytes.size() : bytes.size() + 1;
  const psx::cpu::PsxExeParse parsed = psx::cpu::readPsxExeImage(bytes);
  if ((marks & 2) != 0 && parsed.ok) {
    identity.entry = parsed.header.entry;
    identity.globalPointer = parsed.header.globalPointer;
    identity.textAddress = parsed.header.textAddress;
    identity.textSize = parsed.header.textSize;
    identity.stackAddress = parsed.header.stackBase;
    identity.stackOffset = parsed.header.stackOffset;
  }
  const std::string digest = brisel::content::sha256_hex(brisel::content::sha256(bytes));
  identity.sha256 = (marks & 4) != 0 ? std::string_view(digest) : std::string_view("0");

  const psx::host::SelectionResult chosen = psx::host::selectExecutable(identity.serial, bytes, {&identity, 1});
  if (chosen.kind != psx::host::SelectionKind::Selected && chosen.message.empty()) {
    fail("exe_load_fuzz", "a refusal without a message");
  }
  if (chosen.kind == psx::host::SelectionKind::Selected && !parsed.ok) fail("exe_load_fuzz", "a refused header was selected");
  const std::filesystem::path file = kestrun::fuzz::writeInput(std::string(identity.serial), bytes.data(), bytes.size());
  const psx::host::SelectionResult fromFile = psx::host::selectExecutableFile(file, {&identity, 1});
  if (fromFile.kind != chosen.kind) fail("exe_load_fuzz", "the file and its bytes are judged differently");

  Core& core = game.core;
  // RAM is compared where a load would write, the registers a load sets in full.
  const std::uint32_t claimedText = (std::uint32_t{bytes.size() > 0x1B ? bytes[0x18] : 0u} |
                                     std::uint32_t{bytes.size() > 0x1B ? bytes[0x19] : 0u} << 8 |
                                     std::uint32_t{bytes.size() > 0x1B ? bytes[0x1A] : 0u} << 16) &
                                    (psx::cpu::kMainRamBytes - 1);
  const std::size_t window = std::min<std::size_t>(65536, psx::cpu::kMainRamBytes - claimedText);
  const std::vector<std::uint8_t> ramBefore(core.ram.data() + claimedText, core.ram.data() + claimedText + window);
  const std::array<std::uint32_t, 32> registersBefore = core.gpr;
  const std::uint32_t pcBefore = core.pc;
  const psx::cpu::PsxExeLoad load = (marks & 8) != 0 ? psx::cpu::loadTopLevelPsxExe(core, bytes, "fuzz")
                                                     : psx::cpu::loadPsxExeImage(core, bytes, "fuzz");
  if (load.loaded != parsed.ok) fail("exe_load_fuzz", "the loader and the header check disagree");
  if (!load.loaded) {
    if (load.error.empty()) fail("exe_load_fuzz", "a refused load without a sentence");
    if (core.pc != pcBefore || core.gpr != registersBefore ||
        std::memcmp(core.ram.data() + claimedText, ramBefore.data(), ramBefore.size()) != 0) {
      fail("exe_load_fuzz", "a refused load changed the machine");
    }
    return 0;
  }
  const psx::cpu::PsxExeHeader& h = load.header;
  if (core.pc != h.entry) fail("exe_load_fuzz", "the machine does not start at the entry");
  if (std::memcmp(core.ram.data() + h.textRamOffset, bytes.data() + psx::cpu::kPsxExeHeaderBytes, h.textSize) != 0) {
    fail("exe_load_fuzz", "the text in RAM is not the executable's");
  }
  return 0;
}
