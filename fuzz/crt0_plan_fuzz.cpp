// The crt0 scan and plan over random words in main RAM: a plan or a refusal, never a read outside
// main RAM and never an abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/game/crt0_boot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The plan logs a line per input; the log would cost more than the code under test and fill the
  // disk in a long run.
  static const bool quiet = [] {
    brisel::set_sink([](brisel::Level, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size < 12) return 0;
  std::uint32_t entry = 0;
  std::uint32_t window = 0;
  std::memcpy(&entry, data, 4);
  std::memcpy(&window, data + 4, 4);
  // The words land in a window of RAM around the entry; everything else reads as zero.
  const std::vector<std::uint8_t> words(data + 8, data + size);
  const std::uint32_t base = (entry & 0x1FFFFC) - (window & 0xFFC);
  const auto read = [&](std::uint32_t address) -> std::uint32_t {
    if (!psx::game::inMainRam(address, 4)) std::abort();
    const std::uint32_t offset = (address & 0x1FFFFF) - base;
    std::uint32_t word = 0;
    if (std::uint64_t{offset} + 4 <= words.size()) std::memcpy(&word, words.data() + offset, 4);
    return word;
  };
  const psx::game::Crt0Scan scan = psx::game::scanCrt0(read, entry);
  if (scan.unresolved().empty() && psx::game::inMainRam(scan.stackTopBase, 4) &&
      psx::game::inMainRam(scan.stackTopBase2, 4)) {
    psx::game::planCrt0(scan, read(scan.stackTopBase), read(scan.stackTopBase2), "Crt0Boot");
  } else {
    psx::game::planCrt0(scan, 0, 0, "Crt0Boot");
  }
  return 0;
}
