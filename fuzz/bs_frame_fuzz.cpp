// Movie frames from any bytes: the first four give the picture size (up to 65,535 x 65,535), the
// rest is the BS frame. Its codes go through the MDEC into a picture; nothing may be read or
// written outside the frame, the code buffer, the core's state or the picture.

#include <cstdint>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/movie/bs_frame.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "runtime/psx/movie/mdec_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static psx::movie::MdecCoreInstance core;
  static psx::movie::FrameDecoder decoder;
  static MdecDevice mdec;
  static bool started = false;
  if (!started) {
    brisel::set_sink([](brisel::Level, std::string_view) {});
    core.bind();
    decoder.start(mdec);
    started = true;
  }
  if (size < 4) return 0;
  const psx::present::PixelSize picture{uint32_t{data[0]} | uint32_t{data[1]} << 8,
                                        uint32_t{data[2]} | uint32_t{data[3]} << 8};
  std::vector<uint16_t> codes(size % 2 == 0 ? 4096 : 37);
  const int n = psx::movie::decodeBsFrame({data + 4, size - 4}, picture, codes);
  if (n < 0) return 0;
  codes.resize(static_cast<size_t>(n));
  const uint64_t pixels = uint64_t{picture.width} * picture.height;
  std::vector<uint8_t> out(pixels <= psx::movie::FrameDecoder::kMaxPixels ? pixels * 4 : 0);
  decoder.decode(mdec, codes, picture, (size & 4) != 0 ? psx::movie::FramePixels::rgba : psx::movie::FramePixels::rgb,
                 out.data());
  return 0;
}
