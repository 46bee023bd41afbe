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

// Runs a guest fixture on the synthetic title for three steps and compares the VRAM its GPU device
// holds with what gpu_script_ppm draws from the script's words written to the GP0 port.
// With everyFrame the fixture sends its words again each frame.
void expectVramOfScript(const char* exe, const char* script, std::size_t words, bool everyFrame,
                        std::uint16_t (*probe)(psx::gpu::GpuDevice&)) {
  kestrun::test::TempDir dir;
  const std::string ppm = (dir.path() / "expected.ppm").string();
  const std::string command = std::string("'") + GPU_SCRIPT_PPM + "' '" + script + "' '" + ppm + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string expected = readFile(ppm);
  const std::string header = "P6\n1024 512\n255\n";
  ASSERT_EQ(expected.size(), header.size() + 1024 * 512 * 3);

  kestrun::synth::SynthTitle title{exe};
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

  if (everyFrame) {
    ASSERT_GT(gpu.gp0Words.size(), 0u);
    ASSERT_EQ(gpu.gp0Words.size() % words, 0u);
  } else {
    ASSERT_EQ(gpu.gp0Words.size(), words);
  }
  std::string actual = header;
  for (const std::uint16_t p : gpu.vram()) appendRgb(actual, p);
  // Compared whole; on a mismatch, name the first differing pixel.
  if (actual != expected) {
    std::size_t i = header.size();
    while (actual[i] == expected[i]) ++i;
    const std::size_t pixel = (i - header.size()) / 3;
    FAIL() << "VRAM differs first at x=" << pixel % 1024 << " y=" << pixel / 1024;
  }
  EXPECT_NE(probe(gpu), 0) << "the drawing is not empty";
}

TEST(GpuSeam, PortAndLinkedListWordsDrawWhatTheScriptDraws) {
  // Ten words through the port, seven from the list; the list's fill lands at 128,256.
  expectVramOfScript(GPU_SEAM_EXE, GPU_SEAM_SCRIPT, 17, false,
                     [](psx::gpu::GpuDevice& gpu) { return gpu.vram()[256 * 1024 + 128]; });
}

TEST(GpuSeam, AnOrderingTableWalkDrawsWhatItsWordsDrawThroughThePort) {
  // The title-shaped table, 89 words each frame; the copy lands at 512,416.
  expectVramOfScript(OT_FRAME_EXE, OT_FRAME_SCRIPT, 89, true,
                     [](psx::gpu::GpuDevice& gpu) { return gpu.vram()[(416 + 40) * 1024 + 512 + 8]; });
}

}  // namespace
