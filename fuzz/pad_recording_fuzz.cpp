// Pad recording files: decoding must never crash, and whatever it accepts must encode back to the
// very same bytes (the decoder keeps runs and phases as they are and the digest only for kind 2;
// a version 1 file comes back as version 2, with the end record that counts its frames).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "runtime/psx/input/pad_recording.h"
#include "runtime/psx/input/pad_recording_format.h"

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
  if (expected[8] == psx::input::PadRecording::kVersion) {
    expected[8] = static_cast<uint8_t>(psx::input::pad_file::kEndedVersion);
    psx::platform::BlobWriter end;
    psx::input::pad_file::putEnd(end, recording.frames);
    expected.insert(expected.end(), end.bytes.begin(), end.bytes.end());
  }
  if (recording.encode(0) != expected) std::abort();
  if (recording.frames > 1 && recording.encode(recording.frames - 1).size() > expected.size()) std::abort();
  return 0;
}
