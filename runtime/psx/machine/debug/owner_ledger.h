#pragma once
// Which guest writer last stored each word of main RAM: one writer id per RAM word, the writers
// interned once each (kind, code block, innermost guest function, innermost host dispatch and the
// code image the block belongs to). Every booked guest store and the GPU's DMA and GP0-port paths
// feed it; the GPU front end asks it who wrote each packet it decodes.

#include <cstdint>
#include <string_view>
#include <vector>

#include "brisel/zeroed.h"
#include "runtime/psx/machine/core/guest_span.h"
#include "runtime/psx/machine/exec/image_catalog.h"

class Core;

namespace psx::present {

enum class WriterKind : std::uint8_t { guest = 0, block_dma = 1, mmio_gp0 = 2, load_image = 3 };

// "guest", "block-dma", "mmio-gp0", "load-image"; "?" for any other value.
std::string_view writerKindName(WriterKind kind);

struct GuestWriter {
  WriterKind kind = WriterKind::guest;
  std::uint32_t block = 0;     // guest code block being executed
  std::uint32_t function = 0;  // innermost guest call frame on the writer latch; 0 when empty
  std::uint32_t dispatch = 0;  // innermost host dispatch when its depth is 1-256; 0 otherwise
  psx::cpu::ImageIdentity image;
  std::uint64_t revision = 0;  // catalog revision at which image was last confirmed
};

class OwnerLedger {
 public:
  static constexpr std::uint32_t kMaxWriters = 65'536;
  static constexpr std::uint32_t kRamWords = 524'288;
  static constexpr std::uint32_t kIndexSlots = 131'072;

  explicit OwnerLedger(Core& machine);
  OwnerLedger(const OwnerLedger&) = delete;
  OwnerLedger& operator=(const OwnerLedger&) = delete;

  // Records the current guest writer for the words of a store. A span outside main RAM, or one
  // that runs past the end of a 2 MiB mirror, records nothing.
  void noteStore(GuestSpan span) {
    if (!inRam(span.address) || span.length == 0) return;
    const std::uint32_t end = span.address + span.length - 1;
    if (!inRam(end)) return;
    const std::uint32_t first = wordIndex(span.address);
    const std::uint32_t last = wordIndex(end);
    if (last < first) return;
    const std::uint32_t id = port(WriterKind::guest);
    std::uint32_t* at = owners.data() + first;
    for (std::uint32_t n = last - first + 1; n != 0; --n) *at++ = id;
  }
  // The id of a writer of that kind at the current code place.
  std::uint32_t port(WriterKind kind);
  // The id of a writer, adding it when new (past the limit: 1).
  std::uint32_t intern(const GuestWriter& writer);
  // The writer recorded for the word at a guest address; 0 outside main RAM.
  std::uint32_t ownerOf(std::uint32_t address) const {
    return inRam(address) ? owners[wordIndex(address)] : 0;
  }
  // Null for 0 or an id beyond the interned writers.
  const GuestWriter* writer(std::uint32_t id) const {
    return id == 0 || id > writers.size() ? nullptr : &writers[id - 1];
  }
  // Forgets every recorded owner and empties the writer latch; interned writers stay.
  void clear();

  static bool inRam(std::uint32_t address) { return (address & 0x1F800000) == 0; }
  static std::uint32_t wordIndex(std::uint32_t address) { return (address & 0x1FFFFC) >> 2; }

  Core& core;
  brisel::ZeroedTable<std::uint32_t> owners;
  std::vector<GuestWriter> writers;
  brisel::ZeroedTable<std::uint32_t> index;
  GuestWriter cachedWriter;
  std::uint64_t cachedRevision = 0;
  std::uint32_t cachedId = 0;
  bool warned = false;

 private:
  psx::cpu::ImageIdentity identityOf(std::uint32_t block) const;
};

}  // namespace psx::present
