/*
 * Collects the guest addresses passed to observe() into one sorted set per code image and writes
 * them out as JSON. A bitmap with one bit per guest word filters repeats, so the catalog lookup
 * runs only for words not yet seen under the current catalog revision. The report is rewritten
 * whole each time, and a failed write never interrupts the guest.
 */
#include "runtime/psx/machine/exec/function_reach.h"

#include "brisel/log.h"
#include "brisel/text.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::cpu {

FunctionReach::FunctionReach(const ImageCatalog& imageCatalog, std::string path)
    : catalog(imageCatalog), reportPath(std::move(path)), catalogRevision(imageCatalog.revision()) {
  brisel::info("reach", "ARMED: recording every dispatched guest entry by image; report {}", reportPath);
  // Writing at once leaves a report marked incomplete on disk even if the process dies before the
  // destructor runs.
  writeReport(false);
}

FunctionReach::~FunctionReach() {
  std::size_t pcs = 0;
  for (const auto& [image, set] : images) pcs += set.size();
  brisel::info("reach", "summary: {} distinct entry pc(s) across {} image(s); {} dispatch(es) to a pc outside every image",
               pcs, images.size(), unownedDispatches);
  writeReport(true);
}

void FunctionReach::observe(std::uint32_t pc) {
  if (catalog.revision() != catalogRevision) {
    catalogRevision = catalog.revision();
    // Entries not yet on disk are flushed here; a change with nothing pending writes nothing.
    if (unflushed > 0) {
      unflushed = 0;
      writeReport(false);
    }
    // An address may now belong to another image, so every word must be resolved again. Pairs
    // already recorded are caught by the set insert below.
    seen.fill(0);
  }
  const std::uint32_t physical = psx::physicalAddress(pc);
  if (physical > 0x1FFFFF) {
    ++unownedDispatches;
    return;
  }
  // One bit stands for one 4-byte word, 64 words to an element: physical 0x10044 is element 0x100,
  // bit 0x44 / 4 = 17. The limit above keeps the index at or below 0x1FFF, the last of the 8192
  // elements.
  std::uint64_t& word = seen[physical >> 8];
  const std::uint64_t bit = std::uint64_t{1} << ((pc & 0xFF) / 4);
  if ((word & bit) != 0) return;
  word |= bit;
  const auto identity = catalog.resolve(pc);
  const auto description = identity ? catalog.describe(*identity) : std::nullopt;
  if (!description) {
    ++unownedDispatches;
    return;
  }
  if (!images[{description->name, description->digestPrefix}].insert(pc).second) return;
  if (++unflushed >= 64) {
    unflushed = 0;
    writeReport(false);
  }
}

void FunctionReach::writeReport(bool complete) {
  const std::string text = reportJson(complete);
  std::string error;
  if (Fs::writeFile(reportPath, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), error)) return;
  // Failures in mid-run stay quiet after the first; the final write reports the total, so a full
  // disk does not flood the log.
  if (failedWrites++ == 0) {
    brisel::error("reach", "could not write the report: {}", error);
  } else if (complete) {
    brisel::error("reach", "the report was not written, {} time(s) in all: {}", failedWrites, error);
  }
}

std::string FunctionReach::reportJson(bool complete) const {
  // Doubled braces are fmt escapes for literal ones. Addresses and digests go out as quoted hex
  // because JSON has no hex numbers. Both containers are ordered, so equal contents give equal
  // text.
  std::string out = fmt::format(R"({{"complete": {}, "unowned_dispatches": {}, "images": [)", complete ? "true" : "false",
                                unownedDispatches);
  bool first = true;
  for (const auto& [image, pcs] : images) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("\n  {{\"name\": {}, \"content\": \"0x{:016X}\", \"pcs\": [", brisel::text::json_quote(image.first),
                       image.second);
    bool firstPc = true;
    for (const std::uint32_t pc : pcs) {
      if (!firstPc) out += ", ";
      firstPc = false;
      out += fmt::format("\"0x{:08X}\"", pc);
    }
    out += "]}";
  }
  out += "\n]}\n";
  return out;
}

}  // namespace psx::cpu
