// The GPU device as the seam to the software GPU core, end to end: a guest program on the
// synthetic title writes GP0 words through the port and through a DMA linked list, and the VRAM
// the core holds afterwards is what gpu_script_ppm draws from the same words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/psx/game/game.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/host/title_session.h"
#include "support/test_support.h"
#include "synth_title.h"

namespace {

// The RGB bytes gpu_script_ppm writes for a VRAM halfword.
void appendRgb(std::string& out, std::uint16_t p) {
  out.push_back(static_cast<char>((p & 31) << 3));
  out.push_back(static_cast<char>(((p >> 5) & 31) << 3));
  out.push_back(static_cast<char>(((p >> 10) & 31) << 3));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GpuSeam, PortAndLinkedListWordsDrawWhatTheScriptDraws) {
  kestrun::test::TempDir dir;
  const std::string ppm = (dir.path() / "expected.ppm").string();
  const std::string command =
      std::string("'") + GPU_SCRIPT_PPM + "' '" + GPU_SEAM_SCRIPT + "' '" + ppm + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string expected = readFile(ppm);
  const std::string header = "P6\n1024 512\n255\n";
  ASSERT_EQ(expected.size(), header.size() + 1024 * 512 * 3);

  kestrun::synth::SynthTitle title{GPU_SEAM_EXE};
  ASSERT_TRUE(title.loaded());
  auto catalog = kestrun::synth::makeCatalog(title);
  psx::host::TitleAvailability availability;
  availability.identity = &catalog->titles().front();
  availability.executable = "scratch/bin/synthetic/KEST_000.02";
  availability.bytes = title.exe();
  kestrun::synth::HeadlessServices process;
  psx::host::TitleSession session(*catalog, availability, psx::host::TitleSession::Role::Window,
                                  false, process.services);
  ASSERT_TRUE(session.boot());
  psx::gpu::GpuDevice& gpu = *session.game()->core.gpuDevice;
  gpu.captureWords = true;
  for (int i = 0; i < 3; ++i) session.step();

  ASSERT_EQ(gpu.gp0Words.size(), 17u) << "ten words through the port, seven from the list";
  std::string actual = header;
  for (const std::uint16_t p : gpu.vram()) appendRgb(actual, p);
  // Compared whole; on a mismatch, name the first differing pixel.
  if (actual != expected) {
    std::size_t i = header.size();
    while (actual[i] == expected[i]) ++i;
    const std::size_t pixel = (i - header.size()) / 3;
    FAIL() << "VRAM differs first at x=" << pixel % 1024 << " y=" << pixel / 1024;
  }
  // The drawing is not empty: the fill at 0,0 and the list's fill at 128,256.
  EXPECT_NE(gpu.vram()[0], 0);
  EXPECT_NE(gpu.vram()[256 * 1024 + 128], 0);
}

}  // namespace
