#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/debug/gpu_debug.h"
#include "runtime/psx/machine/debug/text_capture.h"
#include "runtime/psx/machine/gpu-device/gpu_dma.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

class SceneLogTest : public MachineTest {
 protected:
  // Writes a node at `at`: its header (word count, next node) and the packet words.
  void node(std::uint32_t at, std::uint32_t next, std::initializer_list<std::uint32_t> words) {
    core.mem_w32(at, (static_cast<std::uint32_t>(words.size()) << 24) | next, psx::cpu::ExecutableWriteSource::mapped_store);
    std::uint32_t address = at + 4;
    for (std::uint32_t w : words) {
      core.mem_w32(address, w, psx::cpu::ExecutableWriteSource::mapped_store);
      address += 4;
    }
  }

  std::string scene(std::uint32_t head) {
    return *psx::debug::captureText([&](std::FILE* out) { psx::debug::writeScene(core, head, out); });
  }
};

TEST_F(SceneLogTest, ClassifiesTheDisplayListOfATable) {
  node(0x1000, 0x1100, {0x02112233, (10u << 16) | 20, (30u << 16) | 40});
  // A semi-transparent flat triangle, a line that ends the node, then a fill that is not reached.
  node(0x1100, 0x1200, {0x22AABBCC, 0, 0, 0, 0x40000000, 0, 0, 0x02000000, 0, 0});
  // A VRAM copy, an upload whose pixel word is read as a command, a textured rectangle of
  // variable size, and an environment word.
  node(0x1200, 0xFFFFFF,
       {0x80000000, (1u << 16) | 2, (3u << 16) | 4, (5u << 16) | 6, 0xA0000000, 0, 0, 0xE1000000, 0x64000000, 0, 0, 0,
        0xE3000000});
  const std::string text = scene(0x80001000);
  EXPECT_EQ(text,
            "[scene] f0 OT@0x80001000 — classified display list:\n"
            "  FILL rgb=(51,34,17) at(20,10) 40x30\n"
            "  POLY semi flat rgb=(204,187,170) [fade/overlay?]\n"
            "  COPY src(2,1)->dst(4,3) 6x5 [reflection/fade]\n"
            "[scene] f0 totals: poly=1 rect=1 line=1 fill=1 vramcopy=1 upload=1 env=2 host-packets=0\n");
}

// Host packets drawn before a node are classified ahead of it: those waiting for the table's next
// walk while there are any, else those its last walk drew.
TEST_F(SceneLogTest, HostPacketsJoinTheNodeTheyAreDrawnBefore) {
  node(0x1000, 0x1100, {0xE1000000});
  node(0x1100, 0xFFFFFF, {0x02112233, 0, 0});
  const std::uint32_t first[] = {0x02010203, 0, 0};
  core.hostPackets.insertBefore(core, 0x80001000, 0x80001100, first);
  const std::string expected =
      "[scene] f0 OT@0x80001000 — classified display list:\n"
      "  FILL rgb=(3,2,1) at(0,0) 0x0\n"
      "  FILL rgb=(51,34,17) at(0,0) 0x0\n"
      "[scene] f0 totals: poly=0 rect=0 line=0 fill=2 vramcopy=0 upload=0 env=1 host-packets=1\n";
  EXPECT_EQ(scene(0x80001000), expected);
  psx::gpu::dma2LinkedList(core, 0x1000);
  EXPECT_EQ(scene(0x80001000), expected) << "the packets the walk drew";
  const std::uint32_t second[] = {0x02040506, 0, 0};
  core.hostPackets.insertBefore(core, 0x80001000, 0x80001100, second);
  const std::string next = scene(0x80001000);
  EXPECT_NE(next.find("  FILL rgb=(6,5,4) at(0,0) 0x0\n"), std::string::npos) << next;
  EXPECT_EQ(next.find("rgb=(3,2,1)"), std::string::npos) << next;
  EXPECT_NE(next.find("fill=2 vramcopy=0 upload=0 env=1 host-packets=1"), std::string::npos) << next;
}

TEST_F(SceneLogTest, PacketSizesFollowTheCommandBits) {
  struct Case {
    std::uint32_t op;
    std::size_t words;  // words the command takes
  };
  // Each command is padded with line commands (which end a run) and followed by a fill: the fill is
  // counted only when the command took exactly its own words.
  const Case cases[] = {{0x20, 4}, {0x24, 7}, {0x28, 5}, {0x30, 6}, {0x34, 9}, {0x38, 8}, {0x3C, 12},
                        {0x60, 3}, {0x64, 4}, {0x68, 2}, {0x74, 3}, {0xC0, 3}, {0x03, 1}};
  for (const Case& c : cases) {
    std::vector<std::uint32_t> words(c.words, 0x40000000);
    words[0] = c.op << 24;
    words.push_back(0x02000000);
    words.push_back(0);
    words.push_back(0);
    psx::debug::SceneCounts counts;
    const auto text = psx::debug::captureText([&](std::FILE* out) { psx::debug::classifyWords(words, counts, out); });
    EXPECT_EQ(counts.fill, 1) << std::hex << c.op;
    EXPECT_NE(text->find("FILL"), std::string::npos) << std::hex << c.op;
  }
}

TEST_F(SceneLogTest, EmptyTablesAndTheUnsetHeadGiveZeroTotals) {
  node(0x2000, 0x2004, {});
  node(0x2004, 0xFFFFFF, {});
  EXPECT_NE(scene(0x2000).find("totals: poly=0 rect=0 line=0 fill=0 vramcopy=0 upload=0 env=0 host-packets=0"),
            std::string::npos);
  // Before any table arrived the recorded head is 0, and the walk starts there.
  const auto text = psx::debug::captureText([&](std::FILE* out) { psx::debug::dumpScene(core, out); });
  EXPECT_EQ(text->rfind("[scene] f0 OT@0x80000000", 0), 0u);
  EXPECT_NE(text->find("totals: poly=0"), std::string::npos);
}

TEST_F(SceneLogTest, TheDumpKnobLogsTheWalksOfItsPicture) {
  node(0x3000, 0xFFFFFF, {0x02000000, 0, 0});
  LogCapture log;
  psx::gpu::dma2LinkedList(core, 0x3000);
  EXPECT_FALSE(log.contains("[scene]"));
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_SCENEDUMP", "0"));
  psx::gpu::dma2LinkedList(core, 0x3000);
  psx::config::clear_runtime("KESTRUN_SCENEDUMP");
  EXPECT_TRUE(log.has("scene", "[scene] f0 OT@0x80003000 — classified display list:"));
  EXPECT_TRUE(log.has("scene", "  FILL rgb=(0,0,0) at(0,0) 0x0"));
  EXPECT_TRUE(log.has("scene", "[scene] f0 totals: poly=0 rect=0 line=0 fill=1 vramcopy=0 upload=0 env=0 host-packets=0"));
}

TEST(TextCapture, SplitsLinesWithoutAnEmptyLastOne) {
  const auto text = psx::debug::captureText([](std::FILE* out) { std::fputs("a\n\nb\nc", out); });
  ASSERT_TRUE(text);
  std::vector<std::string> lines;
  psx::debug::forEachLine(*text, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", "c"}));
  lines.clear();
  psx::debug::forEachLine("x\n", [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{"x"}));
  EXPECT_EQ(psx::debug::captureText([](std::FILE*) {}), std::string());
}

}  // namespace
}  // namespace kestrun::test
