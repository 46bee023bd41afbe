// The record tap's saved form from save-state bytes: any input either reads, or is refused with
// one "record tap: " or "frame record: " sentence and no record, never reading past the input. A
// tap resumed from what read saves a form that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>

#include "runtime/psx/gpu/record_tap.h"
#include "cores/psx/state/blob.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psx::platform::BlobReader in(std::span<const std::uint8_t>(data, size));
  psx::gpu::TapResume resume;
  std::string error;
  if (!psx::gpu::Gp0RecordTap::read(in, resume, error)) {
    if (resume.record || !(startsWith(error, "record tap: ") || startsWith(error, "frame record: "))) std::abort();
    return 0;
  }
  psx::gpu::Gp0RecordTap tap;
  tap.resume(std::move(resume));
  psx::platform::BlobWriter first;
  tap.save(first);
  psx::platform::BlobReader back(first.bytes);
  psx::gpu::TapResume again;
  if (!psx::gpu::Gp0RecordTap::read(back, again, error) || back.left() != 0) std::abort();
  return 0;
}
