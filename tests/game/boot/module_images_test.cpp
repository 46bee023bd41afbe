// Modules read from the disc: exact bytes are published and bound with their overrides; anything
// else publishes nothing.
#include "game/boot/module_images.h"

#include <stdexcept>

#include "game/execution/guest_execution.h"
#include "game/title_machine.h"

namespace kestrun::test {
namespace {

using jostleton::AuthenticatedModuleSpec;
using jostleton::runtime::GuestImage;

// The notes do nothing when called. The tests ask only whether an override is installed, not what
// it runs.
void bootNote(Core*) {}
void overlayNote(Core*) {}

std::vector<std::uint8_t> moduleBytes(std::uint32_t sectors, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(std::size_t{sectors} * 2048);
  // The sector number i >> 11 is added because 31 * 2048 is a multiple of 256, so without it every
  // sector would hold the same bytes. With seed 1, sector 0 starts with 1 and sector 1 with 2.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 11));
  return bytes;
}

std::string digestOf(const std::vector<std::uint8_t>& bytes) {
  return brisel::content::sha256_hex(brisel::content::sha256(bytes));
}

// The retail data with the modules' digests and witnesses taken from our own bytes.
struct ShapedModules {
  ShapedModules() {
    // The entry word goes in before the digest is taken, since the digest has to cover it. The
    // other way round, the boot bytes would never match.
    putWitness(boot, jostleton::kRetail.boot.loadAddress + 0x100, 0);
    bootDigest = digestOf(boot);
    overlayADigest = digestOf(overlayA);
    overlayBDigest = digestOf(overlayB);
    data.boot.expectedDigest = bootDigest;
    data.boot.expectedEntryWord = jostleton::kRetail.boot.loadAddress + 0x100;
    data.nested[0].expectedDigest = overlayADigest;  // dat28136, 42 sectors
    data.nested[1].expectedDigest = overlayBDigest;  // dat28272, 38 sectors
  }
  static void putWitness(std::vector<std::uint8_t>& bytes, std::uint32_t word, std::size_t at) {
    // Stores the word low byte first, as the guest reads it: 0x80078D90 becomes 90 8D 07 80.
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (8 * i));
  }

  std::vector<std::uint8_t> boot = moduleBytes(189, 1);
  std::vector<std::uint8_t> overlayA = moduleBytes(42, 2);
  std::vector<std::uint8_t> overlayB = moduleBytes(38, 3);
  std::string bootDigest, overlayADigest, overlayBDigest;
  // Members are initialised before the constructor's body runs, so the body edits a full copy of
  // the retail data and leaves kRetail as it is.
  jostleton::TitleData data = jostleton::kRetail;
};

class ModuleImagesTest : public ::testing::Test {
 public:
  void land(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    // Only puts the bytes into guest RAM. A test must do this before it reports the read as
    // complete, because the completion call is given an address and a sector count but no bytes.
    core.mem_write(address, bytes.data(), bytes.size(), psx::cpu::ExecutableWriteSource::mapped_store);
  }
  bool installed(GuestImage image, std::uint32_t address) {
    const auto key = jostleton::session(core).execution.activeKey(image, address);
    // An image that is not bound yields no key, which counts as not installed.
    return key && core.nativeDispatcher->isInstalled(*key);
  }
  jostleton::runtime::GuestExecution& registry() { return jostleton::session(core).execution; }

  ShapedModules modules;
  // Declaration order matters here: the runtime is built from modules.data and the game from the
  // runtime, and they are destroyed in reverse.
  jostleton::Runtime runtime{modules.data};
  std::unique_ptr<Game> game = std::make_unique<Game>(runtime);
  Core& core = game->core;
};

constexpr std::uint32_t kBootLba = 35799;
constexpr std::uint32_t kBootBase = 0x80078C90;

TEST_F(ModuleImagesTest, ExactBootBytesAreBoundWithTheirOverrides) {
  registry().registerOverride(GuestImage::boot, 0x8008ADA4, "boot note", bootNote);
  land(kBootBase, modules.boot);
  // The right bytes are already in RAM, but 188 sectors is one short of the module. The count
  // alone makes this no module read, which is a different result from a failed one.
  EXPECT_EQ(jostleton::completeBootImageRead(core, kBootLba, kBootBase, 188), jostleton::notThisModule);
  EXPECT_TRUE(registry().bindings().empty());

  LogCapture log;
  EXPECT_EQ(jostleton::completeBootImageRead(core, kBootLba, kBootBase, 189), jostleton::authenticatedModule);
  EXPECT_TRUE(installed(GuestImage::boot, 0x8008ADA4));
  // 189 sectors of 2048 bytes are 387072 bytes, so the published range is 0x78C90 to 0xD7490.
  const auto image = core.imageCatalog().resolve(GuestAddressRange{0x78C90, 0x78C90 + 387072});
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(core.imageCatalog().describe(*image)->name, "jostleton-usa-boot");
  EXPECT_TRUE(log.contains("authenticated jostleton-usa-boot image generation"));
  EXPECT_TRUE(log.contains("2 content witnesses (sha256 plus the table-of-contents entry word)"));
}

TEST_F(ModuleImagesTest, AFlippedByteOrAnotherEntryWordPublishesNothing) {
  registry().registerOverride(GuestImage::boot, 0x8008ADA4, "boot note", bootNote);
  // Offset 5000 lies in the third sector and touches only the digest. Offset 0 is the low byte of
  // the entry word, so that flip spoils both witnesses.
  for (const std::size_t at : {std::size_t{5000}, std::size_t{0}}) {
    SCOPED_TRACE(at);
    std::vector<std::uint8_t> bytes = modules.boot;
    bytes[at] ^= 1;
    land(kBootBase, bytes);
    LogCapture log;
    EXPECT_EQ(jostleton::completeBootImageRead(core, kBootLba, kBootBase, 189), jostleton::failedModule);
    EXPECT_TRUE(registry().bindings().empty());
    EXPECT_FALSE(installed(GuestImage::boot, 0x8008ADA4));
    EXPECT_TRUE(log.contains("completed jostleton-usa-boot read failed image authentication"));
  }
}

TEST_F(ModuleImagesTest, AnOverlayReadOverAnotherRetiresIt) {
  // Overlay B (38 sectors) first, then overlay A (42 sectors) over all of it.
  registry().registerOverride(GuestImage::dat28272, 0x800B4000, "overlay B note", overlayNote);
  land(jostleton::kMenuImageBase, modules.overlayB);
  EXPECT_EQ(jostleton::NestedModuleImage::offer(core, 28272, jostleton::kMenuImageBase, 38), jostleton::authenticatedModule);
  EXPECT_TRUE(installed(GuestImage::dat28272, 0x800B4000));

  land(jostleton::kMenuImageBase, modules.overlayA);
  // Nothing in the test unbinds overlay B. Its 38 sectors lie wholly under the 42 of overlay A, so
  // its binding goes entirely instead of being cut down.
  EXPECT_EQ(jostleton::NestedModuleImage::offer(core, 28136, jostleton::kMenuImageBase, 42), jostleton::authenticatedModule);
  ASSERT_EQ(registry().bindings().size(), 1u);
  EXPECT_EQ(registry().bindings()[0].image, GuestImage::dat28136);
  EXPECT_FALSE(installed(GuestImage::dat28272, 0x800B4000));
}

TEST_F(ModuleImagesTest, ASpecThatFailsItsOwnCheckIsALogicError) {
  // No module bytes are landed in this test, so the exception has to come from the spec itself and
  // not from a failed comparison with RAM.
  AuthenticatedModuleSpec spec = modules.data.boot;
  spec.bytes += 1;
  EXPECT_THROW(jostleton::completeModuleImageRead(core, spec, kBootLba, kBootBase, 189), std::logic_error);
  // Starts again from the good spec, so the second exception can come only from the entry word.
  spec = modules.data.boot;
  spec.expectedEntryWord = 0x80000000;  // outside the module
  EXPECT_THROW(jostleton::completeModuleImageRead(core, spec, kBootLba, kBootBase, 189), std::logic_error);
}

}  // namespace
}  // namespace kestrun::test
