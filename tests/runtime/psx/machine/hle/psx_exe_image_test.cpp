// The PS-X EXE header check: one valid image and a table of single changes, each accepted or
// refused with its own sentence.
#include "runtime/psx/machine/hle/psx_exe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/core/code_module.h"
#include "runtime/psx/game/game.h"

namespace {

using psx::cpu::readPsxExeImage;

// Builds an image that passes every check as it stands, so a test that changes one field gets a
// refusal caused by that change.
struct Image {
  uint32_t entry = 0x80010000, gp = 0x80018000, text = 0x80010000, size = 0x1000;
  uint32_t stack = 0x801FFF00, stackOffset = 0;
  // Kept apart from the header's size field, so a file can be shorter than the text it declares.
  size_t payload = 0x1000;
  bool badMagic = false;

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(0x800 + payload, 0);
    std::memcpy(b.data(), badMagic ? "PS-X EXF" : "PS-X EXE", 8);
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    put(0x10, entry);
    put(0x14, gp);
    put(0x18, text);
    put(0x1C, size);
    put(0x30, stack);
    put(0x34, stackOffset);
    // Since 29 is odd, any 256 bytes in a row are all different, so text copied a few bytes off
    // does not compare equal.
    for (size_t i = 0; i < payload; ++i) b[0x800 + i] = uint8_t(i * 29 + 3);
    return b;
  }
};

// The tests compare these sentences whole, so a change of wording in the loader has to be made
// here too.
const char* const kSize = "PS-X EXE size must contain the 0x800-byte header and fit main RAM";
const char* const kMagic = "invalid PS-X EXE magic";
const char* const kText = "PS-X EXE text must be aligned and fit contiguous main RAM";
const char* const kTruncated = "truncated PS-X EXE text payload";
const char* const kEntry = "PS-X EXE entry instruction must lie inside its loaded text";
const char* const kGp = "PS-X EXE global pointer is not null or mapped main RAM";
const char* const kStack = "PS-X EXE stack base plus offset must be aligned and inside main RAM";
const char* const kNoBase = "PS-X EXE stack offset has no stack base";

TEST(PsxExeImage, ParsesTheHeaderItChecks) {
  Image image;
  image.stackOffset = 0x80;
  auto parsed = readPsxExeImage(image.bytes());
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.header.entry, 0x80010000u);
  EXPECT_EQ(parsed.header.globalPointer, 0x80018000u);
  // The text is given as an offset into RAM, without the segment bits, and its end is exclusive:
  // 0x10000 + 0x1000 = 0x11000.
  EXPECT_EQ(parsed.header.textRamOffset, 0x10000u);
  EXPECT_EQ(parsed.header.textEnd, 0x11000u);
  EXPECT_EQ(parsed.header.stackTop, 0x801FFF80u);
  Image noStack;
  noStack.stack = 0;
  // A stack top of 0 means that the image names no stack, which is accepted.
  EXPECT_EQ(readPsxExeImage(noStack.bytes()).header.stackTop, 0u);
}

// Several rows break more than one rule, so the table also fixes the order of the checks. Text at
// 0x80210000 leaves the entry outside it, yet the text sentence is expected, so the text is
// checked before the entry.
TEST(PsxExeImage, EachCheckRefusesWithItsSentence) {
  // The limits are tested on both sides. A payload of 0x200000 bytes fills RAM exactly and passes
  // the size check; one byte more fails. The last valid entry is 0x80010000 + 0x1000 - 4 =
  // 0x80010FFC, while 0x80011000 is already past the text.
  struct Case {
    const char* what;
    // Applied to a fresh valid image for each row, so no change carries over into the next. The
    // stack rows show that the top may equal the end of RAM, 0x801FFF00 + 0x100 = 0x80200000, but
    // an offset of 0x104 goes past it. The wrapping row adds up to 2^32, which is 0 in 32 bits and
    // must not pass as having no stack.
    std::function<void(Image&)> change;
    const char* error;  // null: accepted
  } cases[] = {
      {"header only, no text", [](Image& i) { i.payload = 0; i.size = 0; }, kText},
      {"one byte over RAM", [](Image& i) { i.payload = 0x200001; }, kSize},
      {"whole RAM of payload", [](Image& i) { i.payload = 0x200000; }, nullptr},
      {"magic", [](Image& i) { i.badMagic = true; }, kMagic},
      {"uncached text segment", [](Image& i) { i.text = 0xA0010000; i.entry = 0xA0010000; }, nullptr},
      {"user segment text", [](Image& i) { i.text = 0x00010000; i.entry = 0x00010000; }, nullptr},
      {"text in a RAM mirror", [](Image& i) { i.text = 0x80210000; }, kText},
      {"text in KSEG2", [](Image& i) { i.text = 0xC0010000; }, kText},
      {"unaligned text", [](Image& i) { i.text = 0x80010002; }, kText},
      {"text size below a word", [](Image& i) { i.size = 3; }, kText},
      {"text ending at the end of RAM", [](Image& i) { i.text = 0x801FF000; i.entry = 0x801FF000; }, nullptr},
      {"text past the end of RAM", [](Image& i) { i.text = 0x801FF800; i.entry = 0x801FF800; }, kText},
      {"payload shorter than the text", [](Image& i) { i.payload = 0xFFC; }, kTruncated},
      {"entry at the last word", [](Image& i) { i.entry = 0x80010FFC; }, nullptr},
      {"entry at text end", [](Image& i) { i.entry = 0x80011000; }, kEntry},
      {"entry before the text", [](Image& i) { i.entry = 0x8000FFFC; }, kEntry},
      {"unaligned entry", [](Image& i) { i.entry = 0x80010002; }, kEntry},
      {"null global pointer", [](Image& i) { i.gp = 0; }, nullptr},
      {"unaligned global pointer in RAM", [](Image& i) { i.gp = 0x80012345; }, nullptr},
      {"global pointer in a device range", [](Image& i) { i.gp = 0x1F801000; }, kGp},
      {"stack top at the end of RAM", [](Image& i) { i.stack = 0x801FFF00; i.stackOffset = 0x100; }, nullptr},
      {"stack top a word past RAM", [](Image& i) { i.stack = 0x801FFF00; i.stackOffset = 0x104; }, kStack},
      {"stack base past RAM", [](Image& i) { i.stack = 0x80200004; }, kStack},
      {"stack top unaligned", [](Image& i) { i.stack = 0x801FFF02; }, kStack},
      {"stack sum wraps", [](Image& i) { i.stack = 0x80000000; i.stackOffset = 0x80000000; }, kStack},
      {"stack offset without base", [](Image& i) { i.stack = 0; i.stackOffset = 0x10; }, kNoBase},
  };
  for (const auto& c : cases) {
    Image image;
    c.change(image);
    auto parsed = readPsxExeImage(image.bytes());
    if (c.error) {
      EXPECT_FALSE(parsed.ok) << c.what;
      EXPECT_EQ(parsed.error, c.error) << c.what;
    } else {
      EXPECT_TRUE(parsed.ok) << c.what << ": " << parsed.error;
    }
  }
  // An empty span has no header to read, so the size check must come before the magic is looked
  // at.
  EXPECT_EQ(readPsxExeImage({}).error, kSize);
}

// Adds nothing to the base runtime; it only lets a Game be built without a real program.
class Bare final : public psx::game::GameRuntime {};

class PsxExeLoadTest : public ::testing::Test {
 protected:
  uint64_t moduleLoads() const {
    // The counters for invalidations form a run with one slot per write source, so the source's
    // number is added to the start of the run.
    return core.executor->counters()[psx::cpu::kInvalidationsBySource + size_t(psx::cpu::ExecutableWriteSource::module_load)];
  }

  // Must be declared before game, which is built from it: members are constructed in this order
  // and destroyed in reverse. For the same reason core, a reference into game, comes last.
  Bare runtime;
  std::unique_ptr<Game> game = std::make_unique<Game>(runtime);
  Core& core = game->core;
};

TEST_F(PsxExeLoadTest, CopiesTheTextRegistersItsImageAndSetsRegisters) {
  Image image;
  image.stackOffset = 0x80;
  auto bytes = image.bytes();
  auto load = psx::cpu::loadPsxExeImage(core, bytes, "boot");
  ASSERT_TRUE(load.loaded) << load.error;
  // The 0x800-byte header is skipped: only the text reaches RAM, at the offset that 0x80010000
  // maps to.
  EXPECT_EQ(0, std::memcmp(core.ram.data() + 0x10000, bytes.data() + 0x800, 0x1000));
  EXPECT_EQ(core.pc, 0x80010000u);
  EXPECT_EQ(core.gpr[28], 0x80018000u);
  // Registers 29 and 30, the stack and frame pointers, both start at base plus offset.
  EXPECT_EQ(core.gpr[29], 0x801FFF80u);
  EXPECT_EQ(core.gpr[30], 0x801FFF80u);
  // The whole text is reported as one module load, so code cached for that range is dropped once.
  EXPECT_EQ(moduleLoads(), 1u);
  EXPECT_EQ(core.executor->lastInvalidated.begin, 0x10000u);
  EXPECT_EQ(core.executor->lastInvalidated.end, 0x11000u);

  const auto& entries = core.imageCatalog().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "boot");
  EXPECT_EQ(entries[0].ranges[0].begin, 0x10000u);
  EXPECT_EQ(entries[0].ranges[0].end, 0x11000u);
  auto text = std::span<const uint8_t>(bytes).subspan(0x800, 0x1000);
  // The digest covers the text alone, so header fields do not affect it.
  EXPECT_EQ(entries[0].digestPrefix, psx::code_module::digest(text).prefix);
  EXPECT_EQ(load.image.id, entries[0].id);
  EXPECT_EQ(load.header.textEnd, 0x11000u);
}

TEST_F(PsxExeLoadTest, RefusalsLeaveTheMachineAlone) {
  // Recognisable values, so that a refusal that still set pc or the stack pointer would show
  // below.
  core.pc = 0xBFC00000;
  core.gpr[29] = 0x1234;
  Image bad;
  bad.badMagic = true;
  auto inRam = Image().bytes();
  // A valid image lying in guest RAM, far from its destination at 0x10000. It is refused because
  // the source is in RAM at all, not because the two ranges overlap.
  std::memcpy(core.ram.data() + 0x100000, inRam.data(), inRam.size());
  struct Case {
    std::span<const uint8_t> bytes;
    const char* name;
    const char* error;
  };
  // The cases hold only spans, so these vectors must stay alive until the loop has finished.
  auto badBytes = bad.bytes();
  auto good = Image().bytes();
  Case cases[] = {
      {badBytes, "boot", "invalid PS-X EXE magic"},
      {good, "", "PS-X EXE requires an image name"},
      {std::span<const uint8_t>(core.ram.data() + 0x100000, inRam.size()), "boot",
       "PS-X EXE input span aliases destination RAM or overflows its address range"},
  };
  for (const auto& c : cases) {
    auto load = psx::cpu::loadPsxExeImage(core, c.bytes, c.name);
    EXPECT_FALSE(load.loaded);
    EXPECT_EQ(load.error, c.error);
  }
  EXPECT_EQ(core.pc, 0xBFC00000u);
  EXPECT_EQ(core.gpr[29], 0x1234u);
  // The payload's first byte would be 3, so a 0 here shows that no text was copied.
  EXPECT_EQ(core.ram[0x10000], 0);
  EXPECT_TRUE(core.imageCatalog().entries.empty());
  EXPECT_EQ(moduleLoads(), 0u);
}

TEST_F(PsxExeLoadTest, TopLevelProgramsGetADefaultStackAndAnEndingReturn) {
  Image noStack;
  noStack.stack = 0;
  auto load = psx::cpu::loadTopLevelPsxExe(core, noStack.bytes(), "main");
  ASSERT_TRUE(load.loaded) << load.error;
  // With no stack in the header, the top-level loader supplies 0x801FFFF0 for both the stack and
  // frame pointers.
  EXPECT_EQ(core.gpr[29], 0x801FFFF0u);
  EXPECT_EQ(core.gpr[30], 0x801FFFF0u);
  // The return address is set as well, so a main program that returns goes to a known address and
  // not to whatever ra held.
  EXPECT_EQ(core.gpr[31], 0xDEAD0000u);

  auto own = psx::cpu::loadTopLevelPsxExe(core, Image().bytes(), "second");
  ASSERT_TRUE(own.loaded);
  EXPECT_EQ(core.gpr[29], 0x801FFF00u) << "the program's own stack is kept";
  EXPECT_EQ(core.gpr[31], 0xDEAD0000u);
  // The same text at the same address still gets a new id, so an id names one load and not one
  // file.
  EXPECT_NE(own.image.id, load.image.id) << "each load is a new activation";
}

}  // namespace
