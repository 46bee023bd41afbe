/*
 * Saves and restores the SPU's field run, so that a loaded state resumes in the middle of a field;
 * the debug counters are left out of it.
 */
#include "runtime/psx/audio/spu_device.h"

#include "runtime/psx/config/diagnostics.h"

SpuDevice::SpuDevice() : watchedOffset(psx::config::spu_write_backtrace()) {}

// The order and widths are the format loadField reads back: 8 bytes of masks, 2 of flags, 8 of
// start tick and 12 of counts.
void SpuDevice::saveField(psx::platform::BlobWriter& out) const {
  for (const std::uint16_t mask : pending) out.u16(mask);
  out.u8(inField ? 1 : 0);
  out.u8(fieldContinues ? 1 : 0);
  out.u64(fieldStart);
  out.u32(static_cast<std::uint32_t>(clockBudget));
  out.u32(static_cast<std::uint32_t>(clocksRun));
  out.u32(static_cast<std::uint32_t>(clocksToNextSample));
}

bool SpuDevice::loadField(psx::platform::BlobReader& in, std::string& error) {
  // Read whole and checked before anything of the running device changes.
  decltype(pending) masks{};
  for (std::uint16_t& mask : masks) mask = in.u16();
  const bool inFieldRead = in.u8() != 0;
  const bool continuesRead = in.u8() != 0;
  const std::uint64_t startRead = in.u64();
  const auto budgetRead = static_cast<std::int32_t>(in.u32());
  const auto runRead = static_cast<std::int32_t>(in.u32());
  const auto toNextSampleRead = static_cast<std::int32_t>(in.u32());
  // A count saved as 0x80000000 or more comes back negative and is refused; the device then keeps
  // the run it had.
  if (!in.ok || budgetRead < 0 || runRead < 0 || toNextSampleRead < 0) {
    error = "spu section: the SPU's field run does not decode";
    return false;
  }
  pending = masks;
  inField = inFieldRead;
  fieldContinues = continuesRead;
  fieldStart = startRead;
  clockBudget = budgetRead;
  clocksRun = runRead;
  clocksToNextSample = toNextSampleRead;
  return true;
}
