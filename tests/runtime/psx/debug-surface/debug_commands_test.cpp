// The debug verb table on a Game of its own: words and typed getters, dispatch and the title's
// fallback, help, usage lines for malformed lines, memory round trips, guest calls, pad verbs and
// the run and settings verbs.
#include "runtime/psx/debug-surface/debug_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "debug_test_game.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/state/core_device_state.h"
#include "runtime/psx/state/state_file.h"
#include "support/cd_fixtures.h"
#include "support/test_support.h"

namespace kestrun::debugtest {
namespace {

using psx::debug::CommandArgs;

// Covers splitting and typed reading without a Game: a typed getter answers an empty optional when
// the word is missing or not wholly a number of its kind, which is what lets the verbs below tell
// a malformed argument from a zero.
TEST(CommandArgs, WordsRestsAndTypedGetters) {
  const std::string padded = "  r   80010000  \r\n";
  const CommandArgs r(padded);
  EXPECT_EQ(r.count(), 2u);
  EXPECT_EQ(r.word(0), "r");
  // `rest(n)` is the line from word n to the end with the outer blanks cut off, but the blanks
  // between later words stay as typed: `text a  b ` gives `a  b` with both inner spaces.
  EXPECT_EQ(r.rest(1), "80010000");
  EXPECT_EQ(CommandArgs("text a  b ").rest(1), "a  b");
  // Asking past the last word is allowed: the word comes back empty and the typed getters have no
  // value, so a verb can read an argument first and decide on usage afterwards.
  EXPECT_EQ(CommandArgs("a b").word(3), "");
  EXPECT_FALSE(CommandArgs("a b").hex(3));
  // Quotes do not group words, so `"a b"` splits at the blank and leaves the closing quote on word
  // 1. A path with a space therefore has to be taken through `rest`.
  EXPECT_EQ(CommandArgs("\"a b\"").word(1), "b\"");
  // A form feed is part of a word, unlike the space, tab, carriage return and line feed that the
  // next check reduces to no words at all.
  EXPECT_EQ(CommandArgs("a\fb c").word(0), "a\fb");
  EXPECT_EQ(CommandArgs(" \t\r\n").count(), 0u);

  // One word with the answer expected from each getter: `hex` takes an optional 0x or 0X, `number`
  // is unsigned decimal and `integer` signed decimal. `std::nullopt` means that the getter must
  // refuse the word.
  struct Case {
    const char* word;
    std::optional<std::uint32_t> hex, number;
    std::optional<std::int32_t> integer;
  };
  // The rows sit on the edges of 32 bits. `100000000` is fine as decimal but has nine hex digits,
  // one bit too many for `hex`; `2147483648` is 2^31, so it fits `number` and not `integer`;
  // `4294967296` is 2^32 and fits none. A leading zero does not mean octal: `007` is 7 for all
  // three.
  const Case cases[] = {
      {"1f800000", 0x1f800000u, std::nullopt, std::nullopt},
      {"0x1F800000", 0x1f800000u, std::nullopt, std::nullopt},
      {"0X1f", 0x1fu, std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, -1},
      {"1_000", std::nullopt, std::nullopt, std::nullopt},
      {"100000000", std::nullopt, 100000000u, 100000000},
      {"+5", std::nullopt, std::nullopt, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt, std::nullopt},
      {"007", 7u, 7u, 7},
      {"-2147483648", std::nullopt, std::nullopt, INT32_MIN},
      {"2147483648", std::nullopt, 2147483648u, std::nullopt},
      {"5.0", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string line = std::string("v ") + c.word;
    const CommandArgs args(line);
    EXPECT_EQ(args.hex(1), c.hex) << c.word;
    EXPECT_EQ(args.number(1), c.number) << c.word;
    EXPECT_EQ(args.integer(1), c.integer) << c.word;
  }
  EXPECT_EQ(CommandArgs("v 1.5").decimal(1), 1.5f);
  EXPECT_EQ(CommandArgs("v -3").decimal(1), -3.0f);
  EXPECT_EQ(CommandArgs("v 1e3").decimal(1), 1000.0f);
  // Trailing text, a word that is not a finite number and a value beyond the range of a float all
  // give no value, so none of them can reach a verb as an odd float.
  for (const char* bad : {"1.5x", "nan", "1e99"}) EXPECT_FALSE(CommandArgs(std::string("v ") + bad).decimal(1)) << bad;

  // A mask of 0 stands for an unknown word. Names are matched in lower case only, hence `Cross`
  // gives 0, and a hex word is taken as the mask itself, so `0x8001` means two buttons (0x8000 and
  // 0x0001) at once.
  const std::pair<const char*, std::uint32_t> buttons[] = {
      {"select", 0x0001}, {"l3", 0x0002},     {"r3", 0x0004},     {"start", 0x0008},    {"up", 0x0010},
      {"right", 0x0020},  {"down", 0x0040},   {"left", 0x0080},   {"l2", 0x0100},       {"r2", 0x0200},
      {"l1", 0x0400},     {"r1", 0x0800},     {"t", 0x1000},      {"triangle", 0x1000}, {"o", 0x2000},
      {"circle", 0x2000}, {"x", 0x4000},      {"cross", 0x4000},  {"sq", 0x8000},       {"square", 0x8000},
      {"4000", 0x4000},   {"0x8001", 0x8001}, {"jump", 0},        {"Cross", 0},         {"", 0},
  };
  for (const auto& [word, mask] : buttons) EXPECT_EQ(psx::debug::padButtonBit(word), mask) << word;
}

using DebugCommandsTest = DebugGame;

// `taken` tells whether the table or the title knew the verb, not whether the line was well
// formed: a bare `r` is taken and answers its usage, while `regsx` and `REGS` match nothing
// because names are compared whole and with their case.
TEST_F(DebugCommandsTest, WholeNamesOnlyAndTheTitleTakesTheRest) {
  EXPECT_FALSE(run("regsx").taken);
  EXPECT_FALSE(run("REGS").taken);
  const Outcome usage = run("r");
  EXPECT_TRUE(usage.taken);
  EXPECT_EQ(usage.lines, std::vector<std::string>{"usage: r <hex> [n]"});
  const Outcome title = run("lines");
  EXPECT_TRUE(title.taken);
  EXPECT_EQ(title.lines, (std::vector<std::string>{"a", "", "b"}));

  // Host verbs work without a booted machine. A name the table does not know counts as reaching
  // the machine, since it may be a title verb such as `lines`; `nothing` checks that default.
  for (const char* host : {"press", "cvar", "menu"}) EXPECT_FALSE(psx::debug::DebugCommands::reachesMachine(host));
  for (const char* machine : {"r", "state", "lines", "nothing"}) {
    EXPECT_TRUE(psx::debug::DebugCommands::reachesMachine(machine)) << machine;
  }
}

TEST_F(DebugCommandsTest, HelpListsExtraVerbsTheTableAndTheTitle) {
  const psx::debug::VerbUsage extra[] = {{"one", "first"}, {"two [n]", "second"}};
  std::vector<std::string> lines;
  psx::debug::DebugCommands::help(game->core, extra, [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(lines.size(), 2u + 46u + 3u);
  EXPECT_EQ(lines[0], "  one                                      first");
  EXPECT_EQ(lines[2].rfind("  r <hex> [n]     ", 0), 0u);
  // This usage text is wider than the column the others are padded to, so only one space separates
  // it from its description; short ones such as `one` are padded until the descriptions line up.
  const std::string gamepad =
      "  gamepad <button> [down|up|tap] [frames] | axis <name> <value> | make <abxy|shapes|abxy-swapped|generic> an SDL "
      "virtual gamepad, attached on first use, of a make SDL types by its USB ids";
  EXPECT_NE(std::find(lines.begin(), lines.end(), gamepad), lines.end());
  EXPECT_EQ(lines[48], "  lines [ms]                               three lines, one of them empty");
  EXPECT_EQ(lines[50].rfind("  slow [ms]", 0), 0u);
}

// Every malformed line answers one usage line and leaves the machine as it was.
TEST_F(DebugCommandsTest, MalformedLinesAnswerOneUsageLineAndChangeNothing) {
  const std::string touch = "usage: touch <finger> <down|move|up|tap> <x> <y> [frames]";
  // Each row is a line and the single reply it must give. The rows share one fresh Game, and the
  // `no ordering table walked yet` row depends on that: it is well formed and fails only because
  // no list has been walked.
  const std::pair<const char*, std::string> cases[] = {
      {"r zz", "usage: r <hex> [n]"},
      {"rw", "usage: rw <hex> [n]"},
      {"w8 80010000", "usage: w8 <hex-address> <hex-value>"},
      {"w16 x 1", "usage: w16 <hex-address> <hex-value>"},
      {"w32 80010000 1g", "usage: w32 <hex-address> <hex-value>"},
      {"call", "usage: call <hex> [a0..a3]"},
      {"watch 80010000", "usage: watch <lo-hex> <hi-hex>"},
      {"otwhere 80050000", "usage: otwhere <packet-hex> <ot-base-hex> [entries=2048]"},
      {"otwhere 80050000 80040000", "otwhere: no ordering table walked yet"},
      {"otattr watch 80001000 0", "usage: otattr watch <addr-hex> <len-hex>"},
      {"press p2", "usage: press <button> [p2]"},
      {"release", "usage: release <button> [p2]"},
      {"hold zz", "usage: hold <active-low-hex> [p2]"},
      {"tap p2", "usage: tap <button> [frames] [p2]"},
      {"key a sideways", "usage: key <name|scancode> [down|up|tap] [frames]"},
      {"key", "usage: key <name|scancode> [down|up|tap] [frames]"},
      {"mouse wheel", "usage: mouse wheel <dy> [dx]"},
      {"mouse move 10", "usage: mouse move <x> <y>"},
      {"mouse left sideways",
       "usage: mouse move <x> <y> | mouse <left|middle|right|x1|x2> [down|up|tap] [frames] | mouse wheel <dy> [dx]"},
      {"gamepad axis leftx", "usage: gamepad axis <name> <value>"},
      {"gamepad", "usage: gamepad <button> [down|up|tap] [frames] | gamepad axis <name> <value> | gamepad make "
                  "<abxy|shapes|abxy-swapped|generic>"},
      {"touch 0 slide 5 5", touch},
      {"touch x down 5 5", touch},
      {"touch 0 down 5", touch},
      {"cvar", "cvar <KESTRUN_NAME> <value> sets it for this run; `cvar <name>` clears it"},
      {"wav", "usage: wav <path>"},
      {"xadump 1 1000", "usage: xadump <channel> <lba> <path> [seconds] (at most 600 seconds)"},
      {"xadump x 1000 clip.wav", "usage: xadump <channel> <lba> <path> [seconds] (at most 600 seconds)"},
      {"xadump 1 1000 clip.wav 601", "usage: xadump <channel> <lba> <path> [seconds] (at most 600 seconds)"},
      {"session", "usage: session return"},
      {"session go", "usage: session return"},
      {"state", "usage: state save <path> | state load <path>"},
      {"state keep s.state", "usage: state save <path> | state load <path>"},
      {"state load", "usage: state save <path> | state load <path>"},
      {"state load /nonexistent/s.state", "state load REFUSED: cannot open '/nonexistent/s.state' for reading: no such file"},
      // Numbers are read whole: a sign, an overflow or trailing text is the usage line, never a
      // default put in its place.
      {"r 80010000 -1", "usage: r <hex> [n]"},
      {"r 80010000 4294967296", "usage: r <hex> [n]"},
      {"rw 80010000 8x", "usage: rw <hex> [n]"},
      {"call 80020000 5 zz 3", "usage: call <hex> [a0..a3]"},
      {"tap x -1", "usage: tap <button> [frames] [p2]"},
      {"padrec save a.pad -3", "usage: padrec [save <path> [frames]]"},
      {"key a tap -6", "usage: key <name|scancode> [down|up|tap] [frames]"},
      {"mouse wheel 1 x", "usage: mouse wheel <dy> [dx]"},
      {"touch 0 tap 5 5 -1", touch},
      {"owners -1", "usage: owners [n|write]"},
      {"vram a.png 0 0 -5", "usage: vram <path> [x y w h] (VRAM is 1024x512)"},
      {"vkpix 1 2 3x", "usage: vkpix <x> <y> [n]"},
      {"otwhere 80050000 80040000 1e3", "usage: otwhere <packet-hex> <ot-base-hex> [entries=2048]"},
      {"xadump 1 1000 clip.wav 3s", "usage: xadump <channel> <lba> <path> [seconds] (at most 600 seconds)"},
      // Writes follow the reads' rule: an address the guest cannot store to is refused, not reported.
      {"w32 ffffffff 1", "[w32] refused: FFFFFFFF+4 is not guest RAM, scratchpad or a device register"},
      {"w16 801fffff 1", "[w16] refused: 801FFFFF+2 is not guest RAM, scratchpad or a device register"},
      {"w8 1f800400 1", "[w8] refused: 1F800400+1 is not guest RAM, scratchpad or a device register"},
  };
  // A full copy of guest RAM taken before the first line, so that one comparison after the loop
  // catches a stray store by any row, wherever it landed.
  const auto ram = game->core.ram;
  const std::uint16_t word = game->pad.word;
  for (const auto& [line, usage] : cases) {
    const Outcome out = run(line);
    EXPECT_TRUE(out.taken) << line;
    EXPECT_EQ(out.lines, std::vector<std::string>{usage}) << line;
  }
  EXPECT_TRUE(game->core.ram == ram);
  // A press shows up in `pad.word` only once a frame is serviced. Without this call a malformed
  // `tap` or `hold` that had queued a press would go unnoticed.
  game->pad.serviceFrame();
  EXPECT_EQ(game->pad.word, word);
  EXPECT_FALSE(game->returnRequested);
}

// The writes build on one another at 80010000, so the order of these checks matters: each read
// expects the bytes left by the stores before it.
TEST_F(DebugCommandsTest, MemoryVerbsRoundTripAgainstRam) {
  Core& core = game->core;
  EXPECT_EQ(one("w32 80010000 DEADBEEF"), "[80010000] <- DEADBEEF");
  // Guest memory is little endian and 80010000 is offset 0x10000 of RAM, so DEADBEEF is stored as
  // EF BE AD DE, low byte first.
  EXPECT_EQ(core.ram[0x10000], 0xEF);
  EXPECT_EQ(core.ram[0x10003], 0xDE);
  EXPECT_EQ(one("rw 80010000 1"), "80010000: DEADBEEF");
  EXPECT_EQ(one("r 80010000 4"), "80010000: EF BE AD DE");
  // A value wider than the store is cut to its low bits, and the reply shows what was stored:
  // 0x12345 becomes 2345. The next read, through the physical address of the same RAM, shows 45 23
  // with the upper half AD DE untouched.
  EXPECT_EQ(one("w16 80010000 12345"), "[80010000] <- 2345");
  EXPECT_EQ(one("r 00010000 4"), "00010000: 45 23 AD DE");
  EXPECT_EQ(one("w8 1f800010 1ff"), "[1F800010] <- FF");
  EXPECT_EQ(core.scratchpad[0x10], 0xFF);
  EXPECT_EQ(one("r 1f800010 1"), "1F800010: FF");

  // A row is the address and its colon, nine characters, plus three for each byte. With no count
  // it is 16 bytes, a count of 300 is cut to 256, and an explicit 0 is honoured as an empty row
  // instead of falling back to the default.
  EXPECT_EQ(one("r 80010000").size(), 9u + 16u * 3u);
  EXPECT_EQ(one("r 80010000 300").size(), 9u + 256u * 3u);
  EXPECT_EQ(one("r 80010000 0"), "80010000:");
  // A range has to fit as a whole: 16 bytes from 1F8003F8 would end at 1F800408, past the
  // scratchpad's last byte 1F8003FF, and nothing is read in part.
  EXPECT_EQ(one("r 1f8003f8 16"), "[r] refused: 1F8003F8+16 is not guest RAM or scratchpad");
  // Reads refuse device registers although `w32` stores to them, as the `disp` test does.
  EXPECT_EQ(one("rw 1f801000 1"), "[rw] refused: 1F801000+1 word(s) is not guest RAM or scratchpad");
  const Outcome words = run("rw 80000000 100");
  ASSERT_EQ(words.lines.size(), 2u);
  EXPECT_EQ(words.lines[0].size(), 9u + 64u * 9u);
  // An answer cut at 64 words says so. 64 words are 0x100 bytes, so the first word left out is at
  // 80000100, and the last one asked for, word 99, is at 80000000 + 99 * 4 = 8000018C.
  EXPECT_EQ(words.lines[1], "[rw] SHORT ANSWER: served 64 of 100 word(s); 0x80000100..0x8000018C were NOT read");

  // Every register gets a value that names it, so a swapped or shifted column would show: r28 is
  // 28 * 0x01010101 = 1C1C1C1C. Register 0 stays zero, as the CPU requires.
  for (unsigned r = 0; r < 32; ++r) core.gpr[r] = r * 0x01010101u;
  core.hi = 0x12345678;
  core.lo = 0x9ABCDEF0;
  const Outcome regs = run("regs");
  ASSERT_EQ(regs.lines.size(), 9u);
  EXPECT_EQ(regs.lines[0], " r0 =00000000 r1 =01010101 r2 =02020202 r3 =03030303");
  EXPECT_EQ(regs.lines[7], " r28=1C1C1C1C r29=1D1D1D1D r30=1E1E1E1E r31=1F1F1F1F");
  EXPECT_EQ(regs.lines[8], " hi=12345678 lo=9ABCDEF0");

  EXPECT_EQ(one("dumpram dumps/ram.bin"), "dumpram -> scratch/dumps/ram.bin (+ .spad)");
  const std::vector<std::uint8_t> ram = kestrun::test::readFile("scratch/dumps/ram.bin");
  ASSERT_EQ(ram.size(), core.ram.size());
  EXPECT_EQ(std::memcmp(ram.data(), core.ram.data(), ram.size()), 0);
  // The scratchpad is not part of RAM, so it goes to a second file beside the first. That sibling
  // has its own link check in the scratch folder test.
  EXPECT_EQ(kestrun::test::readFile("scratch/dumps/ram.bin.spad").size(), core.scratchpad.size());
  EXPECT_EQ(one("dumpram"), "dumpram -> scratch/bin/dbg_ram.bin (+ .spad)");
  // `ram.bin` was written above as a file, so it cannot serve as a folder, and the reply has to
  // carry the failure instead of reporting a dump.
  EXPECT_EQ(one("dumpram dumps/ram.bin/x").rfind("dumpram failed: cannot write scratch/dumps/ram.bin/x: ", 0), 0u);
}

TEST_F(DebugCommandsTest, TheStoreWatchCountsItsRangeAndUnwatchKeepsTheCount) {
  // The range is half open, which is why the store at 80010008 below does not count. The two that
  // do are the word at 80010004 and the byte at 00010007, matched although it is given as a
  // physical address.
  EXPECT_EQ(one("watch 80010000 80010008"), "watch [80010000,80010008)");
  one("w32 80010004 1");
  one("w8 00010007 2");  // the same words, physical
  one("w32 80010008 3");  // past the end
  EXPECT_EQ(one("hits"), "watch hits=2");
  EXPECT_EQ(one("unwatch"), "unwatch");
  // This store is inside the old range but comes after `unwatch`, so the count stays at 2. Setting
  // a watch again, even on the same range, is what starts it from zero.
  one("w32 80010000 4");
  EXPECT_EQ(one("hits"), "watch hits=2");
  one("watch 80010000 80010008");
  EXPECT_EQ(one("hits"), "watch hits=0");
}

TEST_F(DebugCommandsTest, CallRunsAGuestFunctionAndPutsTheArgumentRegistersBack) {
  Core& core = game->core;
  // addu v0, a0, a1; jr ra; addiu v1, zero, 7
  EXPECT_EQ(one("w32 80020000 00851021"), "[80020000] <- 00851021");
  one("w32 80020004 03E00008");
  // The instruction after `jr ra` sits in its delay slot and runs before the return takes effect,
  // so v1 is 7 when the call comes back.
  one("w32 80020008 24030007");
  // `call` accepts only addresses inside an active image, so code poked in with `w32` must be
  // registered first. The range is physical and half open: three instructions are 12 bytes,
  // 0x20000 up to 0x2000C.
  core.imageCatalog().activate("debug-call", {0x20000, 0x2000C}, 0x5EED);
  // Marks in a0 and a3, the first and last argument registers. The call overwrites both, one with
  // the 5 and the other with the zero of an omitted argument, so finding the marks afterwards
  // proves that they were put back.
  core.gpr[4] = 0xAAAA0004;
  core.gpr[7] = 0xAAAA0007;
  EXPECT_EQ(one("call 80020000 5"),
            "call 80020000(a0=00000005,a1=00000000,a2=00000000,a3=00000000) -> v0=00000005 v1=00000007");
  EXPECT_EQ(core.gpr[4], 0xAAAA0004u);
  EXPECT_EQ(core.gpr[7], 0xAAAA0007u);
  // Both arguments reach the routine: 5 + 6 is 0x0000000B in v0.
  EXPECT_EQ(one("call 80020000 5 6"),
            "call 80020000(a0=00000005,a1=00000006,a2=00000000,a3=00000000) -> v0=0000000B v1=00000007");
}

// `call` runs only loaded code, and a call that does not come back (a fault, a routine that never
// returns) is reported and undone as far as the registers go; nothing is left for the run to stop on.
TEST_F(DebugCommandsTest, CallRefusesUnloadedAddressesAndSurvivesRoutinesThatDoNotReturn) {
  Core& core = game->core;
  // b . (forever); nop
  one("w32 80020000 1000FFFF");
  one("w32 80020004 00000000");
  // The image covers just the two words stored above, up to 80020008 exclusive. That makes
  // 80020008 in the list below the first address past loaded code.
  core.imageCatalog().activate("debug-call", {0x20000, 0x20008}, 0x5EED);
  core.gpr[2] = 0x107;
  core.gpr[4] = 0xAAAA0004;
  core.gpr[31] = 0x80030000;
  core.pc = 0x80040000;
  // A copy of the whole register file, compared after each failed call, because the routines may
  // change registers other than the arguments; the faulting one loads t0.
  const auto registers = core.gpr;
  // Null, RAM with no image over it, the top of the address space, a device register and the end
  // of the image: all are refused before anything runs, so no reply may show a `v0=`.
  for (const char* address : {"0", "80000000", "FFFFFFFF", "1F801000", "80020008"}) {
    const std::string reply = one(std::string("call ") + address);
    EXPECT_NE(reply.find(" refused: no loaded code image holds that address"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("v0="), std::string::npos) << reply;
  }
  // A routine that faults: it jumps where no code is (lui t0, 0x1F80; jr t0; nop).
  one("w32 80020010 3C081F80");
  one("w32 80020014 01000008");
  one("w32 80020018 00000000");
  // A second image, separate from the first, so this routine passes the check for loaded code and
  // the fault comes from its own jump to 1F800000, in the scratchpad.
  core.imageCatalog().activate("debug-fault", {0x20010, 0x2001C}, 0xFA17);
  const std::string faulted = one("call 80020010");
  EXPECT_EQ(faulted.rfind("call 80020010 exited fault at 1F800000 after ", 0), 0u) << faulted;
  EXPECT_TRUE(core.gpr == registers);
  // A fault inside a call asks for execution to stop. That request has to be cleared with the
  // call, or the game itself would stop on it when the run goes on.
  EXPECT_FALSE(core.executionControl().requested);
  const std::string spun = one("call 80020000 1 2");
  // The loop is a branch to itself with its delay slot, so the budget may run out at 80020000 or
  // at 80020004. The check ends before the last digit to allow either.
  EXPECT_EQ(spun.rfind("call 80020000 exited budget-exhausted at 8002000", 0), 0u) << spun;
  EXPECT_TRUE(core.gpr == registers);
  EXPECT_EQ(core.pc, 0x80040000u);
  EXPECT_FALSE(core.executionControl().requested) << "the run goes on";
}

TEST_F(DebugCommandsTest, PadVerbsPressTheGuestsWordForTheirFrames) {
  Pad& pad = game->pad;
  // Services the pad for the given number of frames and collects the word the guest would read in
  // each. Every call also adds to the pad recording, which the `padrec` checks below count.
  const auto words = [&](int frames) {
    std::vector<std::uint16_t> seen;
    for (int i = 0; i < frames; ++i) {
      pad.serviceFrame();
      seen.push_back(pad.word);
    }
    return seen;
  };
  one("tap x 3");
  // The word is active low: a pressed button clears its bit. Cross is 0x4000, so FFFF becomes BFFF
  // for the three frames asked for and then goes back by itself.
  EXPECT_EQ(words(5), (std::vector<std::uint16_t>{0xBFFF, 0xBFFF, 0xBFFF, 0xFFFF, 0xFFFF}));
  one("tap start");
  // With no count a tap lasts four frames; Start is bit 3, hence FFF7.
  EXPECT_EQ(words(6), (std::vector<std::uint16_t>{0xFFF7, 0xFFF7, 0xFFF7, 0xFFF7, 0xFFFF, 0xFFFF}));
  one("press up");
  // `press` has no end of its own and holds until `release`, unlike `tap`.
  EXPECT_EQ(words(3), (std::vector<std::uint16_t>{0xFFEF, 0xFFEF, 0xFFEF}));
  one("release up");
  EXPECT_EQ(words(1), std::vector<std::uint16_t>{0xFFFF});
  // Cross and Start held (bits 14 and 3 clear), everything else let go.
  EXPECT_NE(one("hold bff7").find(" down; "), std::string::npos);
  EXPECT_EQ(words(2), (std::vector<std::uint16_t>{0xBFF7, 0xBFF7}));
  // FFFF is the active-low word with nothing pressed, so holding it lets everything go and the
  // reply names no button.
  EXPECT_EQ(one("hold ffff").find(" down"), std::string::npos);
  EXPECT_EQ(words(1), std::vector<std::uint16_t>{0xFFFF});
  EXPECT_EQ(one("press x p2"), "pad: this title reads 1 controller port(s); port 2 was not pressed");
  // The sum of the frames serviced above: 5 + 6 + 3 + 1 + 2 + 1 = 18. Another `words` call before
  // this point changes it here and in the replies that follow.
  EXPECT_EQ(one("padrec"), "padrec: 18 frames captured; 'padrec save <path> [nframes]' cuts a replay");
  // A count of 0 saves everything captured, the same as leaving it out; 5 cuts the file to five
  // frames while the recording itself stays at 18, as the last save shows.
  EXPECT_EQ(one("padrec save whole.pad 0"), "padrec save -> scratch/whole.pad (18 of 18 frames)");
  EXPECT_EQ(one("padrec save whole.pad 5"), "padrec save -> scratch/whole.pad (5 of 18 frames)");
  EXPECT_FALSE(kestrun::test::readFile("scratch/whole.pad").empty());
  EXPECT_EQ(one("padrec save whole.pad/none.pad"),
            "padrec save -> scratch/whole.pad/none.pad (18 of 18 frames) FAILED: cannot create the "
            "directory for 'scratch/whole.pad/none.pad'");
}

// A knob the running program can change is changed at once by `cvar`, clamped as at start, and
// `cvars` lists what is in force however it was set; one it cannot is refused naming the verb.
TEST_F(DebugCommandsTest, CvarAppliesLiveSettingsAndCvarsListsWhatIsInForce) {
  // Finds the row of one knob in the `cvars` output, or an empty string if it is not listed.
  // Including the ` = ` in the match keeps a short name from matching a longer one that begins
  // with it.
  const auto listed = [this](std::string_view knob) {
    for (const std::string& line : run("cvars").lines)
      if (line.starts_with(std::string(knob) + " = ")) return line;
    return std::string();
  };
  // `reply` is what the line answers, `ires` the value the game then uses and `listed` the row of
  // `cvars`, so each row checks that the reply, the running game and the listing agree.
  struct Case {
    const char* line;
    std::vector<std::string> reply;
    std::int32_t ires;
    const char* listed;
  };
  // The rows run in order on one game. Values outside 0..8 are accepted and then clamped, 12 to 8
  // and -1 to 0, with a note. Clearing brings the default 1 back, and the rejected `two` must
  // leave that default alone, not the 0 of the row before it.
  const Case cases[] = {
      {"cvar KESTRUN_IRES 3", {"cvar KESTRUN_IRES = 3 -> ok"}, 3, "ires = 3 [runtime]"},
      {"cvar KESTRUN_IRES 12",
       {"cvar KESTRUN_IRES = 12 -> ok", "NOTE: 12 lies outside the range of ires; 8 is in force"}, 8,
       "ires = 8 [runtime]"},
      {"cvar ires -1", {"cvar ires = -1 -> ok", "NOTE: -1 lies outside the range of ires; 0 is in force"}, 0,
       "ires = 0 [runtime]"},
      {"setires 8", {"mods.ires = 8"}, 8, "ires = 8 [runtime]"},
      {"setires 0", {"mods.ires = 0"}, 0, "ires = 0 [runtime]"},
      {"cvar KESTRUN_IRES", {"cvar KESTRUN_IRES cleared -> ok"}, 1, "ires = 1 [default]"},
      {"cvar KESTRUN_IRES two", {"cvar KESTRUN_IRES = two -> REJECTED"}, 1, "ires = 1 [default]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.line).lines, c.reply) << c.line;
    EXPECT_EQ(game->mods.ires, c.ires) << c.line;
    EXPECT_EQ(listed("ires"), c.listed) << c.line;
  }

  EXPECT_EQ(run("cvar KESTRUN_RENDER_PATH device").lines,
            (std::vector<std::string>{"cvar KESTRUN_RENDER_PATH = device -> ok", "render path = device"}));
  EXPECT_EQ(game->core.renderPath, psx::present::RenderPath::device);
  // A value that is not a path is refused with the valid ones, and the path in force stays
  // `device` until the next line changes it.
  EXPECT_EQ(one("cvar KESTRUN_RENDER_PATH gpu"), "cvar KESTRUN_RENDER_PATH = gpu -> REJECTED: valid: record | device");
  EXPECT_EQ(one("renderpath record"), "render path = record");
  EXPECT_EQ(listed("KESTRUN_RENDER_PATH"), "KESTRUN_RENDER_PATH = record [runtime]");
  // The setting is kept by `psx::config`, not by this Game, so it is taken back here to keep it
  // out of whatever runs afterwards.
  psx::config::clear_runtime("KESTRUN_RENDER_PATH");
  EXPECT_EQ(one("cvar KESTRUN_DEBUG gpu"),
            "cvar KESTRUN_DEBUG -> REJECTED: the log reads it at start; `debug <channels>` switches the channels");
}

TEST_F(DebugCommandsTest, RunAndSettingsVerbs) {
  // The rest of the line is the channel list, so a blank after the comma does not lose `scene`. A
  // bare `debug` is not a query: it switches the channels off.
  EXPECT_EQ(one("debug gpu, scene"), "debug channels = gpu, scene");
  EXPECT_TRUE(brisel::channel_on("scene"));
  EXPECT_EQ(one("debug"), "debug channels = (none)");
  EXPECT_FALSE(brisel::channel_on("scene"));

  EXPECT_EQ(one("cvar KESTRUN_NATIVE_FRAMES 12"), "cvar KESTRUN_NATIVE_FRAMES = 12 -> ok");
  EXPECT_EQ(psx::config::native_frames(), 12);
  EXPECT_EQ(one("cvar KESTRUN_NATIVE_FRAMES"), "cvar KESTRUN_NATIVE_FRAMES cleared -> ok");
  EXPECT_EQ(one("cvar KESTRUN_NO_SUCH_KNOB 1"), "cvar KESTRUN_NO_SUCH_KNOB = 1 -> REJECTED");
  EXPECT_FALSE(run("cvars").lines.empty());

  // The path name is matched without regard to case, but the reply and the state use the
  // lower-case name.
  EXPECT_EQ(one("renderpath DEVICE"), "render path = device");
  // A bad path gets two lines, the refusal and then the path still in force, which is the one set
  // just before.
  EXPECT_EQ(run("renderpath gpu").lines,
            (std::vector<std::string>{"renderpath: 'gpu' is not a path; valid: record | device", "render path = device"}));
  EXPECT_EQ(one("renderpath"), "render path = device");

  EXPECT_EQ(one("session return"), "session return REFUSED: this product has no title selector");
  EXPECT_FALSE(game->returnRequested);
  // Only a game started under a title selector has somewhere to return to. Until this flag is set
  // the verb refuses and leaves `returnRequested` alone.
  game->underSelector = true;
  EXPECT_EQ(one("session return"), "session return requested");
  EXPECT_TRUE(game->returnRequested);

  const Outcome scene = run("scene");
  ASSERT_FALSE(scene.lines.empty());
  EXPECT_EQ(scene.lines[0].rfind("[scene] f0 OT@0x80000000", 0), 0u) << scene.lines[0];
  EXPECT_EQ(scene.lines.back().rfind("[scene] f0 totals: ", 0), 0u) << scene.lines.back();

  EXPECT_EQ(one("xadump 1 1000 clip.wav"), "xadump: no disc is open");

  // The SPU's state section as written by `spu` is one the section loader takes back.
  const std::string spuReply = one("spu spu.bin");
  const std::vector<std::uint8_t> section = kestrun::test::readFile("scratch/spu.bin");
  ASSERT_FALSE(section.empty()) << spuReply;
  // The byte count comes from the file just read, so the reply cannot claim more or less than was
  // written. The other counts are zero because no sound has been produced here.
  EXPECT_EQ(spuReply, fmt::format("spu -> scratch/spu.bin bytes={} samples=0 nonzero=0 peak=0", section.size()));
  psx::state::CoreDeviceState reload;
  std::string error;
  EXPECT_TRUE(reload.load(game->core, psx::state::CoreDevice::spu, section, error)) << error;
  EXPECT_EQ(one("spu"), "usage: spu <path>");
  // `spu.bin` already exists as a file, so a path below it cannot be made.
  EXPECT_EQ(one("spu spu.bin/x").rfind("spu REFUSED: ", 0), 0u);
  // The latch of a refused submission, without the marker a failed device leaves.
  const std::filesystem::path user = workDir.path() / "user";
  // The user folder is pointed into the test's own directory first, so that the check for a
  // `gpu_fault` marker looks where one would be written and nothing touches the real folder.
  ASSERT_TRUE(brisel::platform::set_user_data_directory(user));
  EXPECT_EQ(one("gpufault"), "the presentation device is latched off; the session ends at its next step");
  brisel::platform::set_user_data_directory({});
  EXPECT_TRUE(game->device.fault.latched);
  EXPECT_EQ(game->device.fault.detail, "GPU fault asked for at the gpufault debug command: nothing failed");
  // The command only latches the fault so that the session ends; a marker on disk would tell a
  // later run that the device had really failed.
  EXPECT_FALSE(std::filesystem::exists(user / "gpu_fault"));
}

// The clip `xadump` writes is a whole WAV of the channel's sound, written at once: on a folder
// nothing can be written in, the reply says it failed and why, and nothing is left there.
TEST_F(DebugCommandsTest, XadumpWritesTheWholeClipOrSaysWhyNot) {
  kestrun::test::DiscBuilder disc;
  kestrun::test::XaEncodeOptions xa;
  xa.channel = 1;
  const std::vector<kestrun::test::RawSector> sectors =
      kestrun::test::encodeXaSectors(kestrun::test::sinePcm(440, 37800, 8000, 8000, true), xa);
  // The sound starts at sector 20, which is the LBA given to `xadump` below; its channel, 1, has
  // to match as well.
  for (std::size_t i = 0; i < sectors.size(); ++i) disc.place(static_cast<std::uint32_t>(20 + i), sectors[i]);
  disc.reserve(200);
  std::string error;
  ASSERT_TRUE(disc.writeChd(workDir.path() / "xa.chd", &error)) << error;
  ASSERT_TRUE(game->disc.openImage((workDir.path() / "xa.chd").string()));

  const std::string reply = one("xadump 1 20 clip.wav 1");
  std::smatch frames;
  // The number of frames depends on resampling to 44100 Hz, so it is taken from the reply and then
  // used to check the file, tying what the verb says to what it wrote.
  ASSERT_TRUE(std::regex_match(reply, frames, std::regex(R"(xadump -> scratch/clip\.wav \((\d+) frames @ 44100 Hz\))")))
      << reply;
  const std::uint32_t count = static_cast<std::uint32_t>(std::stoul(frames[1]));
  EXPECT_GT(count, 0u);
  const std::vector<std::uint8_t> wav = kestrun::test::readFile("scratch/clip.wav");
  // A 44-byte WAV header followed by four bytes a frame, two 16-bit samples. The size at offset 4
  // leaves out the first eight bytes, giving 36 plus the data, and the one at offset 40 is the
  // data alone.
  ASSERT_EQ(wav.size(), 44u + count * 4);
  EXPECT_EQ(kestrun::test::getWord(wav, 4), 36 + count * 4);
  EXPECT_EQ(kestrun::test::getWord(wav, 40), count * 4);

  std::filesystem::create_directory("scratch/locked");
  const kestrun::test::ReadOnlyFolder locked("scratch/locked");
  // If the folder could not be made read-only, the write would succeed and the checks below would
  // say nothing about failure, so the test stops here.
  ASSERT_TRUE(locked.made());
  EXPECT_EQ(one("xadump 1 20 locked/clip.wav 1").rfind("xadump failed: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_empty("scratch/locked"));
}

// Every verb that writes a file, on a scratch folder nothing can be written in: the reply says it
// failed and why, and no file (nor a temporary) is left, in the folder or below it.
TEST_F(DebugCommandsTest, WritingVerbsOnAReadOnlyScratchFolderSayTheyFailedAndLeaveNothing) {
  std::filesystem::create_directories("scratch/screenshots");
  // Both folders need locking: making `scratch` read-only does not stop a file from being created
  // in a subfolder that is still writable, and a plain `shot` writes into this one.
  const kestrun::test::ReadOnlyFolder screenshots("scratch/screenshots");
  const kestrun::test::ReadOnlyFolder scratch("scratch");
  ASSERT_TRUE(scratch.made() && screenshots.made());
  const std::pair<const char*, const char*> cases[] = {
      {"shot", "shot failed: "},                      // into scratch/screenshots, by default
      {"shot s.ppm", "shot failed: "},                {"vkshot", "vkshot failed: "},
      {"vkshot s.png", "vkshot failed: "},            {"pshot", "pshot failed: "},
      {"vram v.png", "vram failed: "},                {"vram new/v.png", "vram failed: "},
      {"vramraw v.bin", "vramraw failed: "},          {"wav w.wav", "wav failed: "},
      {"dumpram r.bin", "dumpram failed: "},          {"spu s.bin", "spu REFUSED: "},
      {"state save s.state", "state save REFUSED: "}, {"preseq 3", "preseq failed: "},
      {"preseq 3 sequence", "preseq failed: "},
  };
  for (const auto& [line, failed] : cases) {
    const std::string reply = one(line);
    EXPECT_EQ(reply.rfind(failed, 0), 0u) << line << ": " << reply;
    // The reply has to be longer than its prefix, which shows that some reason follows without
    // fixing its wording.
    EXPECT_GT(reply.size(), std::string(failed).size()) << line << ": the reason is given";
  }
  // `wav` sets up a recording that goes on over later frames. When its file cannot be made, no
  // capture may stay behind.
  EXPECT_FALSE(game->spuAudio.capture.has_value());
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("scratch")) left.push_back(entry.path());
  // Only the folder made at the start may remain; the recursive walk would also show a temporary
  // file or the `new` folder that one of the `vram` rows asks for.
  EXPECT_EQ(left, std::vector<std::filesystem::path>{"scratch/screenshots"});
}

// Every verb that writes a file, on a full disk, into a folder it has to make: the reply says it
// failed and why, and neither a file nor the folder is left.
TEST_F(DebugCommandsTest, WritingVerbsOnAFullDiskSayWhyAndLeaveNoFolder) {
  // Gives the pad recording three frames, so that `padrec save` has something to write and its
  // reply can say `3 of 3`.
  for (int i = 0; i < 3; ++i) game->pad.serviceFrame();
  game->memcard.init();  // a state holds the card
  // Lists everything below `scratch`. It is sorted because directory iteration has no fixed order
  // and the lists are compared as a whole.
  const auto entries = [] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("scratch"))
      found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::filesystem::path> before = entries();
  const std::pair<const char*, const char*> cases[] = {
      {"shot new/s.ppm", "shot failed: "},
      {"vram new/v.png", "vram failed: "},
      {"vramraw new/v.bin", "vramraw failed: "},
      {"wav new/w.wav", "wav failed: "},
      {"dumpram new/r.bin", "dumpram failed: "},
      {"spu new/s.bin", "spu REFUSED: "},
      {"state save new/x.st", "state save REFUSED: "},
      {"preseq 3 new/seq",
       "preseq failed: cannot write a picture to scratch/new/seq, nothing armed: "},
      {"padrec save new/x.pad", "padrec save -> scratch/new/x.pad (3 of 3 frames) FAILED: "},
  };
  for (const auto& [line, failed] : cases) {
    std::string reply;
    {
      // A file size limit of zero plays the full disk: a file can be created but no byte written,
      // so the reason is the system's `File too large`. The inner scope lifts the limit before the
      // checks, so that it covers the one command only.
      const kestrun::test::FileSizeLimit full(0);
      reply = one(line);
    }
    EXPECT_EQ(reply.rfind(failed, 0), 0u) << line << ": " << reply;
    EXPECT_NE(reply.find("File too large"), std::string::npos)
        << line << ": the reason is given: " << reply;
    // Compared after every line, not once at the end: a `new` folder left by one verb would mean
    // that the next did not have to make it, hiding the same fault there.
    EXPECT_EQ(entries(), before) << line;
  }
}

// A state saved and loaded again; one without its digest (as older builds saved them) loads too,
// and the reply says it was not checked.
TEST_F(DebugCommandsTest, AStateLoadSaysWhenTheStateCouldNotBeChecked) {
  ASSERT_EQ(one("state save s.state"), "state saved scratch/s.state");
  EXPECT_EQ(one("state load s.state"), "state loaded scratch/s.state");
  psx::state::StateFile::OpenError error;
  const std::optional<psx::state::StateFile> file =
      psx::state::StateFile::open(kestrun::test::readFile("scratch/s.state"), error);
  ASSERT_TRUE(file) << error.text;
  // The saved state must carry a digest; otherwise the copy made below would not differ from it
  // and the last check would prove nothing.
  ASSERT_TRUE(file->sealed());
  psx::state::StateImage older;
  // Copies every section under its name into a new image. The contents stay the same and only the
  // digest is missing, so the different reply comes from that alone.
  for (const psx::state::StateFile::Entry& entry : file->entries())
    older.add(entry.name, *file->section(entry.name));
  kestrun::test::writeFile("scratch/older.state", older.take());
  EXPECT_EQ(one("state load older.state"),
            "state loaded scratch/older.state, unchecked: it carries no digest (an older build "
            "saved it), so "
            "damage to it could not be found before it loaded");
}

TEST_F(DebugCommandsTest, DispShowsTheDisplayAndDrawingOriginTheGuestSet) {
  for (const char* line : {"w32 1f801814 05002010",    // display start (16,8)
                           "w32 1f801814 08000019",    // 320 wide, PAL, 24-bit
                           "w32 1f801814 07040010",    // lines 16 to 256
                           "w32 1f801810 e3008040"}) {  // drawing area from (64,32)
    one(line);
  }
  EXPECT_EQ(run("disp").lines, (std::vector<std::string>{"[disp] f0 display VRAM rect = (16,8) 320x240 PAL  24-BIT",
                                                         "  draw area origin = (64,32)"}));
  // The same 320-wide mode without the PAL and 24-bit bits. The start and the line range are
  // separate registers and keep their values, so the rectangle stays 320x240.
  one("w32 1f801814 08000001");
  EXPECT_EQ(run("disp").lines.at(0), "[disp] f0 display VRAM rect = (16,8) 320x240 NTSC");
}

// A reversed ordering table of 8 buckets at 0x80040000 whose head is the last bucket; bucket 5
// holds three one-word packets, and the host draws a packet before the third and moves it.
TEST_F(DebugCommandsTest, OtwhereFindsAPacketsBucketInTheLastWalkedTable) {
  Core& core = game->core;
  // Stores as guest code would, so the table is built through the same path as a real one.
  const auto store = [&](std::uint32_t at, std::uint32_t word) {
    core.mem_w32(at, word, psx::cpu::ExecutableWriteSource::mapped_store);
  };
  // Each slot links to the one below it, and slot 0 holds the end mark FFFFFF. Links are physical
  // addresses of 24 bits; the top byte of a header is the packet's length in words, zero for an
  // empty slot.
  for (std::uint32_t i = 0; i < 8; ++i) store(0x80040000 + 4 * i, i == 0 ? 0xFFFFFF : 0x40000 + 4 * (i - 1));
  store(0x80040014, 0x50000);
  store(0x80050000, 0x01050010);
  store(0x80050010, 0x01050020);
  // The third packet leads back to 80040010, the slot of bucket 4. The walk is therefore 4001C,
  // 40018, 40014, 50000, 50010, 50020, 40010 and on down, which gives the `chainIdx` values below.
  store(0x80050020, 0x01040010);
  for (const std::uint32_t packet : {0x80050004u, 0x80050014u, 0x80050024u}) store(packet, 0xE1000000);
  // `otwhere` walks from the head of the last list sent by DMA, so this must be set for the table
  // to be found at all.
  core.lastDma2ListHead = 0x4001C;
  const std::uint32_t host[] = {0xE2000000};
  core.hostPackets.insertBefore(core, 0x8004001C, 0x80050020, host);
  core.hostPackets.moveX(core, 0x8004001C, 0x80050020, 3);

  // The third guest packet has chain index 5, counted from the head at 0. In its bucket it is
  // fourth and not third, since the host packet drawn before it takes a position too, while
  // `chainIdx` counts guest nodes only.
  EXPECT_EQ(one("otwhere 80050020 80040000 8"),
            "otwhere 0x80050020: bucket=5 posInBucket=4 chainIdx=5 hdr=0x01040010 hostPacketsBefore=1 movedX=3");
  // A physical address finds the same packet and is reported in its 8000xxxx form. As the first
  // packet after the slot it has position 1.
  EXPECT_EQ(one("otwhere 00050000 80040000 8"),
            "otwhere 0x80050000: bucket=5 posInBucket=1 chainIdx=3 hdr=0x01050010 hostPacketsBefore=0 movedX=0");
  // A slot can be asked for as well: it is position 0 of its own bucket, and its header is just
  // the link to the slot below.
  EXPECT_EQ(one("otwhere 80040010 80040000 8"),
            "otwhere 0x80040010: bucket=4 posInBucket=0 chainIdx=6 hdr=0x0004000C hostPacketsBefore=0 movedX=0");
  EXPECT_EQ(one("otwhere 80050020 80040000 1"),
            "otwhere 0x80050020: bucket=-1 posInBucket=7 chainIdx=5 hdr=0x01040010 hostPacketsBefore=1 movedX=3")
      << "with one entry only the base, the last node, is a bucket's slot";
  EXPECT_EQ(one("otwhere 80060000 80040000"), "otwhere 0x80060000: not in the last-walked ordering table");

  // A list the guest has since turned into a cycle is walked as far as it goes, and nothing is latched.
  store(0x80040000, 0x4001C);
  EXPECT_EQ(one("otwhere 80060000 80040000"), "otwhere 0x80060000: not in the last-walked ordering table");
  EXPECT_FALSE(game->device.fault.latched);
}

TEST_F(DebugCommandsTest, OwnersDescribesTheJournalAndWritesIt) {
  EXPECT_EQ(run("owners").lines, std::vector<std::string>{"0 row(s), most intervals lost first"});
  for (const std::uint32_t code : {0x80010000u, 0x80020000u, 0x80030000u}) {
    psx::present::OwnerFinding finding;
    finding.code = code;
    // Only the middle finding is recorded as a lost interval, so it has to be listed first
    // although it was neither the first nor the last to arrive.
    game->ownerJournal.record(game->core, finding, code == 0x80020000u);
  }
  const Outcome all = run("owners");
  ASSERT_EQ(all.lines.size(), 4u);
  EXPECT_EQ(all.lines[0], "3 row(s), most intervals lost first");
  EXPECT_NE(all.lines[1].find("entry=0x80020000"), std::string::npos) << all.lines[1];
  // The number limits the rows, not the lines: one row plus the heading.
  EXPECT_EQ(run("owners 1").lines.size(), 2u);

  kestrun::test::TempDir dir;
  // Set through `psx::config` because `cvar` refuses knobs that name a file or folder, as the
  // scratch folder test shows.
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_OWNERS_DIR", dir.path().string()));
  const auto wrote = run("owners write");
  ASSERT_EQ(wrote.lines.size(), 5u);
  EXPECT_EQ(wrote.lines[0].rfind("owners: 3 row(s) written to " + dir.path().string() + "/", 0), 0u) << wrote.lines[0];
  psx::config::clear_runtime("KESTRUN_OWNERS_DIR");
  // Files are counted by extension because the name of the file is not fixed by this test; one
  // write must make one journal.
  std::size_t written = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    written += entry.path().extension() == ".jsonl" ? 1 : 0;
  }
  EXPECT_EQ(written, 1u);
}

// Every verb that writes a file takes a plain relative path inside the scratch folder: an absolute
// path, a ".." or a link on the way is refused with its reason, and nothing is written or made
// outside the folder.
TEST_F(DebugCommandsTest, WritingVerbsStayInsideTheScratchFolder) {
  namespace fs = std::filesystem;
  const fs::path outside = workDir / "outside";
  fs::create_directories(outside);
  fs::create_directories("scratch/real");
  fs::create_symlink(outside, "scratch/out");
  fs::create_symlink(outside / "victim.bin", "scratch/real/victim.bin");
  // Known bytes behind the file link: a verb that followed the link would change them, even if it
  // reported a refusal.
  kestrun::test::writeFile(outside / "victim.bin", {1, 2, 3});
  const std::string absolute = (outside / "a.bin").string();
  // Each entry ends where its path belongs, so appending a path gives a complete line. The other
  // arguments are valid, which leaves the path as the only reason to refuse.
  const std::string verbs[] = {"dumpram",       "state save",  "vramraw", "vram",   "shot", "vkshot",
                               "pshot",         "wav",         "spu",     "padrec save", "preseq 2",
                               "xadump 1 1000", "state load"};
  // A path is judged by its parts: `real/../../outside` is refused for its `..` although `real`
  // exists, and both a linked folder on the way and a link as the last part count as passing
  // through a link.
  const std::pair<std::string, std::string> paths[] = {
      {absolute, "is an absolute path"},
      {"../outside/a.bin", "leaves the folder through '..'"},
      {"real/../../outside/a.bin", "leaves the folder through '..'"},
      {"out/a.bin", "passes through a link"},
      {"real/victim.bin", "passes through a link"},
  };
  for (const std::string& verb : verbs) {
    for (const auto& [path, why] : paths) {
      if (verb == "state load" && path == absolute) continue;  // reading a named state is allowed
      const std::string line = verb + " " + path;
      // Replies start with the first word only, so `state save` and `preseq 2` are refused as
      // `state` and `preseq`.
      const std::string name = verb.substr(0, verb.find(' '));
      EXPECT_EQ(one(line), name + ": refused: " + path + " " + why + "; give a path inside scratch/") << line;
    }
  }
  EXPECT_EQ(kestrun::test::readFile(outside / "victim.bin"), (std::vector<std::uint8_t>{1, 2, 3}));
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(outside)) entries += entry.path().filename() == "victim.bin" ? 0 : 1;
  EXPECT_EQ(entries, 0u) << "nothing written or made outside the scratch folder";
  EXPECT_FALSE(fs::exists(workDir / "a.bin"));

  // The scratch folder's own sibling of a written file is checked too.
  fs::create_symlink(outside / "ram.spad", "scratch/ram.bin.spad");
  // The link sits on the second file that `dumpram` writes, not on the path in the line, so
  // checking the given path alone would let the scratchpad out. The link points at nothing yet,
  // and a write through it would create the file outside.
  EXPECT_EQ(one("dumpram ram.bin"), "dumpram: refused: scratch/ram.bin.spad is a link");
  EXPECT_FALSE(fs::exists(outside / "ram.spad"));

  // Knobs that name files are given when the run starts, not from a command line.
  EXPECT_EQ(one("cvar KESTRUN_OWNERS_DIR " + outside.string()),
            "cvar KESTRUN_OWNERS_DIR -> REJECTED: it names a file or folder; give it when the run starts");
  EXPECT_EQ(psx::config::owners_dir(), "scratch/owners");
}

// The scratch folder swapped for a link while the run goes on: every verb that writes a file
// refuses, naming the link, and nothing is written or made where the link leads.
TEST_F(DebugCommandsTest, WritingVerbsRefuseAScratchFolderThatBecameALink) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 3; ++i) game->pad.serviceFrame();
  game->memcard.init();  // a state holds the card
  const fs::path outside = workDir / "outside";
  fs::create_directories(outside);
  // The real folder has to go before a link can take its name. It happens in the middle of the
  // run, so a check made only at start would not notice it.
  fs::remove_all("scratch");
  fs::create_directory_symlink(outside, "scratch");
  const std::string link = "scratch is a link (to " + outside.string() + ")";
  const char* lines[] = {"vramraw v.bin",       "vramraw new/v.bin", "wav w.wav",       "wav new/w.wav",
                         "vram v.png",          "shot s.ppm",        "vkshot s.png",    "dumpram r.bin",
                         "spu s.bin",           "state save s.st",   "preseq 2 seq",    "padrec save p.pad"};
  for (const char* line : lines) {
    const std::string reply = one(line);
    // Searched for instead of compared whole, because each verb puts its own words around the
    // reason.
    EXPECT_NE(reply.find(link), std::string::npos) << line << ": " << reply;
  }
  EXPECT_FALSE(game->spuAudio.capture.has_value());
  EXPECT_TRUE(fs::is_empty(outside)) << "something was written through the link";
}

// The size Pillow reads from a picture file, as "(w, h)".
std::string pictureSize(const std::string& path) {
  // Reads the picture with a decoder that shares no code with the writer. If the program fails,
  // its output is returned in place of the size, so the failed comparison shows why.
  const kestrun::test::ProcessResult r = kestrun::test::runProgram(
      {"/usr/bin/python3", "-c", "import sys; from PIL import Image; print(Image.open(sys.argv[1]).size)", path});
  return r.status == 0 ? r.output.substr(0, r.output.find('\n')) : r.output;
}

TEST_F(DebugCommandsTest, PictureAndVramVerbsWriteTheirFiles) {
  // The height was left out and becomes the full 512 lines, while the width given is kept.
  EXPECT_EQ(one("vram region.png 0 0 320"), "vram (0,0 320x512) -> scratch/region.png");
  EXPECT_EQ(pictureSize("scratch/region.png"), "(320, 512)");
  EXPECT_EQ(one("vram whole.ppm"), "vram (0,0 1024x512) -> scratch/whole.ppm");
  EXPECT_EQ(pictureSize("scratch/whole.ppm"), "(1024, 512)");
  EXPECT_EQ(one("vramraw vram.bin"), "vramraw -> scratch/vram.bin");
  // The raw dump has no header: two bytes for each of the 1024 x 512 pixels.
  EXPECT_EQ(kestrun::test::readFile("scratch/vram.bin").size(), 1024u * 512u * 2u);

  // Sizes from the line are bounded before anything is allocated or armed.
  EXPECT_EQ(one("vram huge.png 0 0 4294967295 4294967295"),
            "vram: refused: (0,0 4294967295x4294967295) is not a region of the 1024x512 VRAM");
  EXPECT_FALSE(std::filesystem::exists("scratch/huge.png"));
  EXPECT_EQ(one("preseq 0 seq"), "preseq <N> [dir]");
  EXPECT_EQ(one("preseq 601"), "preseq <N> [dir] (N at most 600)");
  EXPECT_EQ(one("vram"), "usage: vram <path> [x y w h] (VRAM is 1024x512)");
  EXPECT_EQ(one("vramraw"), "usage: vramraw <path>");

  EXPECT_EQ(one("setires 3"), "mods.ires = 3");
  EXPECT_EQ(game->mods.ires, 3);
  EXPECT_EQ(one("setires 8"), "mods.ires = 8");
  EXPECT_EQ(one("setires x"), "setires <0..8> (0 = auto)");
  EXPECT_EQ(one("setires 9"), "setires <0..8> (0 = auto)");
  // The two refused lines leave the last accepted value in force; unlike `cvar`, `setires` does
  // not clamp 9 to 8.
  EXPECT_EQ(game->mods.ires, 8);
  psx::config::clear_runtime("ires");

  // Eight pixels from x = 1020 run past the right edge at 1024, and the verb still answers all
  // eight.
  EXPECT_EQ(one("vkpix 1020 0 8"), "vkpix (1020,0 x8): 0000 0000 0000 0000 0000 0000 0000 0000");
  EXPECT_EQ(one("vkpix"), "vkpix (0,0 x1): 0000");
  // The reply names the render path the picture came from. Only its start is compared, up to
  // `guest_scan=`, as what follows is not settled here.
  EXPECT_EQ(one("shot shot.png").rfind("shot -> scratch/shot.png [render path = record] guest_scan=", 0), 0u);
  EXPECT_EQ(pictureSize("scratch/shot.png"), "(320, 240)");
}

}  // namespace
}  // namespace kestrun::debugtest
