// Guest code modules published from CD transfers that land in the title's code-module window.

#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/core/code_module.h"
#include "runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

// The range sits in a public field that the override reads on each call, so a test can change the
// window after the machine has been built.
class WindowRuntime final : public psx::game::GameRuntime {
 public:
  GuestAddressRange guestCodeModuleWindow() const override { return window; }
  GuestAddressRange window{0x40000, 0x48000};
};

class CodeModuleTest : public ::testing::Test {
 protected:
  // Initialisation follows the order of declaration: the runtime is built first, then the game
  // that is given it, and last the reference into the game's own core. Moving a field would bind a
  // reference to an object that does not exist yet.
  CodeModuleTest() : game(std::make_unique<Game>(runtime)), core(game->core) {}
  std::size_t images() const { return game->core.imageCatalog().activeCount(); }

  WindowRuntime runtime;
  std::unique_ptr<Game> game;
  Core& core;
};

TEST_F(CodeModuleTest, FirstLandingInsideTheWindowPublishesTheWholeWindowOnce) {
  LogCapture log;
  // This byte is in the window but outside the landing at 0x41000, so the digest below matches
  // only if the whole 0x8000 bytes were hashed.
  core.ram[0x40000] = 0x42;
  psx::code_module::publishLanding(core, {0x41000, 0x42000});
  ASSERT_EQ(images(), 1u);
  const auto image = core.imageCatalog().resolve(GuestAddressRange{0x40000, 0x48000});
  ASSERT_TRUE(image.has_value());
  const auto& entry = core.imageCatalog().entries.back();
  const auto expected = psx::code_module::digest(std::span<const std::uint8_t>(core.ram.data() + 0x40000, 0x8000));
  EXPECT_EQ(entry.name, "guest-code-module SHA-256 " + expected.hex);
  EXPECT_EQ(entry.digestPrefix, expected.prefix);
  EXPECT_TRUE(log.contains("activated guest code module 0x80040000..0x80048000 (image 1 generation 1) after a CD "
                           "transfer landed at 0x80041000"));
  // A different part of the same window: the image already published covers it, so the count stays
  // at one.
  psx::code_module::publishLanding(core, {0x43000, 0x44000});
  EXPECT_EQ(images(), 1u);
}

TEST_F(CodeModuleTest, LandingsOutsideOrAcrossTheWindowPublishNothing) {
  // One byte past the window's end is enough to refuse a landing; the next two start below the
  // window and span no bytes.
  psx::code_module::publishLanding(core, {0x47000, 0x48001});
  psx::code_module::publishLanding(core, {0x3F000, 0x40010});
  psx::code_module::publishLanding(core, {0x41000, 0x41000});
  EXPECT_EQ(images(), 0u);
  // An empty window contains no landing, so the range that published an image above now publishes
  // none.
  runtime.window = {0, 0};
  psx::code_module::publishLanding(core, {0x41000, 0x42000});
  EXPECT_EQ(images(), 0u);
}

TEST_F(CodeModuleTest, PartlyCoveredWindowStillGetsItsOwnImage) {
  // The boot image overlaps only the upper half, 0x44000 to 0x48000, which does not count as the
  // window being published.
  core.imageCatalog().activate("boot", {0x44000, 0x50000}, 1);
  psx::code_module::publishLanding(core, {0x40000, 0x41000});
  EXPECT_EQ(images(), 2u);
}

TEST(CodeModuleDigest, PrefixIsTheFirstSixteenHexDigits) {
  const std::uint8_t bytes[] = {1, 2, 3};
  const auto d = psx::code_module::digest(bytes);
  ASSERT_EQ(d.hex.size(), 64u);
  EXPECT_EQ(d.prefix, std::stoull(d.hex.substr(0, 16), nullptr, 16));
}

}  // namespace
}  // namespace kestrun::test
