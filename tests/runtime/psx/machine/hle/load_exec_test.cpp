// LoadExec from a fake disc reader: path rules, refusals and the hand-over to the new entry.

#include <map>

#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/hle/bios_fixture.h"

namespace kestrun::test {
namespace {

// Stores the value low byte first, so 0x80020000 becomes 00 00 02 80. The vector must already
// reach at + 4.
void le32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A PS-X EXE of one 2 KiB text page at 0x80020000 whose entry is its first word.
std::vector<std::uint8_t> smallExe() {
  // 0x1000 bytes are the 0x800-byte header and 0x800 bytes of text. The stack fields stay zero, so
  // the image names no stack of its own.
  std::vector<std::uint8_t> bytes(0x1000, 0);
  const char magic[] = "PS-X EXE";
  std::copy(magic, magic + 8, bytes.begin());
  le32(bytes, 0x10, 0x80020000);  // entry
  le32(bytes, 0x14, 0x80030000);  // gp
  le32(bytes, 0x18, 0x80020000);  // text address
  le32(bytes, 0x1C, 0x800);       // text size
  return bytes;
}

class LoadExecTest : public BiosTest {
 protected:
  LoadExecTest() {
    // The reader notes each path before looking it up, so a test can tell a file that is not on
    // the disc from a request refused before the disc was asked. The lambda holds this, so it must
    // not be called once the fixture is gone.
    hle().discReader = [this](const char* path, std::vector<std::uint8_t>& bytes) {
      asked.push_back(path);
      const auto found = files.find(path);
      if (found == files.end()) return false;
      bytes = found->second;
      return true;
    };
  }

  // Writes the name into guest scratch memory and passes its address; a later call overwrites it.
  std::uint32_t loadExec(std::string_view name, std::uint32_t stackBase = 0, std::uint32_t stackOffset = 0) {
    return call('A', 0x51, put(kScratch, name), stackBase, stackOffset);
  }

  // Keyed by the path as the reader receives it, after the device prefix is removed and slashes
  // are turned.
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::vector<std::string> asked;
};

TEST_F(LoadExecTest, LoadsTheNamedFileAndEndsTheRunAtItsEntry) {
  LogCapture log;
  files["\\GAME.EXE;1"] = smallExe();
  // The stack pointer is base plus offset: 0x801FFF00 + 0xF0 = 0x801FFFF0.
  EXPECT_EQ(loadExec("cdrom:\\GAME.EXE;1", 0x801FFF00, 0xF0), 0u);
  EXPECT_EQ(asked.back(), "\\GAME.EXE;1");
  EXPECT_EQ(core.gpr[psx::cpu::kSp], 0x801FFFF0u);
  EXPECT_EQ(core.gpr[psx::cpu::kFp], 0x801FFFF0u);
  // A successful load does not jump by itself. It leaves an exit request whose pc is the new
  // entry, and the run ends there.
  const auto& requested = core.executionControl().pending();
  ASSERT_TRUE(requested.has_value());
  EXPECT_EQ(requested->reason, psx::cpu::ExecutionExitReason::guest_return);
  EXPECT_EQ(requested->pc, 0x80020000u);
  EXPECT_TRUE(log.contains("LoadExec 'cdrom:\\GAME.EXE;1': loaded at 0x80020000, entry 0x80020000, gp 0x80030000, "
                           "sp 0x801FFFF0"));
}

TEST_F(LoadExecTest, PathRulesAndNameLength) {
  files["dir\\x.exe"] = smallExe();
  EXPECT_EQ(loadExec("dir/x.exe"), 0u);
  EXPECT_EQ(asked.back(), "dir\\x.exe");
  EXPECT_EQ(core.gpr[psx::cpu::kSp], 0x801FFFF0u);  // the loader's default stack

  // 255 characters is the longest name that still reaches the reader. Both this call and the next
  // answer -1, so only the list of asked paths tells them apart.
  EXPECT_EQ(loadExec(std::string(255, 'n')), 0xFFFFFFFFu);
  EXPECT_EQ(asked.back(), std::string(255, 'n'));  // accepted, but not on the disc
  const std::size_t before = asked.size();
  LogCapture log;
  EXPECT_EQ(loadExec(std::string(256, 'n')), 0xFFFFFFFFu);
  EXPECT_EQ(asked.size(), before);
  EXPECT_TRUE(log.contains("exceeds 255 bytes"));
}

TEST_F(LoadExecTest, RefusalsLeaveTheRunGoing) {
  LogCapture log;
  files["BAD.EXE"] = std::vector<std::uint8_t>(0x1000, 0);
  // The sum wraps: 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits. The file is bad as well, but the logged
  // reason is the stack.
  EXPECT_EQ(loadExec("BAD.EXE", 0xFFFFFFF0, 0x20), 0xFFFFFFFFu);
  EXPECT_TRUE(log.has("hle:error", "LoadExec refused: its stack (base 0xFFFFFFF0, offset 0x20) is not guest memory"));
  EXPECT_EQ(loadExec("MISSING.EXE"), 0xFFFFFFFFu);
  EXPECT_TRUE(log.has("hle:error", "LoadExec refused: 'MISSING.EXE' is not readable from the disc as MISSING.EXE"));
  EXPECT_EQ(loadExec("BAD.EXE"), 0xFFFFFFFFu);
  EXPECT_TRUE(log.has("hle:error", "LoadExec refused: 'BAD.EXE': invalid PS-X EXE magic"));
  EXPECT_EQ(call('A', 0x51, put(kScratch, "")), 0xFFFFFFFFu);
  EXPECT_TRUE(log.contains("is empty or unreadable"));
  hle().discReader = nullptr;
  EXPECT_EQ(loadExec("GAME.EXE"), 0xFFFFFFFFu);
  EXPECT_TRUE(log.has("hle:error", "LoadExec refused: no CD device is bound to this Core, so 'GAME.EXE' cannot be read"));
  // A refusal must not leave an exit request behind, or the calling program would stop instead of
  // seeing -1.
  EXPECT_FALSE(core.executionControl().pending().has_value());
}

}  // namespace
}  // namespace kestrun::test
