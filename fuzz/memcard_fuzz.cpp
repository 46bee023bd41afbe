// Memory-card images from arbitrary bytes: the open (size, header, directory), then the directory
// read back through the BIOS file services a title saves with (firstfile and nextfile over every
// entry, open and read of each file found, a new file made), and the frame reads a pad port makes.
// The first four bytes are the length each read asks for; the rest is the image. A card that is
// taken is always a whole card, and no service reads or writes outside it or the guest's RAM.
#include <array>
#include <cstdint>
#include <string>

#include "fuzz_machine.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/platform/memcard.h"

using kestrun::fuzz::fail;
namespace reg = psx::cpu;

namespace {

constexpr std::uint32_t kPattern = 0x80010000;  // "bu00:*"
constexpr std::uint32_t kEntry = 0x80010100;    // the directory entry the scan fills
constexpr std::uint32_t kBuffer = 0x80020000;   // where reads land
constexpr std::uint32_t kMostRead = 15 * Memcard::kBlockDataBytes + 1;

void putGuestText(Core& core, std::uint32_t address, std::string_view text) {
  for (std::size_t i = 0; i <= text.size(); ++i) {
    core.mem_w8(address + static_cast<std::uint32_t>(i), i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0,
                psx::cpu::ExecutableWriteSource::mapped_store);
  }
}

std::uint32_t callFileService(Memcard& card, Core& core, std::uint32_t function, std::uint32_t a0, std::uint32_t a1,
                   std::uint32_t a2 = 0) {
  core.gpr[reg::kA0] = a0;
  core.gpr[reg::kA1] = a1;
  core.gpr[reg::kA2] = a2;
  core.gpr[reg::kV0] = 0xDEADBEEF;
  if (!card.dispatchBiosB0(function, &core)) fail("memcard_fuzz", "a file service was not served");
  return core.gpr[reg::kV0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Game& game = kestrun::fuzz::bareGame();
  static const bool configured = psx::config::set_runtime("KESTRUN_CARD", "card.mcr");
  if (!configured) fail("memcard_fuzz", "KESTRUN_CARD was refused");
  const std::uint32_t asked = (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                               std::uint32_t{data[3]} << 24) % kMostRead;
  kestrun::fuzz::writeInput("card.mcr", data + 4, size - 4);

  Memcard card(&game.machineParts);
  card.init();
  if (!card.isOpen()) return 0;
  if (card.image.size() < Memcard::kImageBytes) fail("memcard_fuzz", "an open card is shorter than a card");

  Core& core = game.core;
  card.snapshot();
  Memcard::Frame frame{};
  for (std::uint32_t f = 0; f <= Memcard::kDirectoryFrames; ++f) card.readFrame(f, frame);
  card.readFrame(asked % (Memcard::kFrames + 1), frame);

  putGuestText(core, kPattern, "bu00:*");
  std::uint32_t found = callFileService(card, core, 0x42, kPattern, kEntry);
  for (int entries = 0; found != 0; ++entries) {
    if (entries > static_cast<int>(Memcard::kDirectoryFrames)) fail("memcard_fuzz", "the scan lists more files than blocks");
    char name[21] = {};
    core.readCString(kEntry, name, sizeof name);
    const std::string path = std::string("bu00:") + name;
    putGuestText(core, kPattern + 0x40, path);
    const std::uint32_t descriptor = callFileService(card, core, 0x32, kPattern + 0x40, 1);
    if (descriptor != 0xFFFFFFFF) {
      callFileService(card, core, 0x34, descriptor, kBuffer, asked);
      callFileService(card, core, 0x36, descriptor, 0);
    }
    found = callFileService(card, core, 0x43, kEntry, 0);
  }
  // A new file of one block, written through, then read back.
  putGuestText(core, kPattern + 0x80, "bu00:BESLUS-00000FUZZ");
  const std::uint32_t made = callFileService(card, core, 0x32, kPattern + 0x80, 0x10200);
  if (made != 0xFFFFFFFF) {
    callFileService(card, core, 0x35, made, kBuffer, 128);
    callFileService(card, core, 0x36, made, 0);
  }
  return 0;
}
