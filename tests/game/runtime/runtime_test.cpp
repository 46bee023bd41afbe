// The title runtime's override registration: the game's CD library bound at its own entry points,
// the VSync wait as the frame boundary, the resident image's overrides installed at once;
// admission of the resident executable; the input phase.
#include "game/runtime/runtime.h"

#include <algorithm>

#include "brisel/content.h"
#include "game/boot/module_images.h"
#include "game/frame/display_frame.h"
#include "game/title_machine.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

using jostleton::runtime::GuestImage;

// Exercises the title runtime against a fixture machine in three independent steps: registering
// overrides, admitting an executable, and reading the input phase. Registration is checked through
// the HLE table and the native dispatcher, admission through the image catalog and the binding
// registry, which must agree on one image identity.
TEST_F(TitleMachineTest, RegisteringOverridesBindsTheCdLibraryAndTheResidentImage) {
  const psx::cpu::ImageIdentity resident =
      core.imageCatalog().activate("jostleton-usa-resident-code", jostleton::kResidentCode, 1);
  // Binding takes the identity that activation returned, so the catalog entry has to be made
  // first.
  registry().bindAuthenticatedImage(GuestImage::resident, resident, jostleton::kResidentCode);
  runtime.registerOverrides(*game);
  for (const std::uint32_t entry : {0x8003EBF8u, 0x8003E6B0u, 0x80034C6Cu}) {
    EXPECT_NE(game->platformHle.lookup(entry), nullptr) << std::hex << entry;
  }
  EXPECT_EQ(game->platformHle.lookup(0), nullptr) << "entry points the game lacks stay unbound";
  ASSERT_NE(game->platformHle.boundVSync(), nullptr);
  EXPECT_EQ(game->platformHle.boundVSync()->address, jostleton::kVSyncWait);
  for (const std::uint32_t address : {jostleton::kDisplayFrame, jostleton::kGpuClearTable, 0x80027790u}) {
    // The dispatcher is asked by the key of the active binding, not by bare address; the ASSERT
    // stops before an empty key is dereferenced.
    const auto key = registry().activeKey(GuestImage::resident, address);
    ASSERT_TRUE(key) << std::hex << address;
    EXPECT_TRUE(core.nativeDispatcher->isInstalled(*key)) << std::hex << address;
  }
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

// A PS-X EXE of one text page at 0x80010000.
std::vector<std::uint8_t> smallExecutable() {
  // A 0x800-byte header followed by 0x800 bytes of text; header fields not written below stay
  // zero.
  std::vector<std::uint8_t> exe(0x800 + 0x800, 0);
  const char magic[] = "PS-X EXE";
  // Copies eight characters, leaving out the array's terminating zero.
  std::copy(magic, magic + 8, exe.begin());
  putWord(exe, 0x10, 0x80010000);
  putWord(exe, 0x18, 0x80010000);
  putWord(exe, 0x1C, 0x800);
  putWord(exe, 0x30, 0x801FFF00);
  // The cast keeps the low byte, so the text runs 00, 07, 0E and repeats every 256 bytes.
  for (std::size_t i = 0x800; i < exe.size(); ++i) exe[i] = static_cast<std::uint8_t>(i * 7);
  return exe;
}

TEST_F(TitleMachineTest, AdmissionPublishesTheResidentCodeAloneKeyedByTheWholeFile) {
  std::vector<std::uint8_t> broken = smallExecutable();
  // One wrong magic byte is enough for refusal. The same core then admits the good file, so a
  // refusal must leave nothing behind.
  broken[0] = 'X';
  EXPECT_FALSE(runtime.admitExecutable(core, broken).loaded);
  EXPECT_TRUE(registry().bindings().empty()) << "a refused executable binds nothing";
  EXPECT_EQ(core.imageCatalog().activeCount(), 0u);

  const std::vector<std::uint8_t> exe = smallExecutable();
  const psx::cpu::PsxExeLoad load = runtime.admitExecutable(core, exe);
  ASSERT_TRUE(load.loaded) << load.error;
  const auto active = core.imageCatalog().activeResidencies();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].name, "jostleton-usa-resident-code");
  ASSERT_EQ(active[0].ranges.size(), 1u);
  EXPECT_EQ(active[0].ranges[0].begin, 0x10000u);
  // The range runs past this file's text, which ends at 0x10800, so it does not follow the file's
  // size.
  EXPECT_EQ(active[0].ranges[0].end, 0x6E9F0u);
  EXPECT_EQ(active[0].digestPrefix, jostleton::digestPrefix(brisel::content::sha256(exe)));
  EXPECT_TRUE(std::any_of(core.imageCatalog().entries.begin(), core.imageCatalog().entries.end(),
                          [](const auto& e) { return e.name == "jostleton-usa-resident" && !e.active; }));
  ASSERT_EQ(registry().bindings().size(), 1u);
  EXPECT_EQ(registry().bindings()[0].identity, load.image);
}

TEST_F(TitleMachineTest, TheInputPhaseJoinsTheLowBitsOfTwoGameWords) {
  core.mem_w32(0x8009F658, 0xAB123456, psx::cpu::ExecutableWriteSource::mapped_store);
  core.mem_w32(0x8009F8A4, 0xCD654321, psx::cpu::ExecutableWriteSource::mapped_store);
  // The low 24 bits of each word are kept, the first word's on top: 0x123456 and 0x654321. The AB
  // and CD bytes must vanish.
  EXPECT_EQ(runtime.inputPhase(core), 0x123456654321u);
}

}  // namespace
}  // namespace kestrun::test
