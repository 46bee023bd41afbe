/*
 * Runs the CD library routines against a small guest program and a generated disc, checking what
 * lands in guest RAM and the log. The fixture loads the program, opens the disc and finds the test
 * file. Each fixture test then binds a library object to the game before calling an entry. Calls
 * go through a trampoline in the guest code, which leaves the return value in RAM, so arguments,
 * results and callback counts all pass through fixed guest addresses. The last test needs none of
 * this and checks the stream pacing arithmetic directly.
 */
#include "runtime/psx/cd/stock_libcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/game/game.h"
#include "support/cd_fixtures.h"
#include "support/log_capture.h"

namespace kestrun::test {
namespace {

using psx::cpu::kA0;
using psx::cpu::kRa;
using psx::cpu::kSp;
constexpr unsigned kT9 = 25;  // the register the trampoline calls through

constexpr std::uint32_t kBase = 0x80010000;
constexpr std::uint32_t kReady = kBase + 0x020;
constexpr std::uint32_t kTrampoline = kBase + 0x080;
// Words shared with the guest code: +0 counts ready callback runs, +4 is the run on which it
// pauses (0 for never), +8 holds the a0 it last received and +12 the v0 saved by the trampoline.
// The work area test also uses +0x40 to +0x48.
constexpr std::uint32_t kResults = 0x80100000;
constexpr std::uint32_t kReadySlot = 0x80100100;
constexpr std::uint32_t kParams = 0x80100200;
// Sixteen bytes lie between here and kRecord: tests put a command's 8-byte result first and the
// one from sync at +8.
constexpr std::uint32_t kResult = 0x80100210;
constexpr std::uint32_t kRecord = 0x80100220;
constexpr std::uint32_t kName = 0x80100240;
constexpr std::uint32_t kBuffer = 0x80120000;

constexpr psx::cd::StockLibcdEntries kEntries{kBase + 0x300, kBase + 0x310, kBase + 0x320,
                                             kBase + 0x330, kBase + 0x340, kBase + 0x350,
                                             kBase + 0x360, kBase + 0x370, kBase + 0x380};

// Keeps each landing report in order of arrival, so a test can check both what a read delivered
// and that a failed read reported nothing.
class LandingRuntime final : public psx::game::GameRuntime {
 public:
  void stockCdReadLanded(Core&, const psx::cd::StockReadLanding& landing) override { landings.push_back(landing); }
  std::vector<psx::cd::StockReadLanding> landings;
};

std::vector<std::uint8_t> fileBytes() {
  // 6,244 bytes: three full sectors and 100 bytes of a fourth.
  std::vector<std::uint8_t> bytes(3 * 2048 + 100);
  // i * 13 repeats every 256 bytes, so without the i / 2048 term all sectors would begin alike and
  // a read of the wrong one could pass.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 13 + i / 2048);
  return bytes;
}

// One disc for the whole suite: an ISO9660 volume holding \JOSTLTON\DATA.BIN.
struct LibcdDisc {
  LibcdDisc() {
    DiscBuilder builder;
    std::string error;
    if (!builder.addIsoFiles({{"JOSTLTON/DATA.BIN", fileBytes()}}, dir.path(), &error) ||
        !builder.writeChd(dir / "libcd.chd", &error)) {
      // A constructor cannot use the ASSERT macros, which return a value-less result, so the
      // failure is recorded and construction goes on.
      ADD_FAILURE() << error;
    }
    raw = builder.raw();
  }
  TempDir dir;
  std::vector<std::uint8_t> raw;
};

const LibcdDisc& sharedDisc() {
  // Built on first use and kept until the process ends, so the temporary directory outlives each
  // fixture that opens the image in it.
  static const LibcdDisc disc;
  return disc;
}

class LibcdTest : public ::testing::Test {
 protected:
  LibcdTest() : game(std::make_unique<Game>(runtime)), core(game->core) {
    const std::vector<std::uint8_t> exe = readFile(LIBCD_EXE);
    std::uint32_t size = 0;
    // The executable's header is 2,048 bytes long and holds the size of the body at 0x1C; just the
    // body is copied to kBase.
    std::memcpy(&size, exe.data() + 0x1C, 4);
    core.mem_write(kBase, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    // The catalog range is physical: masking turns 0x80010000 into 0x00010000.
    core.imageCatalog().activate("libcd", {kBase & 0x1FFFFFFF, (kBase & 0x1FFFFFFF) + size}, 0x1234);
    core.gpr[kSp] = 0x801FFF00;
    EXPECT_TRUE(game->disc.openImage((sharedDisc().dir / "libcd.chd").string()));
    fileLba = game->disc.findFile("JOSTLTON/DATA.BIN")->lba;
  }

  // Calls a library entry point from guest code; returns its v0.
  std::uint32_t callEntry(std::uint32_t entry, std::initializer_list<std::uint32_t> arguments) {
    core.gpr[kRa] = kBase;  // halt
    // The target travels in t9 because the argument registers must reach the entry point
    // unchanged.
    core.gpr[kT9] = entry;
    const std::vector<std::uint32_t> args(arguments);
    const auto result = psx::cpu::dispatchGuestWithArguments(core, kTrampoline, args, {50'000'000, 1'000'000});
    EXPECT_TRUE(result.returned()) << result.text;
    // v0 is read from the word where the trampoline stored it, so tests must keep their own data
    // out of kResults + 12.
    return word(kResults + 12);
  }
  void putBytes(std::uint32_t at, std::initializer_list<std::uint8_t> bytes) {
    std::uint32_t i = 0;
    // The mask maps a guest address to an offset in the 2 MiB of RAM: 0x80100200 becomes 0x100200.
    for (std::uint8_t b : bytes) core.ram[(at & 0x1FFFFF) + i++] = b;
  }
  std::uint32_t word(std::uint32_t at) const {
    std::uint32_t v;
    std::memcpy(&v, &core.ram[at & 0x1FFFFF], 4);
    return v;
  }
  void setWord(std::uint32_t at, std::uint32_t v) { std::memcpy(&core.ram[at & 0x1FFFFF], &v, 4); }
  // Points at the start of a 2,352-byte raw sector, which must lie within the image. Callers add
  // 12 to skip the sync bytes, leaving 2,340 bytes to compare.
  const std::uint8_t* rawSector(std::uint32_t lba) const { return sharedDisc().raw.data() + std::size_t(lba) * 2352; }
  // Setloc through the command entry to an LBA.
  void setloc(std::uint32_t lba) {
    // Disc time runs 150 frames ahead of the LBA, at 75 frames a second and 4,500 a minute. LBA
    // 5000 gives 5150, which is 01:08:50, sent as the BCD bytes 0x01, 0x08, 0x50.
    const std::uint32_t at = lba + 150;
    auto bcd = [](std::uint32_t v) { return std::uint8_t(((v / 10) << 4) | (v % 10)); };
    putBytes(kParams, {bcd(at / 4500), bcd((at / 75) % 60), bcd(at % 75), 0});
    EXPECT_EQ(callEntry(kEntries.command, {0x02, kParams, 0}), 0u);
  }

  // Declared before game, which is built from it, and core refers into game. Members are built in
  // this order and destroyed in reverse, so neither reference is left dangling.
  LandingRuntime runtime;
  std::unique_ptr<Game> game;
  Core& core;
  std::uint32_t fileLba = 0;
};

TEST_F(LibcdTest, WholeReadsLandByModeAndAreAnnounced) {
  const psx::cd::StockLibcd lib(kEntries, {}, 0);
  lib.bind(*game);
  const auto file = fileBytes();
  setloc(fileLba);
  EXPECT_EQ(callEntry(kEntries.read, {2, kBuffer, 0x00}), 1u);
  EXPECT_EQ(std::memcmp(&core.ram[kBuffer & 0x1FFFFF], file.data(), 4096), 0);
  ASSERT_EQ(runtime.landings.size(), 1u);
  EXPECT_EQ(runtime.landings[0].firstLba, fileLba);
  EXPECT_EQ(runtime.landings[0].sectorCount, 2u);
  EXPECT_EQ(runtime.landings[0].destination, kBuffer);
  EXPECT_EQ(runtime.landings[0].byteCount, 4096u);
  EXPECT_EQ(game->cd.position, std::int32_t(fileLba + 2));

  setloc(fileLba);
  // Mode 0x20 delivers 2,340 bytes a sector from raw offset 12, so two sectors make 4,680 bytes;
  // mode 0x00 above delivers 2,048 each.
  EXPECT_EQ(callEntry(kEntries.read, {2, kBuffer, 0x20}), 1u);
  EXPECT_EQ(runtime.landings.back().byteCount, 4680u);
  EXPECT_EQ(std::memcmp(&core.ram[kBuffer & 0x1FFFFF], rawSector(fileLba) + 12, 2340), 0);
  EXPECT_EQ(std::memcmp(&core.ram[(kBuffer & 0x1FFFFF) + 2340], rawSector(fileLba + 1) + 12, 2340), 0);

  LogCapture log;
  setloc(5000);  // past the end of the disc
  EXPECT_EQ(callEntry(kEntries.read, {1, kBuffer, 0}), 0u);
  EXPECT_TRUE(log.contains("CdRead: LBA 5000 unreadable at sector 0/1; 0 sector(s) delivered, the rest not written"));
  // Still the two landings from the successful reads: one that delivers no sector is not
  // announced.
  EXPECT_EQ(runtime.landings.size(), 2u);
}

TEST_F(LibcdTest, ASetlocInsideTheLeadInLeavesNoPosition) {
  const psx::cd::StockLibcd lib(kEntries, {}, 0);
  lib.bind(*game);
  LogCapture log;
  // 00:01:74 is frame 149, one short of the 150 where LBA 0 begins. The command still answers 0,
  // so the refusal shows in the position of -1 and in the next read returning 0.
  putBytes(kParams, {0x00, 0x01, 0x74, 0});
  EXPECT_EQ(callEntry(kEntries.command, {0x02, kParams, 0}), 0u);
  EXPECT_TRUE(log.contains("setloc 00:01:74 is inside the lead-in; no position set"));
  EXPECT_EQ(game->cd.position, -1);
  EXPECT_EQ(callEntry(kEntries.read, {1, kBuffer, 0}), 0u);
  EXPECT_TRUE(log.contains("CdRead(1 sectors) with no Setloc; the drive was never positioned"));
  putBytes(kParams, {0x00, 0x02, 0x00, 0});
  callEntry(kEntries.command, {0x02, kParams, 0});
  EXPECT_EQ(game->cd.position, 0);
}

TEST_F(LibcdTest, CommandResultsAndTheWorkArea) {
  const psx::cd::StockLibcd lib(kEntries, {kResults + 0x40, kResults + 0x44, kResults + 0x48}, 0);
  lib.bind(*game);
  // Filled with a nonzero pattern first, so the zeros checked below must have been written by the
  // command.
  std::memset(&core.ram[kResult & 0x1FFFFF], 0xAA, 8);
  EXPECT_EQ(callEntry(kEntries.command, {0x01, 0, kResult}), 0u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(core.ram[(kResult & 0x1FFFFF) + i], 0) << i;
  EXPECT_EQ(callEntry(kEntries.command, {0x13, 0, kResult}), 0u);
  EXPECT_EQ(core.ram[(kResult & 0x1FFFFF) + 1], 0x01) << "first track";
  EXPECT_EQ(core.ram[(kResult & 0x1FFFFF) + 2], 0x01) << "last track";
  EXPECT_EQ(callEntry(kEntries.sync, {0, kResult + 8}), 2u);
  EXPECT_EQ(core.ram[(kResult & 0x1FFFFF) + 9], 0x01) << "sync publishes the last response";
  putBytes(kParams, {0xA0, 0, 0, 0});
  callEntry(kEntries.command, {0x0E, kParams, 0});
  EXPECT_EQ(game->cdc.mode, 0xA0);
  EXPECT_EQ(core.ram[(kResults + 0x44) & 0x1FFFFF], 0xA0);
  EXPECT_EQ(core.ram[(kResults + 0x48) & 0x1FFFFF], 0x0E);
  LogCapture log;
  // The two entries report refusal differently: control returns 0, while command returns 1 and
  // uses 0 for success.
  EXPECT_EQ(callEntry(kEntries.control, {0x14, 0, kResult}), 0u);
  EXPECT_TRUE(log.contains("stock command 0x14 refused: the disc TOC, track or layout is unavailable"));
  EXPECT_EQ(callEntry(kEntries.command, {0x10, 0, kResult}), 1u);
  EXPECT_TRUE(log.contains("stock command 0x10 refused: no sector header is latched"));
}

TEST_F(LibcdTest, SearchFileTakesBackslashesAndPositionsTheDrive) {
  const psx::cd::StockLibcd lib(kEntries, {}, 0);
  lib.bind(*game);
  const char name[] = "\\JOSTLTON\\DATA.BIN;1";
  std::memcpy(&core.ram[kName & 0x1FFFFF], name, sizeof name);
  EXPECT_EQ(callEntry(kEntries.searchFile, {kRecord, kName}), kRecord);
  const std::uint32_t at = fileLba + 150;
  auto bcd = [](std::uint32_t v) { return std::uint8_t(((v / 10) << 4) | (v % 10)); };
  EXPECT_EQ(core.ram[kRecord & 0x1FFFFF], bcd(at / 4500));
  EXPECT_EQ(core.ram[(kRecord & 0x1FFFFF) + 1], bcd((at / 75) % 60));
  EXPECT_EQ(core.ram[(kRecord & 0x1FFFFF) + 2], bcd(at % 75));
  EXPECT_EQ(word(kRecord + 4), fileBytes().size());
  // The record's name field takes 16 characters, so the path is cut after "DATA.B", with its
  // backslashes turned into slashes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&core.ram[(kRecord + 8) & 0x1FFFFF]), 16), "/JOSTLTON/DATA.B");
  // No Setloc was issued: the search itself moved the drive to the file.
  EXPECT_EQ(game->cd.position, std::int32_t(fileLba));

  LogCapture log;
  std::string longName(120, 'A');
  std::memcpy(&core.ram[kName & 0x1FFFFF], longName.c_str(), longName.size() + 1);
  EXPECT_EQ(callEntry(kEntries.searchFile, {kRecord, kName}), 0u);
  // The log shows 79 of the 120 characters, so a long guest string is cut before it is looked up
  // or reported.
  EXPECT_TRUE(log.contains("CdSearchFile: '" + std::string(79, 'A') + "' not found on the disc image"));
}

TEST_F(LibcdTest, GetSectorServesTheWholeSectorAndSpansTheNext) {
  const psx::cd::StockLibcd lib(kEntries, {}, 0);
  lib.bind(*game);
  setloc(fileLba);
  // The size is in words: 600 words are 2,400 bytes, of which 2,340 come from the first sector and
  // 60 from the next. The cursor counts from the start of the raw sector, so it ends at 12 + 60 =
  // 72.
  EXPECT_EQ(callEntry(kEntries.getSector, {kBuffer, 600}), 0u);
  EXPECT_EQ(std::memcmp(&core.ram[kBuffer & 0x1FFFFF], rawSector(fileLba) + 12, 2340), 0);
  EXPECT_EQ(std::memcmp(&core.ram[(kBuffer & 0x1FFFFF) + 2340], rawSector(fileLba + 1) + 12, 60), 0);
  EXPECT_EQ(game->cd.sectorLba, std::int32_t(fileLba + 1));
  EXPECT_EQ(game->cd.sectorCursor, 72);
}

TEST_F(LibcdTest, AFiniteReadRunsTheCallbackUntilThePauseOrTheCap) {
  // Just the command entry is given an address here; with a ready slot, this library has the drive
  // call the guest's callback itself.
  const psx::cd::StockLibcd lib({0, 0, kEntries.command}, {}, kReadySlot);
  lib.bind(*game);
  EXPECT_EQ(game->cdc.hostDeliversReady, 1);
  setWord(kReadySlot, kReady);
  setWord(kResults + 4, 3);  // pause on the third call
  setloc(fileLba);
  {
    LogCapture log;
    brisel::enable_channel("cd", true);
    callEntry(kEntries.command, {0x06, 0, 0});
    brisel::enable_channel("cd", false);
    EXPECT_EQ(word(kResults), 3u);
    EXPECT_EQ(word(kResults + 8), 1u) << "called with a0 = 1 (data ready)";
    EXPECT_TRUE(log.contains("stock read complete: 3 ready-callback invocation(s)"));
  }
  // The count builds up in guest RAM across reads, so it is cleared before the run that must reach
  // exactly 65,536.
  setWord(kResults, 0);
  setWord(kResults + 4, 0);  // never pause
  LogCapture log;
  callEntry(kEntries.command, {0x06, 0, 0});
  EXPECT_EQ(word(kResults), 65'536u);
  EXPECT_TRUE(log.contains("stock read did not terminate after 65536 sectors; the guest never issued Pause/Stop."));
}

TEST_F(LibcdTest, TheReadyCallbackComesFromTheCdInterruptOrIsOwed) {
  const psx::cd::GuestInterruptLibcd lib(kEntries, {}, kReadySlot, 7, true, psx::cd::ReadTiming::atOnce);
  lib.bind(*game);
  EXPECT_EQ(game->cdc.hostDeliversReady, 0) << "the interrupt delivers, not the drive";
  setWord(kReadySlot, kReady);
  // Arming reports true just the first time; a second call finds the interrupt already armed.
  EXPECT_TRUE(psx::cd::armCdInterrupt(core));
  EXPECT_FALSE(psx::cd::armCdInterrupt(core));

  // A read owes its completion; the clock announces it and the interrupt poll delivers it.
  setloc(fileLba);
  EXPECT_EQ(callEntry(kEntries.read, {1, kBuffer, 0}), 1u);
  // Order matters: the read leaves a completion owed, this step raises it on the controller, and
  // the poll after it runs the callback.
  game->timing.serviceCdc();
  EXPECT_TRUE(psx::cd::readyCompletionOwed(core));
  game->hle.irqPoll(core);
  EXPECT_EQ(word(kResults), 1u);
  EXPECT_EQ(word(kResults + 8), 7u) << "the library's ready argument";
  EXPECT_EQ(game->cd.readyDelivered, 1u);
  EXPECT_EQ(game->cdc.currentIrqType(), 0) << "acknowledged for the guest";
  // Bit 2 of the interrupt status is the CD-ROM's.
  EXPECT_EQ(game->hle.iStat & 4u, 0u);

  // While a guest interrupt handler runs the completion stays owed.
  setloc(fileLba);
  EXPECT_EQ(callEntry(kEntries.read, {1, kBuffer, 0}), 1u);
  game->timing.serviceCdc();
  game->hle.inInterrupt = 1;
  // Returns 1 when the completion has to wait and 2 once the callback has run. The count stays at
  // 1 until the handler flag is cleared, so the completion is deferred and not lost.
  EXPECT_EQ(psx::cd::deliverReadyCompletion(core, kReadySlot, 7), 1);
  game->hle.inInterrupt = 0;
  EXPECT_EQ(game->cd.readyOwed, 1u);
  EXPECT_EQ(word(kResults), 1u);
  EXPECT_EQ(psx::cd::deliverReadyCompletion(core, kReadySlot, 7), 2);
  EXPECT_EQ(word(kResults), 2u);
}

TEST(StreamPacing, SectorsDueFollowTheFieldRate) {
  // About 59.82 fields a second, so 150 sectors a second come to about 2.51 a field. The first
  // argument pairs fields elapsed with sectors passed: {2, 5} has 5.01 due and 5 passed, leaving
  // none.
  const psx::cd::FieldRateFraction ntsc{53'693'175, 897'619};
  EXPECT_EQ(psx::cd::streamSectorsDue({0, 0}, 150, ntsc), 1) << "the first sector is never held";
  EXPECT_EQ(psx::cd::streamSectorsDue({1, 1}, 150, ntsc), 1);  // 2.5 due, one passed
  EXPECT_EQ(psx::cd::streamSectorsDue({60, 10}, 150, ntsc), 3) << "capped at three a pump";
  EXPECT_EQ(psx::cd::streamSectorsDue({2, 5}, 150, ntsc), 0) << "the drive is ahead";
  // A zero sector rate or a zero field rate yields no sectors, even with ten fields elapsed and
  // none passed.
  EXPECT_EQ(psx::cd::streamSectorsDue({10, 0}, 0, ntsc), 0);
  EXPECT_EQ(psx::cd::streamSectorsDue({10, 0}, 150, {0, 1}), 0);
}

}  // namespace
}  // namespace kestrun::test
