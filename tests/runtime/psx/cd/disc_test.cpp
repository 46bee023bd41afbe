// Disc images end to end: synthetic ISO9660 discs wrapped as Mode 2 sectors in CHDs made by
// chdman, opened, read and searched; broken images refused with their log line.
#include "runtime/psx/cd/disc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kestrun::test::DiscFile;
using kestrun::test::LogCapture;
using kestrun::test::TempDir;
using psx::cd::Disc;

// i * 13 alone repeats every 256 bytes. The i / 251 term shifts it slowly, so equal offsets in
// different sectors differ: with seed 1, byte 0 is 1 and byte 2,048 is 9. The seed keeps one
// file's bytes from passing for another's.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 13 + i / 251);
  return bytes;
}

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// A small data disc holding a boot file under a synthetic serial name, its SYSTEM.CNF and a
// multi-sector file in a subdirectory.
struct SyntheticDisc {
  // Declared before chd, whose initialiser uses it. The directory goes away with the fixture, so
  // the fixture must outlive a Disc that reads the image.
  TempDir dir;
  std::filesystem::path chd = dir / "synth.chd";
  std::vector<uint8_t> exe = pattern(5000, 1);
  // 6,161 bytes fill three sectors and 17 bytes of a fourth, so a reader has to trim the last one.
  std::vector<uint8_t> big = pattern(3 * 2048 + 17, 2);

  SyntheticDisc() {
    std::string error;
    bool made = kestrun::test::makeDataDisc(
        {{"SYSTEM.CNF", text("BOOT = cdrom:\\KEST_000.01;1\r\nTCB = 4\r\n")},
         {"KEST_000.01", exe},
         {"DATA/BIG.BIN", big}},
        chd, &error);
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed build is thrown
    // instead.
    if (!made) throw std::runtime_error(error);
  }
};

TEST(DiscImage, OpensTrackTableAndFindsFilesByPath) {
  SyntheticDisc fixture;
  Disc disc;
  ASSERT_TRUE(disc.openImage(fixture.chd.string()));
  ASSERT_EQ(disc.trackCount(), 1);
  EXPECT_EQ(disc.framesPerHunk(), 8u) << "chdman's default hunk holds eight 2,448-byte frames";
  const auto& t = disc.track(0);
  std::cout << "track  start  frames  pregap  in-image  postgap\n"
            << int(t.number) << "      " << t.start << "      " << t.frames << "     " << t.pregap
            << "     " << t.pregapInImage << "         " << t.postgap << "\n";
  EXPECT_EQ(t.number, 1);
  EXPECT_EQ(t.start, 0);
  EXPECT_EQ(t.pregap, 150);
  // An ISO9660 volume descriptor sits at sector 16, so a readable track has to be longer than
  // that.
  EXPECT_GT(t.frames, 16);

  auto boot = disc.findFile("KEST_000.01");
  ASSERT_TRUE(boot);
  std::cout << "KEST_000.01 at LBA " << boot->lba << ", " << boot->size << " bytes\n";
  EXPECT_EQ(boot->size, fixture.exe.size());
  // Lookup accepts repeated leading separators, either slash, lower case and a version suffix.
  for (const char* spelling : {"/KEST_000.01", "\\KEST_000.01", "kest_000.01", "KEST_000.01;1",
                               "//KEST_000.01"}) {
    auto found = disc.findFile(spelling);
    ASSERT_TRUE(found) << spelling;
    EXPECT_EQ(found->lba, boot->lba) << spelling;
  }
  // Near misses: no name at all, a name one character short or long, and a file used as a
  // directory.
  for (const char* missing : {"", "/", "KEST_000.0", "KEST_000.012", "NOPE.BIN", "DATA/NOPE.BIN",
                              "KEST_000.01/X"})
    EXPECT_FALSE(disc.findFile(missing)) << '"' << missing << '"';

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(psx::cd::readDiscFile(disc, "\\KEST_000.01;1", bytes));
  // Equality also checks the length: 5,000 bytes, not the 6,144 of the three sectors they occupy.
  EXPECT_EQ(bytes, fixture.exe);
  ASSERT_TRUE(psx::cd::readDiscFile(disc, "data\\big.bin", bytes));
  EXPECT_EQ(bytes, fixture.big);
  EXPECT_FALSE(psx::cd::readDiscFile(disc, "MISSING.BIN", bytes));
  // The vector still held BIG.BIN, so a failed read must clear it and not leave old contents for
  // the caller.
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(psx::cd::readDiscFile(disc, nullptr, bytes));

  // A lookup either finds its hunk in the cache or fills a slot, so the counters have to add up.
  EXPECT_EQ(disc.lookups(), disc.hits() + disc.fills());
  EXPECT_GT(disc.hits(), 0u) << "consecutive sectors share a hunk";
}

// The limit of 2,097,152 bytes is itself allowed, and one byte more is refused. An empty file
// counts as a failed read, although it exists on the disc.
TEST(DiscImage, ReadsWholeFilesUpToMainRamSize) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(kestrun::test::makeDataDisc(
      {{"FULL.BIN", pattern(2097152, 3)}, {"OVER.BIN", pattern(2097153, 4)}, {"EMPTY.BIN", {}}},
      dir / "big.chd", &error, {.compression = "none"}))
      << error;
  Disc disc;
  ASSERT_TRUE(disc.openImage((dir / "big.chd").string()));
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(psx::cd::readDiscFile(disc, "FULL.BIN", bytes));
  EXPECT_EQ(bytes, pattern(2097152, 3));
  EXPECT_FALSE(psx::cd::readDiscFile(disc, "OVER.BIN", bytes));
  EXPECT_FALSE(psx::cd::readDiscFile(disc, "EMPTY.BIN", bytes));
}

// Pseudo-random raw sectors, sector 3 marked Mode 1, the rest Mode 2. (chdman makes compressed
// images it cannot open again from fewer than about a hundred frames, or from data that
// compresses too well.)
std::vector<uint8_t> numberedSectors(size_t count) {
  std::vector<uint8_t> raw(count * psx::cd::kRawSectorBytes);
  // An xorshift generator with a fixed start, so each call returns the same bytes. The start must
  // not be 0, which the shifts would never leave.
  uint32_t x = 2463534242u;
  for (auto& b : raw) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  // Byte 15 is the mode byte of the header, after 12 bytes of sync and 3 of address. It is written
  // after the fill, which would overwrite it.
  for (size_t s = 0; s < count; ++s) raw[s * psx::cd::kRawSectorBytes + 15] = s == 3 ? 1 : 2;
  return raw;
}

TEST(DiscImage, SectorReadsTakeUserDataByModeAndRefuseOutOfRange) {
  TempDir dir;
  auto raw = numberedSectors(160);
  std::string error;
  ASSERT_TRUE(kestrun::test::makeChd(raw, dir / "n.chd", &error)) << error;
  Disc disc;
  ASSERT_TRUE(disc.openImage((dir / "n.chd").string()));
  LogCapture log;
  uint8_t data[2048];
  for (uint32_t lba : {0u, 3u, 9u, 159u}) {
    ASSERT_TRUE(disc.readSector(lba, data)) << lba;
    // Mode 1 user data follows the 16 bytes of sync and header. In Mode 2 the 8-byte subheader
    // comes first, hence 24.
    size_t from = lba == 3 ? 16 : 24;
    EXPECT_EQ(0, std::memcmp(data, raw.data() + lba * 2352 + from, 2048)) << lba;
  }
  uint8_t rawOut[2400];
  // The buffer is 48 bytes longer than a sector, and 0xEE in the surplus shows whether the copy
  // ran past 2,352.
  std::memset(rawOut, 0xEE, sizeof rawOut);
  ASSERT_TRUE(disc.readRaw(5, rawOut, sizeof rawOut));
  EXPECT_EQ(0, std::memcmp(rawOut, raw.data() + 5 * 2352, 2352));
  EXPECT_EQ(rawOut[2352], 0xEE) << "at most one sector is copied";
  // Reads over the previous result without clearing it, so byte 12 must still be sector 5's.
  ASSERT_TRUE(disc.readRaw(6, rawOut, 12));
  EXPECT_EQ(0, std::memcmp(rawOut, raw.data() + 6 * 2352, 12));
  EXPECT_EQ(rawOut[12], raw[5 * 2352 + 12]) << "only the asked length is copied";

  // chdman pads the track to whole hunks; past the last hunk nothing can be read.
  uint32_t beyond = disc.hunkCount() * disc.framesPerHunk();
  EXPECT_FALSE(disc.readSector(beyond, data));
  EXPECT_TRUE(log.has("disc", "LBA " + std::to_string(beyond) + " out of range"));
  EXPECT_FALSE(disc.readRaw(beyond + 1, rawOut, 2352));
  // Of the two calls only readSector logs an out-of-range LBA; readRaw just returns false.
  EXPECT_FALSE(log.contains("LBA " + std::to_string(beyond + 1)));
}

TEST(DiscImage, SubchannelPositionsAndTableOfContentsInBcd) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(kestrun::test::makeChd(numberedSectors(160), dir / "n.chd", &error)) << error;
  Disc disc;
  ASSERT_TRUE(disc.openImage((dir / "n.chd").string()));

  uint8_t q[8];
  ASSERT_TRUE(disc.subqPosition(0, q));
  // Track, index, then minute, second and frame within the track, then the same three on the disc.
  // LBA 0 is 00:02:00 there because of the 150-frame lead-in.
  EXPECT_EQ(std::vector<uint8_t>(q, q + 8), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 2, 0}));
  // The image has 160 sectors, so the position is computed from the LBA even past the end of the
  // track.
  ASSERT_TRUE(disc.subqPosition(4575, q));  // 1:01:00 into the track, 1:03:00 on the disc
  EXPECT_EQ(std::vector<uint8_t>(q, q + 8), (std::vector<uint8_t>{1, 1, 1, 1, 0, 1, 3, 0}));
  EXPECT_FALSE(disc.subqPosition(0, nullptr));

  psx::disc_toc::BcdPair pair;
  ASSERT_TRUE(psx::disc_toc::track_range(disc, pair));
  EXPECT_EQ(pair.first, 0x01);
  EXPECT_EQ(pair.second, 0x01);
  // The same pair now holds minute and second, where track_range filled it with the first and last
  // track.
  ASSERT_TRUE(psx::disc_toc::track_start(disc, 0x01, pair));
  EXPECT_EQ(pair.first, 0x00);
  EXPECT_EQ(pair.second, 0x02);
  ASSERT_TRUE(psx::disc_toc::track_start(disc, 0x00, pair)) << "0 is the end of the disc";
  EXPECT_EQ(pair.first, 0x00);
  // 160 + 150 = 310 frames, and 310 / 75 is 4 whole seconds.
  EXPECT_EQ(pair.second, 0x04) << "160 frames and the 150-frame lead-in end in second 4";
  // The end of the disc is asked for as track 0, so 0xAA, the usual lead-out number, is refused
  // like a missing track.
  EXPECT_FALSE(psx::disc_toc::track_start(disc, 0xAA, pair));
  EXPECT_FALSE(psx::disc_toc::track_start(disc, 0x02, pair));
}

void writeText(const std::filesystem::path& path, std::string_view body) {
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything opens it.
  std::ofstream(path, std::ios::binary) << body;
}

TEST(DiscImage, RefusesBrokenImagesAndStaysClosed) {
  TempDir dir;
  std::string error;
  SyntheticDisc good;
  auto goodBytes = kestrun::test::readFile(good.chd);

  writeText(dir / "notes.chd", "this is not a disc image\n");
  // Sixty bytes is less than a version 5 CHD header, which takes 124.
  kestrun::test::writeFile(dir / "truncated.chd",
                           std::vector<uint8_t>(goodBytes.begin(), goodBytes.begin() + 60));
  kestrun::test::writeFile(dir / "payload.bin", std::vector<uint8_t>(2448 * 16, 0x5A));
  // Builds a CHD without CD metadata from the payload. A failing ASSERT leaves the lambda only,
  // and the test goes on.
  auto raw = [&](const char* out, const char* hunk, const char* unit, bool compressed = true) {
    std::vector<std::string> argv = {kestrun::test::chdmanProgram(), "createraw", "-f", "-i",
                                     (dir / "payload.bin").string(), "-o", (dir / out).string(),
                                     "-hs", hunk, "-us", unit};
    if (!compressed) argv.insert(argv.end(), {"-c", "none"});
    auto r = kestrun::test::runProgram(argv);
    ASSERT_EQ(r.status, 0) << r.output;
  };
  raw("small-hunks.chd", "512", "512");
  // The hunk holds two whole 2,448-byte frames, so the frame size check passes and the missing
  // track metadata is what gets it refused.
  raw("no-tracks.chd", "4896", "2448");
  ASSERT_TRUE(kestrun::test::makeChd(std::vector<uint8_t>(2048 * 20, 1), dir / "mode1.chd", &error,
                                     {.compression = "none", .trackType = "MODE1/2048"}))
      << error;
  // Track metadata carrying a terminal's control sequences: the log line shows them escaped.
  raw("control-bytes.chd", "4896", "2448", false);  // metadata is added to uncompressed images only
  writeText(dir / "metadata.txt", "TRAC\x1b]0;pwned\x07\x1b[2J\r\n\xff");
  {
    auto r = kestrun::test::runProgram({kestrun::test::chdmanProgram(), "addmeta", "-i",
                                        (dir / "control-bytes.chd").string(), "-t", "CHT2", "-vf",
                                        (dir / "metadata.txt").string()});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // A compressed map whose length word claims 1.4 GB: refused before libchdr allocates it.
  {
    std::vector<uint8_t> hugeMap = goodBytes;
    std::uint64_t mapOffset = 0;
    // The header stores the offset of the hunk map at byte 40, big-endian. The damaged copies
    // below each start from the good image, so each has one fault to report.
    for (int i = 0; i < 8; ++i) mapOffset = mapOffset << 8 | hugeMap[40 + i];
    ASSERT_LT(mapOffset + 4, hugeMap.size());
    // The map starts with its big-endian length, so a top byte of 0x55 adds up to at least
    // 1,426,063,360.
    hugeMap[mapOffset] = 0x55;
    kestrun::test::writeFile(dir / "huge-map.chd", hugeMap);
    // Code lengths whose run (a length of 2, eighteen times) runs past the map's 16 symbols, and
    // lengths too long for the decoder's table.
    std::vector<uint8_t> overrun = goodBytes;
    // The code lengths start after the map's 16-byte header, four bits each. The nibbles 1, 2, 15
    // mean a run, of length 2, repeated 15 + 3 = 18 times.
    overrun[mapOffset + 16] = 0x12;
    overrun[mapOffset + 17] = 0xF0;
    kestrun::test::writeFile(dir / "code-overrun.chd", overrun);
    std::vector<uint8_t> longCode = goodBytes;
    // The first nibble becomes 9, one bit more than the 8 the decoder's table allows.
    longCode[mapOffset + 16] = 0x9F;
    kestrun::test::writeFile(dir / "long-code.chd", longCode);
    // Hunks of 256 MiB: every cache slot would be made room for before the first read.
    std::vector<uint8_t> hugeHunks = goodBytes;
    // The hunk size is a big-endian word at byte 56, now 0x10000000 or 268,435,456.
    hugeHunks[56] = 0x10;
    hugeHunks[57] = hugeHunks[58] = hugeHunks[59] = 0;
    kestrun::test::writeFile(dir / "huge-hunks.chd", hugeHunks);
    // A disc size far past a CD's: its decoded map would not fit in memory.
    std::vector<uint8_t> hugeDisc = goodBytes;
    // The top byte of the eight-byte disc size at offset 32.
    hugeDisc[32] = 0xC9;
    kestrun::test::writeFile(dir / "huge-disc.chd", hugeDisc);
  }

  struct Case {
    const char* file;
    std::string message;
  } cases[] = {
      {"huge-map.chd", (dir / "huge-map.chd").string() + ": its hunk map of "},
      {"huge-disc.chd", (dir / "huge-disc.chd").string() + ": it claims "},
      {"huge-hunks.chd", (dir / "huge-hunks.chd").string() + ": hunks of 268435456 bytes are larger than"},
      {"code-overrun.chd", (dir / "code-overrun.chd").string() + ": its hunk map's code table overruns"},
      {"long-code.chd", (dir / "long-code.chd").string() + ": its hunk map has a code of 9 bits"},
      {"missing.chd", "failed to open CHD: " + (dir / "missing.chd").string()},
      {"notes.chd", "failed to open CHD: " + (dir / "notes.chd").string()},
      {"truncated.chd", "failed to open CHD: " + (dir / "truncated.chd").string()},
      {"small-hunks.chd", (dir / "small-hunks.chd").string() + ": hunks of 512 bytes cannot hold a CD frame"},
      {"no-tracks.chd", "CHD contains no CD track metadata"},
      {"mode1.chd", "invalid or unsupported CHD track metadata 0: TRACK:1 TYPE:MODE1"},
      {"control-bytes.chd", "invalid or unsupported CHD track metadata 0: "
                            "TRAC\\x1b]0;pwned\\x07\\x1b[2J\\x0d\\x0a\\xff"},
  };
  for (const auto& c : cases) {
    // Made anew for each image, so a message from an earlier case cannot satisfy this one.
    LogCapture log;
    Disc disc;
    ASSERT_FALSE(disc.openImage((dir / c.file).string())) << c.file;
    EXPECT_TRUE(log.contains("[disc:error] " + c.message)) << c.file << "\n" << log.all();
    // Nothing but printable ASCII and newlines may reach the log, which fails if metadata bytes
    // are passed through unescaped.
    for (const char ch : log.all()) {
      EXPECT_TRUE((ch >= 0x20 && ch < 0x7F) || ch == '\n') << c.file << ": byte " << int(ch);
    }
    // A refused image must leave the object as if it had never been opened, without tracks or hunk
    // geometry from the partial open.
    EXPECT_FALSE(disc.isOpen());
    EXPECT_EQ(disc.trackCount(), 0);
    EXPECT_EQ(disc.hunkCount(), 0u);
    EXPECT_EQ(disc.framesPerHunk(), 0u);
  }

  // A failed open leaves a previously opened disc closed too.
  Disc disc;
  ASSERT_TRUE(disc.openImage(good.chd.string()));
  EXPECT_FALSE(disc.openImage((dir / "notes.chd").string()));
  EXPECT_FALSE(disc.isOpen());
}

TEST(DiscImage, DamagedHunksFailTheirReadsOnly) {
  SyntheticDisc fixture;
  auto bytes = kestrun::test::readFile(fixture.chd);
  // Spoil the compressed data between the header and the metadata/map at the end.
  for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i) bytes[i] ^= 0xA5;
  auto damaged = fixture.dir / "damaged.chd";
  kestrun::test::writeFile(damaged, bytes);

  LogCapture log;
  Disc disc;
  ASSERT_TRUE(disc.openImage(damaged.string())) << log.all();
  uint8_t data[2048];
  size_t failed = 0;
  uint32_t frames = disc.hunkCount() * disc.framesPerHunk();
  for (uint32_t lba = 0; lba < frames; ++lba) failed += disc.readSector(lba, data) ? 0 : 1;
  // Some reads must fail and some must succeed: a bad hunk costs its own frames and does not close
  // the disc.
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, size_t(frames));
}

// The disc sources, in order. Each case runs in its own process, so it may change the working
// directory and the environment.
class DiscSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the change, so TearDown can leave the temporary directory before it is removed.
    // The variables are unset so that the caller's environment cannot supply a disc.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
    unsetenv("KESTRUN_DISC");
    unsetenv("KESTRUN_TEST_TITLE_DISC");
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  TempDir work_;
  std::filesystem::path previous_;
};

TEST_F(DiscSources, NoSourceIsNamedAndALaterReadTriesAgain) {
  LogCapture log;
  Disc disc;
  uint8_t data[2048];
  // The read itself tries to open a disc, as nothing has called open().
  EXPECT_FALSE(disc.readSector(16, data));
  EXPECT_TRUE(log.has("disc",
                      "no disc image: tried <no TitleIdentity::discEnvVar>, KESTRUN_DISC (env and "
                      "./.env), the first-run choice and a *.chd drop-in in the working directory"));
  SyntheticDisc fixture;
  // The upper-case extension checks that the drop-in search ignores case.
  std::filesystem::copy_file(fixture.chd, work_ / "Dropped.CHD");
  EXPECT_TRUE(disc.readSector(16, data)) << "a drop-in found on a later read";
}

TEST_F(DiscSources, TitleVariableWinsOverEveryOtherSource) {
  SyntheticDisc first, second;
  // The competing sources name a different valid image, so the path in the log shows which one
  // won.
  setenv("KESTRUN_TEST_TITLE_DISC", first.chd.c_str(), 1);
  setenv("KESTRUN_DISC", second.chd.c_str(), 1);
  LogCapture log;
  Disc disc;
  disc.setTitleDiscVariable("KESTRUN_TEST_TITLE_DISC");
  ASSERT_TRUE(disc.setFirstRunChoice(second.chd.string()));
  ASSERT_TRUE(disc.open());
  EXPECT_TRUE(log.contains("opened " + first.chd.string()));
}

TEST_F(DiscSources, FirstRunChoiceComesBeforeADropIn) {
  SyntheticDisc chosen, dropped;
  std::filesystem::copy_file(dropped.chd, work_ / "drop.chd");
  LogCapture log;
  Disc disc;
  ASSERT_TRUE(disc.setFirstRunChoice(chosen.chd.string()));
  ASSERT_TRUE(disc.open());
  EXPECT_TRUE(log.contains("opened " + chosen.chd.string()));
  // The refused choice also drops the earlier one: what remains is an empty string, not the path
  // set above.
  EXPECT_FALSE(disc.setFirstRunChoice(std::string(1024, 'x'))) << "1,023 characters at most";
  EXPECT_STREQ(disc.firstRunChoice(), "");
}

TEST_F(DiscSources, ADiscRestrictedToOneImageNeverFallsBack) {
  SyntheticDisc fixture;
  std::filesystem::copy_file(fixture.chd, work_ / "drop.chd");
  // The variable and the drop-in both offer a good image, so a fallback would make open() succeed.
  // The restricted file exists but is no CHD.
  setenv("KESTRUN_DISC", fixture.chd.c_str(), 1);
  writeText(work_ / "chosen.chd", "not a CHD");
  Disc disc;
  disc.restrictToImage((work_ / "chosen.chd").string());
  EXPECT_FALSE(disc.open());
  // A lookup after the failed open must not reach the other sources either.
  EXPECT_FALSE(disc.findFile("KEST_000.01"));
}

}  // namespace
