#include "runtime/psx/audio/spu_device.h"

#include "runtime/psx/config/diagnostics.h"

SpuDevice::SpuDevice() : watchedOffset(psx::config::spu_write_backtrace()) {}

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
  for (std::uint16_t& mask : pending) mask = in.u16();
  inField = in.u8() != 0;
  fieldContinues = in.u8() != 0;
  fieldStart = in.u64();
  clockBudget = static_cast<std::int32_t>(in.u32());
  clocksRun = static_cast<std::int32_t>(in.u32());
  clocksToNextSample = static_cast<std::int32_t>(in.u32());
  if (!in.ok || clockBudget < 0 || clocksRun < 0) {
    error = "spu section: the SPU's field run does not decode";
    return false;
  }
  return true;
}
