// Frame records from save-state bytes: any input either loads, or is refused with one
// "frame record: " sentence and leaves the record empty, never reading past the input. A record
// that loads saves to a form that loads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "cores/psx/state/blob.h"
#include "runtime/psx/gpu/frame_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psx::present::FrameRecord record(5);
  record.append(psx::present::VramFill{});
  psx::platform::BlobReader in(std::span<const std::uint8_t>(data, size));
  std::string error;
  if (!record.load(in, error)) {
    if (error.rfind("frame record: ", 0) != 0 || !record.entries.empty() || record.sequence != 0 ||
        !record.complete || record.drawEntryField)
      std::abort();
    return 0;
  }
  psx::platform::BlobWriter first;
  record.save(first);
  psx::present::FrameRecord again;
  psx::platform::BlobReader back(first.bytes);
  if (!again.load(back, error) || back.left() != 0) std::abort();
  psx::platform::BlobWriter second;
  again.save(second);
  if (second.bytes != first.bytes) std::abort();
  return 0;
}
