#pragma once
// Picture files: one packed RGB24 picture as a binary PPM (path ending in ".ppm") or a PNG, and an
// animated PNG clip from RGBA frames. Both write synchronously and whole (under a temporary name,
// then in the path's place), report success as a bool and log every failure on channel
// "image_write".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace psx::debug {

// `rgb` holds width x height pixels of R, G, B bytes, rows top to bottom, no padding. With `why`
// a failure's reason goes there instead of the log.
bool writeImageRgb24(const char* path, const std::uint8_t* rgb, int width, int height, std::string* why = nullptr);

// `frames` holds delays.size() frames of width x height RGBA pixels one after another; each
// frame shows for its delay in milliseconds and the clip plays once. Alpha is not written. The
// frames are deflated on up to eight threads; the call returns once the file is written.
bool writeAnimationRgba(const char* path, std::span<const std::byte> frames, int width, int height,
                        std::span<const std::uint16_t> delays);

}  // namespace psx::debug
