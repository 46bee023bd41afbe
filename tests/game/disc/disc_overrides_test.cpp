// The native file read over a disc image of our own: modules authenticated before the read
// returns, failed reads reported to the game.
#include "game/disc/disc_overrides.h"

#include "game/boot/module_images.h"
#include "game/title_machine.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

using jostleton::runtime::GuestImage;

void discOverlayNote(Core*) {}

constexpr std::uint32_t kDiscSectors = 136;  // whole hunks of eight sectors
constexpr std::uint32_t kGoodLba = 10;  // overlay dat28272, 38 sectors
constexpr std::uint32_t kBadLba = 50;   // overlay dat22510, 71 sectors, one byte differs from its digest
constexpr std::uint32_t kFileRecord = 0x80080000;
constexpr std::uint32_t kBaseLba = 0x800637B8;
constexpr std::uint32_t kReadStatus = 0x800637B4;

std::vector<std::uint8_t> sectorBytes(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint8_t> bytes(std::size_t{count} * kDataSectorSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>((i + first * kDataSectorSize) * 131 >> 3);
  }
  return bytes;
}

std::string discDigestOf(const std::vector<std::uint8_t>& bytes) {
  return brisel::content::sha256_hex(brisel::content::sha256(bytes));
}

// The disc and the title data that names its modules.
struct ShapedDisc {
  ShapedDisc() {
    std::vector<std::uint8_t> user = sectorBytes(0, kDiscSectors);
    good.assign(user.begin() + kGoodLba * kDataSectorSize, user.begin() + (kGoodLba + 38) * kDataSectorSize);
    std::vector<std::uint8_t> expectedBad(user.begin() + kBadLba * kDataSectorSize,
                                          user.begin() + (kBadLba + 71) * kDataSectorSize);
    user[kBadLba * kDataSectorSize + 777] ^= 0x10;
    goodDigest = discDigestOf(good);
    badDigest = discDigestOf(expectedBad);
    data.nested[1].lba = kGoodLba;
    data.nested[1].expectedDigest = goodDigest;
    data.nested[4].lba = kBadLba;
    data.nested[4].expectedDigest = badDigest;
    std::string error;
    made = makeChd(wrapMode2Form1(user), dir / "shaped.chd", &error, {0, "none"});
    EXPECT_TRUE(made) << error;
  }

  TempDir dir;
  std::vector<std::uint8_t> good;
  std::string goodDigest, badDigest;
  jostleton::TitleData data = jostleton::kRetail;
  bool made = false;
};

class CdFileReadTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(disc.made);
    ASSERT_TRUE(game->disc.openImage((disc.dir / "shaped.chd").string()));
    core.mem_w32(kFileRecord, 4, psx::cpu::ExecutableWriteSource::mapped_store);
    core.mem_w32(kBaseLba, 6, psx::cpu::ExecutableWriteSource::mapped_store);
    core.mem_w32(kReadStatus, 9, psx::cpu::ExecutableWriteSource::mapped_store);
  }

  // Reads `count` sectors of the file from `first` (relative to LBA 10) to the overlay address.
  std::uint32_t read(std::uint32_t first, std::uint32_t count) {
    core.gpr[psx::cpu::kA0] = kFileRecord;
    core.gpr[psx::cpu::kA1] = first;
    core.gpr[psx::cpu::kA2] = jostleton::kMenuImageBase;
    core.gpr[psx::cpu::kA3] = count;
    jostleton::cdFileRead(&core);
    EXPECT_EQ(core.mem_r32(kReadStatus), 0u);
    return core.gpr[psx::cpu::kV0];
  }
  bool installed(GuestImage image, std::uint32_t address) {
    const auto key = jostleton::session(core).execution.activeKey(image, address);
    return key && core.nativeDispatcher->isInstalled(*key);
  }
  jostleton::runtime::GuestExecution& registry() { return jostleton::session(core).execution; }

  ShapedDisc disc;
  jostleton::Runtime runtime{disc.data};
  std::unique_ptr<Game> game = std::make_unique<Game>(runtime);
  Core& core = game->core;
};

TEST_F(CdFileReadTest, AModuleReadLandsAndIsBoundBeforeTheReadReturns) {
  registry().registerOverride(GuestImage::dat28272, 0x800B4000, "overlay note", discOverlayNote);
  EXPECT_EQ(read(0, 38), 0u);
  std::vector<std::uint8_t> landed(disc.good.size());
  for (std::size_t i = 0; i < landed.size(); ++i) landed[i] = core.mem_r8(jostleton::kMenuImageBase + static_cast<std::uint32_t>(i));
  EXPECT_EQ(landed, disc.good);
  EXPECT_TRUE(installed(GuestImage::dat28272, 0x800B4000));

  // The same place read with another sector count is no module read: the written sectors retire
  // the overlay's overrides inside them, and nothing new is published.
  EXPECT_EQ(read(0, 37), 0u);
  EXPECT_FALSE(installed(GuestImage::dat28272, 0x800B4000));
}

TEST_F(CdFileReadTest, BytesThatFailAuthenticationOrADiscThatEndsFailTheRead) {
  LogCapture log;
  EXPECT_EQ(read(kBadLba - kGoodLba, 71), 0xFFFFFFFFu);
  EXPECT_TRUE(registry().bindings().empty());
  EXPECT_TRUE(log.contains("completed jostleton-usa-dat22510 read failed image authentication"));

  EXPECT_EQ(read(kDiscSectors - kGoodLba - 2, 5), 0xFFFFFFFFu);
  EXPECT_TRUE(log.has("jostleton-cd:error", "native file read failed at LBA 136 (2/5)"));

  // A sector count past what main RAM holds is refused before anything is read or written.
  const auto ram = core.ram;
  for (const std::uint32_t count : {1025u, 0xFFFFFFFFu}) {
    EXPECT_EQ(read(0, count), 0xFFFFFFFFu) << count;
    EXPECT_TRUE(log.has("jostleton-cd:error", fmt::format("native file read of {} sector(s) to 0x{:08X} refused: "
                                                          "more than main RAM holds",
                                                          count, jostleton::kMenuImageBase)));
  }
  EXPECT_TRUE(core.ram == ram);
}

}  // namespace
}  // namespace kestrun::test
