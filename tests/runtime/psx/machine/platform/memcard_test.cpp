// The memory card image and the BIOS card file services on it.

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include "brisel/content.h"
#include "runtime/psx/machine/hle/bios_fixture.h"
#include "runtime/psx/machine/platform/memcard.h"
#include "support/log_lines.h"

namespace kestrun::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFail = 0xFFFFFFFF;
constexpr std::uint32_t kOpen = 0x32, kSeek = 0x33, kRead = 0x34, kWrite = 0x35, kClose = 0x36;
constexpr std::uint32_t kFirstFile = 0x42, kNextFile = 0x43, kErase = 0x45, kRawWrite = 0x4E, kRawRead = 0x4F;

std::vector<std::uint8_t> fileBytes(const fs::path& path) { return readFile(path); }

Memcard::Frame frameOf(const std::vector<std::uint8_t>& image, std::uint32_t n) {
  Memcard::Frame frame{};
  std::copy_n(image.begin() + n * 128, 128, frame.begin());
  return frame;
}

class CardTest : public BiosTest {
 protected:
  CardTest() {
    psx::config::clear_runtime("KESTRUN_CARD");
    game->memcard.install();
  }
  ~CardTest() override { psx::config::clear_runtime("KESTRUN_CARD"); }

  Memcard& card() { return game->memcard; }
  fs::path imagePath() const { return cwd.path() / Memcard::kDefaultPath; }
  std::vector<std::uint8_t> image() {
    card().commit();
    return fileBytes(imagePath());
  }

  std::uint32_t open(std::string_view name, std::uint32_t mode) { return call('B', kOpen, put(0x80090000, name), mode); }

  // A B0 event slot of the given class with mode 0x2000 (delivery only marks it ready).
  std::uint32_t readyEvent(std::uint32_t eventClass, std::uint32_t spec) {
    const std::uint32_t handle = call('B', 0x08, eventClass, spec, 0x2000, 0);
    call('B', 0x0C, handle);
    return handle;
  }

  TempWorkingDirectory cwd;
};

TEST_F(CardTest, MissingImageBecomesFormattedBlankCardAtDefaultPath) {
  card().init();
  ASSERT_TRUE(card().isOpen());
  const auto bytes = image();
  ASSERT_EQ(bytes.size(), 131'072u);
  EXPECT_EQ(bytes[0], 'M');
  EXPECT_EQ(bytes[1], 'C');
  EXPECT_EQ(bytes[127], 0x0E);
  for (std::uint32_t n = 1; n <= 15; ++n) {
    const Memcard::Frame f = frameOf(bytes, n);
    EXPECT_EQ(f[0], 0xA0);
    EXPECT_EQ(f[8], 0xFF);
    EXPECT_EQ(f[9], 0xFF);
    EXPECT_EQ(f[127], 0xA0);
  }
  EXPECT_TRUE(std::all_of(bytes.begin() + 2048, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

// Whole frames short or not, the image is padded to exactly the card's size, on disk at once.
TEST_F(CardTest, ShortCardImageGrowsToTheCardsSizeAndKeepsItsBytes) {
  fs::create_directories(imagePath().parent_path());
  for (const std::size_t size : {std::size_t{8192}, std::size_t{131'000}}) {
    std::vector<std::uint8_t> small(size, 0x5A);
    small[0] = 'M';
    small[1] = 'C';
    writeFile(imagePath(), small);
    Memcard fresh;
    fresh.init();
    ASSERT_TRUE(fresh.isOpen());
    const auto bytes = fileBytes(imagePath());
    ASSERT_EQ(bytes.size(), 131'072u) << size;
    EXPECT_TRUE(std::equal(small.begin(), small.end(), bytes.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<long>(size), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// A card holds exactly 131,072 bytes: a longer image is refused with its size named, left as it
// is, and never written back at another size; a short one is padded with a warning.
TEST_F(CardTest, ImagesOfAnotherSizeAreRefusedOrPaddedWithAWarning) {
  fs::create_directories(imagePath().parent_path());
  for (const std::size_t size : {std::size_t{131'073}, std::size_t{200 * 1024}, std::size_t{8 << 20}}) {
    std::vector<std::uint8_t> large(size, 0x5A);
    large[0] = 'M';
    large[1] = 'C';
    writeFile(imagePath(), large);
    LogCapture log;
    {
      Memcard fresh;
      fresh.init();
      EXPECT_FALSE(fresh.isOpen()) << size;
      Memcard::Frame frame{};
      frame.fill(1);
      EXPECT_FALSE(fresh.writeFrame(3, frame));
    }
    EXPECT_TRUE(log.contains("refusing the card image: cannot read '" + std::string(Memcard::kDefaultPath) + "': it holds " +
                             std::to_string(size) + " bytes, more than the 131072 expected"))
        << log.all();
    EXPECT_EQ(fileBytes(imagePath()), large) << size;
  }
  std::vector<std::uint8_t> small(4096, 0);
  small[0] = 'M';
  small[1] = 'C';
  writeFile(imagePath(), small);
  LogCapture log;
  Memcard fresh;
  fresh.init();
  EXPECT_TRUE(fresh.isOpen());
  EXPECT_TRUE(log.has("card:warn", std::string(Memcard::kDefaultPath) + " held 4096 bytes, not the card's 131072; padded with zeros "
                                                           "to 131072"))
      << log.all();
}

// Frame writes stay in memory until a burst ends: a field without a write, or the card's end.
// The image on disk changes only as a whole.
TEST_F(CardTest, FrameWritesReachTheDiskWhenABurstEnds) {
  Memcard::Frame written;
  written.fill(0x77);
  const auto onDisk = [&] { return frameOf(fileBytes(imagePath()), 100); };
  ASSERT_TRUE(card().writeFrame(100, written));
  EXPECT_EQ(onDisk(), Memcard::Frame{});
  card().endField();  // the field held a write: the burst goes on
  ASSERT_TRUE(card().writeFrame(101, written));
  card().endField();
  EXPECT_EQ(onDisk(), Memcard::Frame{});
  card().endField();  // a quiet field ends the burst
  EXPECT_EQ(onDisk(), written);
  EXPECT_EQ(frameOf(fileBytes(imagePath()), 101), written);

  written.fill(0x33);
  {
    Memcard other;
    ASSERT_TRUE(other.writeFrame(100, written));
  }  // a card that ends saves what it holds
  EXPECT_EQ(onDisk(), written);
  for (const auto& entry : fs::directory_iterator(imagePath().parent_path()))
    EXPECT_EQ(entry.path().filename(), "card.mcr");
}

// A save the host refuses (a full disk here) is tried again at every later field while the changes
// stay in memory; the log says so when the failing begins and when a save succeeds again, once
// each, and a card that closes with its changes unsaved says they are lost.
TEST_F(CardTest, AFailingSaveIsLoggedWhenItBeginsAndWhenItEnds) {
  card().init();
  Memcard::Frame written;
  written.fill(0x5A);
  const auto onDisk = [&] { return frameOf(fileBytes(imagePath()), 200); };
  const std::string failing = "[card:error] cannot save the card image: ";
  const std::string again = "[card] " + std::string(Memcard::kDefaultPath) + " saved again";
  LogCapture log;
  for (int period = 1; period <= 2; ++period) {
    {
      FileSizeLimit full(0);
      ASSERT_TRUE(card().writeFrame(200, written));
      for (int field = 0; field < 40; ++field) card().endField();
    }
    EXPECT_EQ(linesHolding(log, failing), static_cast<std::size_t>(period)) << log.all();
    EXPECT_NE(onDisk(), written);
    card().endField();
    EXPECT_EQ(onDisk(), written);
    EXPECT_EQ(linesHolding(log, again), static_cast<std::size_t>(period)) << log.all();
    written.fill(0x6B);
  }
  card().endField();
  EXPECT_EQ(linesHolding(log, again), 2u) << "nothing more while saves succeed: " << log.all();

  {
    FileSizeLimit full(0);
    Memcard closing;
    ASSERT_TRUE(closing.writeFrame(201, written));
  }
  EXPECT_EQ(linesHolding(log, failing), 3u) << log.all();
  EXPECT_TRUE(log.contains("[card:error] the card's changes since its last save are lost: " +
                           std::string(Memcard::kDefaultPath) +
                           " could not be saved as the card closed"))
      << log.all();
}

// A file that is not a card is the user's, never ours to format; an empty one holds nothing.
TEST_F(CardTest, ForeignFileIsRefusedUntouchedAndEmptyFileIsFormatted) {
  LogCapture log;
  const fs::path foreign = cwd.path() / "notes.txt";
  const std::vector<std::uint8_t> words = {'h', 'e', 'l', 'l', 'o'};
  writeFile(foreign, words);
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_CARD", foreign.string()));
  Memcard::Frame frame{};
  EXPECT_FALSE(card().readFrame(0, frame));
  EXPECT_FALSE(card().isOpen());
  EXPECT_EQ(fileBytes(foreign), words);
  EXPECT_TRUE(log.contains("not a memory card image"));

  Memcard fresh;
  const fs::path empty = cwd.path() / "empty.mcr";
  writeFile(empty, {});
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_CARD", empty.string()));
  fresh.init();
  ASSERT_TRUE(fresh.isOpen());
  EXPECT_EQ(fs::file_size(empty), 131'072u);
}

// A card that is refused or cannot be made says so once, with its reason, however many frames a
// guest's save asks of it (a create scans the directory twice); one that could not be made is made
// at a later use once the host lets it.
TEST_F(CardTest, ACardThatCannotBeUsedSaysWhyOncePerFailure) {
  fs::create_directories(cwd.path() / "folder.mcr");
  fs::create_directories(cwd.path() / "locked");
  writeFile(cwd.path() / "notes.txt", {'h', 'i'});
  const ReadOnlyFolder locked(cwd.path() / "locked");
  struct Case {
    const char* what;
    std::string path;
    bool fullDisk;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a file that is not a card", "notes.txt", false, "refusing notes.txt: it is not a memory card image (no MC header)"},
      {"a folder", "folder.mcr", false, "refusing the card image: cannot read 'folder.mcr': it is a directory"},
      {"a full disk", "full.mcr", true, "FAILED to open/create card image: full.mcr (writing 131072 bytes to 'full.mcr'"},
  };
  if (locked.made())
    cases.push_back({"a folder it may not write in", "locked/card.mcr", false,
                     "FAILED to open/create card image: locked/card.mcr (writing 131072 bytes to 'locked/card.mcr'"});
  put(0x80091000, std::string(200, 'S'), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(psx::config::set_runtime("KESTRUN_CARD", c.path));
    Memcard fresh;
    const auto serve = [&](std::uint32_t function, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
      core.gpr[psx::cpu::kA0] = a0;
      core.gpr[psx::cpu::kA1] = a1;
      core.gpr[psx::cpu::kA2] = a2;
      EXPECT_TRUE(fresh.dispatchBiosB0(function, &core));
      return core.gpr[psx::cpu::kV0];
    };
    LogCapture log;
    {
      std::optional<FileSizeLimit> full;
      if (c.fullDisk) full.emplace(0);
      for (int save = 0; save < 2; ++save) {
        const std::uint32_t fd = serve(kOpen, put(0x80090000, "bu00:SAVE1"), 0x00010200, 0);
        EXPECT_EQ(fd, kFail);
        serve(kWrite, fd, 0x80091000, 200);
        serve(kClose, fd, 0, 0);
      }
    }
    EXPECT_EQ(linesHolding(log, "[card:error]"), 1u) << log.all();
    EXPECT_EQ(linesHolding(log, c.reason), 1u) << log.all();
    if (c.fullDisk) {
      EXPECT_EQ(serve(kOpen, put(0x80090000, "bu00:SAVE1"), 0x00010200, 0), 3u) << "the disk has room again";
      EXPECT_EQ(fs::file_size(cwd.path() / c.path), 131'072u);
    }
  }
}

TEST_F(CardTest, FramesRoundTripAndFramesPastTheCardAreRefused) {
  LogCapture log;
  Memcard::Frame written;
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_TRUE(card().writeFrame(1023, written));
  Memcard::Frame back{};
  ASSERT_TRUE(card().readFrame(1023, back));
  EXPECT_EQ(back, written);
  EXPECT_FALSE(card().readFrame(1024, back));
  EXPECT_FALSE(card().writeFrame(1024, written));
  EXPECT_TRUE(log.has("card:error", "read frame 1024 is past the end of a 1024-frame card — refusing"));
  EXPECT_TRUE(log.has("card:error", "write frame 1024 is past the end of a 1024-frame card — refusing"));
}

// A card image that is absent or empty is snapshotted as the blank card it will be formatted as,
// without a word and without writing anything.
TEST_F(CardTest, SnapshotOfAnAbsentOrEmptyCardIsTheBlankImageAndWritesNothing) {
  for (const bool empty : {false, true}) {
    if (empty) {
      fs::create_directories(imagePath().parent_path());
      std::ofstream(imagePath(), std::ios::binary).flush();
    }
    LogCapture log;
    const psx::input::CardSnapshot snap = card().snapshot();
    EXPECT_EQ(snap.identityKind, 2) << "empty: " << empty;
    EXPECT_EQ(snap.bytes, Memcard::blankImage()) << "empty: " << empty;
    EXPECT_EQ(snap.sha256, brisel::content::sha256(snap.bytes)) << "empty: " << empty;
    EXPECT_EQ(snap.bytes[127], 0x0E);
    EXPECT_FALSE(log.contains("card:error")) << log.all();
    EXPECT_EQ(fs::exists(imagePath()), empty);
    if (empty) {
      EXPECT_EQ(fs::file_size(imagePath()), 0u);
    }
  }
  card().init();
  EXPECT_EQ(fileBytes(imagePath()), Memcard::blankImage()) << "the empty image became that blank card";
}

TEST_F(CardTest, CreateWriteSeekAndReadBackOneBlockFile) {
  const std::uint32_t event = readyEvent(0xF0000011, 4);
  const std::uint32_t fd = open("bu00:SAVE1", 0x00010200);
  ASSERT_EQ(fd, 3u);
  std::string payload(200, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 26);
  put(0x80091000, payload, false);
  EXPECT_EQ(call('B', kWrite, fd, 0x80091000, 200), 0u);
  EXPECT_EQ(call('B', 0x0B, event), 1u);  // the write's completion event
  EXPECT_EQ(call('B', kSeek, fd, 0, 0), 0u);
  EXPECT_EQ(call('B', kRead, fd, 0x80092000, 200), 0u);
  EXPECT_EQ(text(0x80092000, 200), payload);
  EXPECT_EQ(call('B', kClose, fd), fd);

  const auto bytes = image();
  const Memcard::Frame dir = frameOf(bytes, 1);
  EXPECT_EQ(dir[0], 0x51);
  EXPECT_EQ(dir[4] | dir[5] << 8, 8192);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&dir[10])), "SAVE1");
  std::uint8_t sum = 0;
  for (int i = 0; i < 127; ++i) sum ^= dir[i];
  EXPECT_EQ(dir[127], sum);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[64 * 128]), 128), payload.substr(0, 128));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[65 * 128]), 72), payload.substr(128));
}

// A file owns its blocks: a two-block file takes two, the card refuses what does not fit, reads
// and writes stop at the file's end, and erasing gives every block back.
TEST_F(CardTest, MultiBlockFilesOwnTheirBlocksAndStayInsideThem) {
  const std::uint32_t big = open("bu00:BIG", 0x000E0200);  // 14 blocks
  ASSERT_EQ(big, 3u);
  EXPECT_EQ(open("bu00:PAIR", 0x00020200), kFail);  // one block left
  const std::uint32_t one = open("bu00:ONE", 0x00010200);
  ASSERT_EQ(one, 4u);

  const std::uint32_t event = readyEvent(0xF4000001, 0x8000);
  std::string last(8192, 'L');
  put(0x80091000, last, false);
  // The final block of BIG, and one byte beyond its end.
  EXPECT_EQ(call('B', kSeek, big, 13 * 8192, 0), 13u * 8192);
  EXPECT_EQ(call('B', kWrite, big, 0x80091000, 8192), 0u);
  EXPECT_EQ(call('B', 0x0B, event), 0u);  // succeeded: no error event
  EXPECT_EQ(call('B', kWrite, big, 0x80091000, 1), 0u);
  EXPECT_EQ(call('B', 0x0B, event), 1u);  // past the file's blocks: error event
  put(0x80091000, "O", false);
  EXPECT_EQ(call('B', kWrite, one, 0x80091000, 1), 0u);

  const auto bytes = image();
  const Memcard::Frame head = frameOf(bytes, 1);
  EXPECT_EQ(head[0], 0x51);
  EXPECT_EQ(head[8], 1);  // links on to block 2
  const Memcard::Frame end = frameOf(bytes, 14);
  EXPECT_EQ(end[0], 0x53);
  EXPECT_EQ(end[8] | end[9] << 8, 0xFFFF);
  EXPECT_EQ(bytes[64 * 14 * 128], 'L');   // BIG's last block
  EXPECT_EQ(bytes[64 * 15 * 128], 'O');   // ONE, untouched by BIG's overrun

  EXPECT_EQ(call('B', kErase, put(0x80090000, "bu00:BIG")), 1u);
  EXPECT_EQ(call('B', kErase, put(0x80090000, "bu00:BIG")), 0u);
  EXPECT_EQ(open("bu00:AGAIN", 0x000E0200), 5u);
}

// A card made elsewhere: block 3's file starts at the block's first frame.
TEST_F(CardTest, FileOfACardMadeElsewhereReadsBackFromItsBlocksFirstFrame) {
  std::vector<std::uint8_t> made(Memcard::kImageBytes, 0);
  const auto directory = Memcard::formattedDirectory();
  std::copy(directory.begin(), directory.end(), made.begin());
  std::uint8_t* entry = &made[3 * 128];
  std::fill_n(entry, 128, 0);
  entry[0] = 0x51;
  entry[5] = 0x20;  // 8,192 bytes
  entry[8] = entry[9] = 0xFF;
  std::copy_n("MADE", 4, entry + 10);
  for (int i = 0; i < 127; ++i) entry[127] ^= entry[i];
  std::string data(8192, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i / 128 + 1);
  std::copy(data.begin(), data.end(), made.begin() + 3 * 64 * 128);
  fs::create_directories(imagePath().parent_path());
  writeFile(imagePath(), made);

  const std::uint32_t fd = open("bu00:MADE", 0);
  ASSERT_EQ(fd, 3u);
  EXPECT_EQ(call('B', kRead, fd, 0x80092000, 8192), 0u);
  EXPECT_EQ(text(0x80092000, 8192), data);
}

TEST_F(CardTest, DirectoryScanMatchesWildcards) {
  for (const char* name : {"bu00:SAVE1", "bu00:SAVE2", "bu00:OTHER"}) {
    call('B', kClose, open(name, 0x00010200));
  }
  const std::uint32_t entry = 0x80093000;
  EXPECT_EQ(call('B', kNextFile, entry), 0u);  // no scan yet
  EXPECT_EQ(call('B', kFirstFile, put(0x80090000, "bu00:S*1"), entry), entry);
  EXPECT_EQ(text(entry, 6), std::string("SAVE1\0", 6));
  EXPECT_EQ(word(entry + 24), 8192u);
  EXPECT_EQ(word(entry + 32), 1u);
  EXPECT_EQ(call('B', kNextFile, entry), 0u);
  EXPECT_EQ(call('B', kFirstFile, put(0x80090000, "bu00:?AVE?"), entry), entry);
  EXPECT_EQ(call('B', kNextFile, entry), entry);
  EXPECT_EQ(text(entry, 5), "SAVE2");
  EXPECT_EQ(call('B', kNextFile, entry), 0u);
  // An entry address of 0 finds nothing and leaves the scan where it was.
  EXPECT_EQ(call('B', kFirstFile, put(0x80090000, "bu00:*"), 0), 0u);
  EXPECT_EQ(card().scanCursor, 1u);
}

TEST_F(CardTest, DescriptorsAndStandardStreams) {
  LogCapture log;
  EXPECT_EQ(open("bu00:MISSING", 0), kFail);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(open("bu00:F" + std::to_string(i), 0x00010200), 3 + i);
  EXPECT_EQ(open("bu00:F0", 0), kFail);  // a ninth simultaneous open
  EXPECT_EQ(call('B', kClose, 3), 3u);
  EXPECT_EQ(open("bu00:F0", 0), 3u);
  EXPECT_EQ(call('B', kClose, 11), kFail);

  EXPECT_EQ(call('B', kRead, 0, 0x80092000, 4), 0u);
  EXPECT_EQ(call('B', kWrite, 0, 0x80092000, 4), kFail);
  EXPECT_TRUE(log.has("card:error", "write on fd 0, not an open card file: -1"));
  EXPECT_EQ(call('B', kWrite, 1, put(0x80092000, "hey"), 3), 3u);
  EXPECT_TRUE(log.has("guest-stdout", "hey"));
}

// A raw frame access that failed reports failure, never success.
TEST_F(CardTest, RawFrameAccessReportsWhatHappened) {
  const std::uint32_t errors = readyEvent(0xF0000011, 0x8000);
  put(0x80094000, std::string(128, 'R'), false);
  EXPECT_EQ(call('B', kRawWrite, 0, 900, 0x80094000), 1u);
  EXPECT_EQ(call('B', kRawRead, 0, 900, 0x80095000), 1u);
  EXPECT_EQ(text(0x80095000, 128), std::string(128, 'R'));
  EXPECT_EQ(call('B', 0x0B, errors), 0u);

  EXPECT_EQ(call('B', kRawRead, 0, 2000, 0x80095000), 0u);
  EXPECT_EQ(text(0x80095000, 128), std::string(128, '\0'));
  EXPECT_EQ(call('B', 0x0B, errors), 1u);
  EXPECT_EQ(call('B', kRawWrite, 0, 2000, 0x80094000), 0u);
  EXPECT_EQ(call('B', 0x0B, errors), 1u);
}

TEST_F(CardTest, SyscallLogReportsCalledAndUnhandled) {
  LogCapture log;
  open("bu00:X", 0);
  open("bu00:X", 0);
  EXPECT_FALSE(offer('A', 0x99));
  card().syscallLog.report("at shutdown");
  EXPECT_TRUE(log.has("card", "BIOS card syscalls (at shutdown): 3 call(s), 1 unhandled. called: A0:0x99=1, "
                              "B0:0x32=2. unhandled: A0:0x99=1"));
}

}  // namespace
}  // namespace kestrun::test
