// The GPU device as the seam to the software GPU core, end to end: a guest program on the
// synthetic title writes GP0 words through the port and through a DMA linked list, and the VRAM
// the core holds afterwards is what gpu_script_ppm draws from the same words.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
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

// The newest complete record holding the title-shaped table: one chain over all its entries, and
// per packet the entry the recording makes of it.
void expectTitleShapedRecord(Game& game) {
  const psx::present::FrameRecord* record = nullptr;
  for (const psx::present::FrameRecord* r : game.framePresenter.heldRecords()) {
    if (r->complete && !r->chainRuns.empty()) record = r;
  }
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->chainRuns.size(), 1u);
  EXPECT_EQ(record->chainRuns[0].firstEntry, 0u);
  EXPECT_EQ(record->chainRuns[0].endEntry, record->entries.size());
  using psx::present::DrawPrimitive;
  struct Expected {
    const char* what;
    std::size_t alternative;  // 0 draw, 1 fill, 2 copy, 3 upload
    std::uint8_t kind;
    std::int32_t vertices;
    bool gouraud;
    bool clut;
  };
  const Expected expected[] = {
      {"texture upload", 3, 0, 0, false, false},  {"CLUT upload", 3, 0, 0, false, false},
      {"flat triangle", 0, DrawPrimitive::kPolygon, 3, false, false},
      {"gouraud triangle", 0, DrawPrimitive::kPolygon, 3, true, false},
      {"flat quad", 0, DrawPrimitive::kPolygon, 4, false, false},
      {"gouraud quad", 0, DrawPrimitive::kPolygon, 4, true, false},
      {"sprite", 0, DrawPrimitive::kSprite, 1, false, true},
      {"poly-line segment 1", 0, DrawPrimitive::kLine, 2, false, false},
      {"poly-line segment 2", 0, DrawPrimitive::kLine, 2, false, false},
      {"fill", 1, 0, 0, false, false},
      {"copy", 2, 0, 0, false, false},
  };
  ASSERT_EQ(record->entries.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const psx::present::RecordEntry& entry = record->entries[i];
    ASSERT_EQ(entry.index(), e.alternative) << e.what;
    if (e.alternative != 0) continue;
    const DrawPrimitive& p = std::get<DrawPrimitive>(entry);
    EXPECT_EQ(p.kind, e.kind) << e.what;
    EXPECT_EQ(p.vertexCount, e.vertices) << e.what;
    EXPECT_EQ(p.gouraud, e.gouraud) << e.what;
    EXPECT_EQ(p.clutIndex != psx::present::kNoClut, e.clut) << e.what;
    EXPECT_NE(p.packetAddress, 0u) << e.what << ": the node it came from";
  }
  const DrawPrimitive& sprite = std::get<DrawPrimitive>(record->entries[6]);
  const std::uint16_t colours[] = {0x001F, 0x03E0, 0x7C00, 0x7FFF, 0x0200, 0x0210, 0x4000, 0x4210,
                                   0x03E0, 0x0010, 0x03FF, 0x7C1F, 0x0210, 0x7FE0, 0x2D6B, 0x56B5};
  const auto clut = record->clut(sprite);
  EXPECT_TRUE(std::equal(clut.begin(), clut.end(), std::begin(colours), std::end(colours)));
  const auto& fill = std::get<psx::present::VramFill>(record->entries[9]);
  EXPECT_EQ((std::array{fill.x, fill.y, fill.width, fill.height}), (std::array{208, 112, 32, 64}));
  const auto& copy = std::get<psx::present::VramCopy>(record->entries[10]);
  EXPECT_EQ((std::array{copy.sourceX, copy.sourceY, copy.destX, copy.destY, copy.width, copy.height}),
            (std::array{640, 0, 232, 64, 4, 16}));
}

// Runs a guest fixture on the synthetic title for three steps and compares the VRAM its GPU device
// holds with what gpu_script_ppm draws from the script's words written to the GP0 port.
// With everyFrame the fixture sends its words again each frame.
void expectVramOfScript(const char* exe, const char* script, std::size_t words, bool everyFrame,
                        std::uint16_t (*probe)(psx::gpu::GpuDevice&), void (*more)(Game&) = nullptr) {
  kestrun::test::TempDir dir;
  const std::string ppm = (dir.path() / "expected.ppm").string();
  const std::string command = std::string("'") + GPU_SCRIPT_PPM + "' '" + script + "' '" + ppm + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string expected = readFile(ppm);
  const std::string header = "P6\n1024 512\n255\n";
  ASSERT_EQ(expected.size(), header.size() + 1024 * 512 * 3);

  kestrun::synth::SynthTitle title{exe};
  ASSERT_TRUE(title.loaded());
  kestrun::synth::SynthSession synth(title);
  psx::host::TitleSession& session = synth.open();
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
  if (more != nullptr) more(*session.game());
}

TEST(GpuSeam, PortAndLinkedListWordsDrawWhatTheScriptDraws) {
  // Ten words through the port, seven from the list; the list's fill lands at 128,256.
  expectVramOfScript(GPU_SEAM_EXE, GPU_SEAM_SCRIPT, 17, false,
                     [](psx::gpu::GpuDevice& gpu) { return gpu.vram()[256 * 1024 + 128]; });
}

TEST(GpuSeam, AnOrderingTableWalkDrawsWhatItsWordsDrawThroughThePort) {
  // The title-shaped table, 89 words each frame; the copy lands at 232,64.
  expectVramOfScript(OT_FRAME_EXE, OT_FRAME_SCRIPT, 89, true,
                     [](psx::gpu::GpuDevice& gpu) { return gpu.vram()[(64 + 8) * 1024 + 232 + 1]; },
                     expectTitleShapedRecord);
}

}  // namespace
