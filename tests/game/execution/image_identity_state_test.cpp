// The registry's saved bindings and the title's save-state section: a whole machine state round
// trip rebinds the images the state names (residency gaps retired, a module the title wrote its
// own data into still bound), every malformed or foreign record set is refused with nothing
// staged, and records the registry cannot bind change nothing.
#include "game/execution/image_identity_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "brisel/content.h"
#include "game/boot/module_images.h"
#include "game/title_machine.h"
#include "runtime/psx/state/machine_state.h"

namespace kestrun::test {
namespace {

using jostleton::runtime::BoundImageRecord;
using jostleton::runtime::GuestImage;
using psx::cpu::ImageIdentity;
using psx::cpu::NativeKey;
using Records = std::vector<BoundImageRecord>;

// One empty routine serves for all overrides here, since the tests tell them apart by image and
// address.
void routine(Core*) {}

// Ranges are RAM offsets with the end left out, while the override addresses below are guest
// addresses: 0x80020000 is offset 0x20000.
constexpr GuestAddressRange kResident{0x10000, 0x6E9F0};
constexpr GuestAddressRange kBoot{0x78C90, 0xD7490};
// Lies wholly inside kBoot, so loading the menu leaves the boot module a piece on each side:
// 0x78C90 to 0xB32B4 and 0xBB2B4 to 0xD7490.
constexpr GuestAddressRange kMenu{0xB32B4, 0xBB2B4};
constexpr std::uint32_t kResidentOverride = 0x80020000;
constexpr std::uint32_t kBootLow = 0x80080000;
constexpr std::uint32_t kBootUnderMenu = 0x800B4000;  // inside the menu's range
constexpr std::uint32_t kBootHigh = 0x800C0000;
// The same address as kBootUnderMenu on purpose. Only the image tells the two overrides apart, so
// a lookup by address alone would mix them up.
constexpr std::uint32_t kMenuOverride = 0x800B4000;
constexpr std::uint64_t kResidentDigest = 0x1122334455667788;

class ImageIdentityTest : public TitleMachineTest {
 public:
  // Fills the range with a pattern and publishes it under the name, with the digest the title
  // authenticates the module by (the pattern stands for the module's bytes).
  ImageIdentity publishModule(GuestImage image, std::string_view name, GuestAddressRange range, std::uint8_t seed) {
    // The seed makes generations differ in every byte, so a restore that brought back the bindings
    // but not the RAM would still be noticed.
    for (std::uint32_t a = range.begin; a < range.end; ++a) core.ram[a] = static_cast<std::uint8_t>(a * 7 + seed);
    // Comes before the new image is bound, so older bindings give up the range first. This is what
    // cuts the boot module when the menu is loaded over it.
    registry().retireImagesOverlapping(range);
    const jostleton::TitleData& data = jostleton::titleData(core);
    // Any image other than the menu gets the boot module's digest, so this helper suits only those
    // two.
    const std::uint64_t digest = jostleton::expectedDigestPrefix(image == GuestImage::menu ? data.menu : data.boot);
    const ImageIdentity id = core.imageCatalog().activate(name, range, digest);
    registry().bindAuthenticatedImage(image, id, range);
    return id;
  }
  std::uint64_t hashOf(GuestAddressRange range) {
    // Hashes what RAM holds now, not what was published, so the result changes as soon as the
    // range is written to.
    return jostleton::digestPrefix(brisel::content::sha256(
        std::span<const std::uint8_t>(core.ram.data() + range.begin, range.end - range.begin)));
  }

  // The resident image, the boot module and the menu loaded over the boot module's middle, with
  // an override in each and one of the boot module's under the menu.
  void bindThree() {
    auto& r = registry();
    // Registered before any image is bound, so each override is installed by its image's binding.
    r.registerOverride(GuestImage::resident, kResidentOverride, "resident", routine);
    r.registerOverride(GuestImage::boot, kBootLow, "boot-low", routine);
    r.registerOverride(GuestImage::boot, kBootUnderMenu, "boot-under-menu", routine);
    r.registerOverride(GuestImage::boot, kBootHigh, "boot-high", routine);
    r.registerOverride(GuestImage::menu, kMenuOverride, "menu", routine);
    const ImageIdentity resident = core.imageCatalog().activate("jostleton-usa-resident-code", kResident, kResidentDigest);
    r.bindAuthenticatedImage(GuestImage::resident, resident, kResident);
    publishModule(GuestImage::boot, "jostleton-usa-boot", kBoot, 1);
    // The menu has to come after the boot module: published first, it would be retired by the boot
    // module's load. The order also fixes the records that the tests index: 0 resident, 1 boot, 2
    // menu.
    publishModule(GuestImage::menu, "jostleton-usa-menu", kMenu, 2);
  }

  bool installed(GuestImage image, std::uint32_t address) {
    const auto key = registry().activeKey(image, address);
    return key && core.nativeDispatcher->isInstalled(*key);
  }

  // The port's refusal of a payload, or "" when it loads.
  std::string loadRefusal(const std::vector<std::uint8_t>& payload) {
    psx::platform::BlobReader in(payload);
    std::string error;
    auto* port = registry().statePort();
    const bool loaded = port->load(in, error);
    // Checked after every load, so a refusal that leaves something staged fails here, whichever
    // case caused it.
    EXPECT_EQ(port->staged(), loaded) << "a refused load stages nothing";
    return loaded ? "" : error;
  }
};

std::vector<std::uint8_t> payloadOf(const Records& records) {
  psx::platform::BlobWriter out;
  // The writer takes the records as they are, without checking them, so the tests can turn broken
  // records into payloads.
  jostleton::runtime::writeBoundImages(out, records);
  return out.bytes;
}

TEST_F(ImageIdentityTest, SavedBindingsComeBackAfterAMachineStateRoundTrip) {
  bindThree();
  const Records saved = registry().boundImages();
  // Stops here on a mismatch, since the lines below index three records.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].name, "jostleton-usa-resident-code");
  EXPECT_EQ(saved[1].image, GuestImage::boot);
  EXPECT_EQ(saved[1].residency.size(), 2u) << "the menu cut the boot module in two";
  EXPECT_EQ(saved[1].residency[0].end, kMenu.begin);
  EXPECT_EQ(saved[1].residency[1].begin, kMenu.end);
  EXPECT_EQ(saved[2].image, GuestImage::menu);

  psx::state::MachineState state(*game);
  std::string error;
  const auto first = state.capture(error);
  ASSERT_TRUE(first) << error;

  // Change the machine: drop the menu and load another boot generation.
  core.imageCatalog().deactivate(registry().bindings().back().identity);
  registry().unbindImage(GuestImage::menu);
  // Seed 9 in place of 1 gives other bytes under the same name and range. It also covers the whole
  // boot range, so the machine now has one boot piece where the saved state has two.
  publishModule(GuestImage::boot, "jostleton-usa-boot", kBoot, 9);

  LogCapture log;
  ASSERT_TRUE(state.restore(*first, error)) << error;
  // Compares whole records, so names, digests, published ranges and surviving pieces must all come
  // back, in the same order.
  EXPECT_EQ(registry().boundImages(), saved);
  EXPECT_TRUE(registry().ownsEveryActiveResidency());
  EXPECT_EQ(core.imageCatalog().activeCount(), 3u);
  EXPECT_TRUE(installed(GuestImage::resident, kResidentOverride));
  EXPECT_TRUE(installed(GuestImage::boot, kBootLow));
  EXPECT_TRUE(installed(GuestImage::boot, kBootHigh));
  // The override is still registered and its image is bound again, but its address falls in the
  // piece the menu took. Installing it would put boot code's override over the menu's bytes.
  EXPECT_FALSE(installed(GuestImage::boot, kBootUnderMenu)) << "a residency gap keeps its overrides out";
  EXPECT_TRUE(installed(GuestImage::menu, kMenuOverride));
  EXPECT_TRUE(log.has("jostleton-module", "restored jostleton-usa-boot identity over 2 surviving range(s) of "
                                          "0x078C90..0x0D7490"));
  // The restore uses up the staged records, so none are left for a later restore to pick up.
  EXPECT_FALSE(registry().statePort()->staged());

  const auto second = state.capture(error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(*second, *first) << "capture, restore, capture is byte-identical";
}

TEST_F(ImageIdentityTest, AModuleTheTitleWroteDataIntoComesBackBound) {
  auto& r = registry();
  r.registerOverride(GuestImage::resident, kResidentOverride, "resident", routine);
  r.registerOverride(GuestImage::boot, kBootLow, "boot-low", routine);
  r.registerOverride(GuestImage::boot, kBootHigh, "boot-high", routine);
  const ImageIdentity resident = core.imageCatalog().activate("jostleton-usa-resident-code", kResident, kResidentDigest);
  r.bindAuthenticatedImage(GuestImage::resident, resident, kResident);
  publishModule(GuestImage::boot, "jostleton-usa-boot", kBoot, 1);
  // After boot the title keeps its own data words inside the boot module's authenticated range
  // (its scene machine, menu screen and a counter), so those bytes no longer hash to the module.
  const std::uint64_t authenticated = hashOf(kBoot);
  const std::uint32_t dataWords[] = {0x8009F658, 0x8009F8A4, 0x8009AD94};
  // Each word carries the low half of its own address, so 0x8009F658 gets 0xC0DEF658 and a value
  // that returns to the wrong place is seen.
  auto word = [](std::uint32_t at) { return 0xC0DE0000 | (at & 0xFFFF); };
  for (const std::uint32_t at : dataWords) core.mem_w32(at, word(at), psx::cpu::ExecutableWriteSource::cpu);
  // Makes sure the writes really changed the hash. Otherwise the test would pass even if a restore
  // compared RAM with the module's digest.
  ASSERT_NE(hashOf(kBoot), authenticated);
  const Records saved = r.boundImages();
  ASSERT_EQ(saved.size(), 2u);
  // A data write by the CPU does not cut the module's residency, unlike loading another module
  // over it.
  ASSERT_EQ(saved[1].residency.size(), 1u) << "the data words leave the module wholly resident";
  ASSERT_EQ(saved[1].residency[0].end - saved[1].residency[0].begin, kBoot.end - kBoot.begin);

  psx::state::MachineState state(*game);
  std::string error;
  const auto captured = state.capture(error);
  ASSERT_TRUE(captured) << error;

  // Leave the module: another generation over other bytes.
  publishModule(GuestImage::boot, "jostleton-usa-boot", kBoot, 9);

  LogCapture log;
  ASSERT_TRUE(state.restore(*captured, error)) << error;
  EXPECT_EQ(r.boundImages(), saved);
  EXPECT_TRUE(installed(GuestImage::boot, kBootLow));
  EXPECT_TRUE(installed(GuestImage::boot, kBootHigh));
  EXPECT_TRUE(installed(GuestImage::resident, kResidentOverride));
  // The words must return as the title left them: the module comes back bound with the title's own
  // data inside it, not with its original bytes.
  for (const std::uint32_t at : dataWords) EXPECT_EQ(core.mem_r32(at), word(at));
  EXPECT_TRUE(log.has("jostleton-module", "restored jostleton-usa-boot identity over 1 surviving range(s) of "
                                          "0x078C90..0x0D7490"));
  EXPECT_FALSE(log.contains("jostleton-module:error")) << log.all();
}

TEST_F(ImageIdentityTest, PayloadsThatDoNotFitAreRefusedWithTheirSentence) {
  bindThree();
  const Records good = registry().boundImages();
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> payload;
    std::string sentence;
  };
  auto edited = [&](std::function<void(Records&)> edit) {
    // The edit is captured by value because the returned function outlives the parameter. Each
    // call edits its own copy of the good records, so the cases do not affect one another.
    return [&good, edit] {
      Records records = good;
      edit(records);
      return payloadOf(records);
    };
  };
  const std::vector<std::uint8_t> full = payloadOf(good);
  // Each sentence is matched in full, so the table also fixes the order of the checks. A record
  // that breaks two rules must report the one tested first, and a new check put in between can
  // change which sentence comes out. The cases run from the shape of the payload, through the form
  // of the records, to whether they fit this title and the executable it runs.
  const Case cases[] = {
      {"no record", edited([](Records& r) { r.clear(); }), "the image-identity section names 0 images"},
      {"seventeen records", [] { std::vector<std::uint8_t> p{17, 0, 0, 0}; return p; },
       "the image-identity section names 17 images"},
      {"cut inside the first record's header", [&] { return std::vector<std::uint8_t>(full.begin(), full.begin() + 20); },
       "the image-identity section is truncated or oversized at record 0"},
      {"a name of 65 bytes", edited([](Records& r) { r[0].name.assign(65, 'x'); }),
       "the image-identity section is truncated or oversized at record 0"},
      {"65 ranges", edited([](Records& r) { r[1].residency.assign(65, GuestAddressRange{0x78C90, 0x78C94}); }),
       "the image-identity section is truncated or oversized at record 1"},
      {"image 8", edited([](Records& r) { r[2].image = static_cast<GuestImage>(8); }),
       "the image-identity section names logical image 8, which this title lacks"},
      {"cut inside the ranges", [&] { return std::vector<std::uint8_t>(full.begin(), full.end() - 4); },
       "the image-identity section is truncated in record 2"},
      {"an empty name", edited([](Records& r) { r[2].name.clear(); }),
       "image '' has no name or a published range outside main RAM"},
      {"a range past main RAM", edited([](Records& r) { r[2].published.end = 0x200004; }),
       "image 'jostleton-usa-menu' has no name or a published range outside main RAM"},
      {"no surviving range", edited([](Records& r) { r[2].residency.clear(); }),
       "image 'jostleton-usa-menu' carries no surviving range"},
      {"overlapping ranges",
       edited([](Records& r) { r[1].residency = {{0x78C90, 0x80000}, {0x7FFF0, 0x90000}}; }),
       "image 'jostleton-usa-boot' carries a surviving range that is empty, out of order, overlapping, or outside "
       "its published range"},
      {"a range beyond the published end", edited([](Records& r) { r[2].residency = {{0xB32B4, 0xBB2B8}}; }),
       "image 'jostleton-usa-menu' carries a surviving range that is empty, out of order, overlapping, or outside "
       "its published range"},
      {"an image twice", edited([](Records& r) { r[2].image = GuestImage::boot; }),
       "the image-identity section binds image 'jostleton-usa-menu' twice"},
      {"no resident executable", edited([](Records& r) { r.erase(r.begin()); }),
       "the image-identity section carries no resident executable"},
      {"another image's name", edited([](Records& r) { r[2].name = "jostleton-usa-dat28136"; }),
       "image 'jostleton-usa-dat28136' over 0x0B32B4..0x0BB2B4 is not what this title publishes as its menu image"},
      {"another published range",
       edited([](Records& r) {
         r[2].published = {0xB32B0, 0xBB2B4};
         // The residency moves with the published range, or the record would be refused for a
         // piece outside it. The range now also overlaps the boot module's first piece by four
         // bytes, so the expected sentence shows that the published range is checked before
         // overlaps between images.
         r[2].residency = {r[2].published};
       }),
       "image 'jostleton-usa-menu' over 0x0B32B0..0x0BB2B4 is not what this title publishes as its menu image"},
      {"two records holding the same bytes", edited([](Records& r) { r[1].residency = {kBoot}; }),
       "images 'jostleton-usa-boot' and 'jostleton-usa-menu' carry overlapping surviving ranges"},
      {"another resident executable", edited([](Records& r) { r[0].digestPrefix ^= 1; }),
       "the resident executable's digest 0x1122334455667789 is not that of the executable this run admitted "
       "(0x1122334455667788)"},
      {"a module of another digest", edited([](Records& r) { r[2].digestPrefix ^= 0x80; }),
       fmt::format("image 'jostleton-usa-menu' names the digest 0x{:016X}, not the 0x{:016X} this title "
                   "authenticates its menu image by",
                   good[2].digestPrefix ^ 0x80, good[2].digestPrefix)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadRefusal(c.payload()), c.sentence);
  }
  // Touching ranges are not overlapping.
  EXPECT_EQ(loadRefusal(edited([](Records& r) { r[1].residency = {{0x78C90, 0x80000}, {0x80000, 0xB32B4}}; })()), "");
}

TEST_F(ImageIdentityTest, AnImageOutsideTheTitleRefusesSaveAndLoad) {
  bindThree();
  // The payload is taken while every active image still belongs to the title, so the load below is
  // refused because of the machine and not because of the payload.
  const std::vector<std::uint8_t> payload = payloadOf(registry().boundImages());
  // Overlaps none of the title's images. Being active without a binding is enough for both
  // refusals.
  core.imageCatalog().activate("foreign", {0x150000, 0x151000}, 1);
  psx::platform::BlobWriter out;
  std::string error;
  EXPECT_FALSE(registry().statePort()->save(out, error));
  EXPECT_EQ(error, "an active image residency is not one of this title's bindings, so the image identity is not the "
                   "title's to record");
  // The refusal comes before anything is written, so a failed save leaves no partial section
  // behind.
  EXPECT_TRUE(out.bytes.empty());
  EXPECT_EQ(loadRefusal(payload), "an active image residency is not one of this title's bindings, so restoring the "
                                  "title's would leave it describing bytes the state replaces");
}

// Records the registry cannot bind (an override of the image outside the record's range) are
// refused by the port's load and by the restore itself before it changes anything.
TEST_F(ImageIdentityTest, RecordsTheRegistryCannotBindChangeNothing) {
  bindThree();
  // This image is not bound, so an address can be registered without being held against a range.
  // The conflict appears only when a record claims the image.
  registry().registerOverride(GuestImage::dat28136, 0x80150000, "overlay", routine);
  Records records = registry().boundImages();
  // The record is well formed in itself: it has a name, a range inside main RAM and one piece that
  // fills it. Only the override at offset 0x150000, far past 0xC0000, stops it.
  records.push_back({GuestImage::dat28136, "x", 1, {0xB32B4, 0xC0000}, {{0xB32B4, 0xC0000}}});
  std::string error;
  EXPECT_FALSE(registry().canRestore(records, error));
  EXPECT_EQ(error, "image 'x' over 0x0B32B4..0x0C0000 cannot hold its override overlay at 0x80150000");
  const Records before = registry().boundImages();
  // Counts catalog entries as well as bindings, since an image activated and then given up could
  // leave an entry that the bindings do not show.
  const std::size_t entries = core.imageCatalog().entries.size();
  // The restore is called without heeding canRestore, so it has to make the same check itself and
  // throw before it touches the three good records ahead of the bad one.
  EXPECT_THROW(registry().restoreBoundImages(records), std::invalid_argument);
  EXPECT_EQ(registry().boundImages(), before);
  EXPECT_EQ(core.imageCatalog().entries.size(), entries) << "no image was activated";
  EXPECT_TRUE(installed(GuestImage::menu, kMenuOverride));
  EXPECT_TRUE(installed(GuestImage::boot, kBootLow));
  // The piece now starts where the published range ends, and the end is not part of the range. The
  // override still does not fit, but the error names the piece, so the form of a record is checked
  // first.
  records[3].residency = {{0xC0000, 0xC1000}};
  EXPECT_FALSE(registry().canRestore(records, error));
  EXPECT_EQ(error, "image 'x' carries a surviving range that is empty, out of order, overlapping, or outside its "
                   "published range");
}

TEST_F(ImageIdentityTest, RecordsWhoseResidencyIsEmptyAfterGapsEndTheProcess) {
  bindThree();
  Records records = registry().boundImages();
  records[2].residency = {kMenu};
  // Calls the registry directly and not through the port, so the same three images are bound again
  // over the live ones and nothing is staged.
  EXPECT_NO_THROW(registry().restoreBoundImages(records)) << "a whole residency retires nothing";
  EXPECT_EQ(registry().boundImages(), records);
  // With nothing staged, the port has no identities to apply after a state has replaced RAM. It
  // ends the process instead of running on with bindings that may not describe the new bytes.
  EXPECT_DEATH(registry().statePort()->restored(core), "a state was restored without the image identities its load");
}

}  // namespace
}  // namespace kestrun::test
