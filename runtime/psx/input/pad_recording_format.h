#pragma once
// The form pad recordings are written in: "PSXPADPH" version 2, the records of version 1
// (PadRecording::kVersion) followed by an 'E' (end) record, tag and u64, that counts the frames of
// all runs. It must be the file's last record, so a file cut short, a damaged run length or
// bytes after the end are refused rather than replayed as another recording. Version 1 files
// (records to the end of the file, no end record) are still read; with no count to check them
// against, their frames must fit a day of play, so a damaged high bit of a run length is refused.

#include <cstddef>
#include <cstdint>

#include "cores/psx/state/blob.h"

namespace psx::input::pad_file {

inline constexpr std::uint32_t kEndedVersion = 2;
inline constexpr std::size_t kEndRecordBytes = 9;
// The replay counts delivered frames in 32 bits.
inline constexpr std::uint64_t kMaxFrames = 0xFFFFFFFF;
// The most frames a version 1 recording may hold: a day of pad frames at 60 a second.
inline constexpr std::uint64_t kMaxUnendedFrames = 24ull * 60 * 60 * 60;

void putEnd(psx::platform::BlobWriter& out, std::uint64_t frames);

}  // namespace psx::input::pad_file
