// Pad recording files: decoding must never crash, and whatever it accepts must encode back to the
// very same bytes (the decoder keeps runs and phases as they are and the digest only for kind 2).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "runtime/psx/input/pad_recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psx::input::DecodedPadRecording decoded = psx::input::PadRecording::decode(std::span<const uint8_t>(data, size));
  if (!decoded.ok()) return 0;
  const psx::input::PadRecording& recording = decoded.recording();
  std::vector<uint8_t> expected(data, data + size);
  // Header padding and a digest of kinds 0 and 1 are written as zeros.
  for (size_t i = 10; i < 12; ++i) expected[i] = 0;
  for (size_t i = 14; i < 16; ++i) expected[i] = 0;
  if (recording.identity.kind != 2) {
    for (size_t i = 16; i < 48; ++i) expected[i] = 0;
  }
  if (recording.encode(0) != expected) std::abort();
  if (recording.frames > 1 && recording.encode(recording.frames - 1).size() > size) std::abort();
  return 0;
}
