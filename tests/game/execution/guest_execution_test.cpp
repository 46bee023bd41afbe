// The override registry (registrations installed only while their image's authenticated
// generation is bound) and the title's guest calls.
#include "game/execution/guest_execution.h"

#include <functional>
#include <stdexcept>

#include "game/execution/guest_calls.h"
#include "game/title_machine.h"
#include "support/mips_words.h"

namespace kestrun::test {
namespace {

using jostleton::runtime::GuestImage;
using psx::cpu::ImageIdentity;
using psx::cpu::NativeKey;

// Two separate routines with empty bodies: the registry only stores and installs them, and no test
// here calls them.
void first(Core*) {}
void second(Core*) {}

constexpr GuestAddressRange kRange{0x10000, 0x20000};
// Overrides use guest addresses and ranges use RAM offsets, so 0x80010100 is offset 0x10100, near
// the start of kRange, and kHigh is offset 0x18000 in its middle.
constexpr std::uint32_t kLow = 0x80010100;
constexpr std::uint32_t kHigh = 0x80018000;

class RegistryTest : public TitleMachineTest {
 public:
  // Each call gives a new identity even for the same name, range and digest, which is how the
  // cases make a second generation of one module.
  ImageIdentity publish(GuestAddressRange range = kRange) { return core.imageCatalog().activate("module", range, 7); }
  bool installed(ImageIdentity image, std::uint32_t address) const {
    // Asks the dispatcher by identity instead of going through the registry, so a test can still
    // ask about a generation the registry has dropped.
    return core.nativeDispatcher->isInstalled(NativeKey{image, address});
  }
};

struct RegistryCase {
  const char* name;
  std::function<void(RegistryTest&)> run;
};

TEST_F(RegistryTest, RegistrationsFollowTheBoundGeneration) {
  const RegistryCase cases[] = {
      {"an override waits for its image and is installed by the binding",
       [](RegistryTest& t) {
         auto& r = t.registry();
         r.registerOverride(GuestImage::boot, kLow, "low", first);
         const ImageIdentity image = t.publish();
         // Being in the catalog is not enough. The override goes in only when the registry is told
         // that this image is the boot module.
         EXPECT_FALSE(t.installed(image, kLow));
         r.bindAuthenticatedImage(GuestImage::boot, image, kRange);
         EXPECT_TRUE(t.installed(image, kLow));
         r.registerOverride(GuestImage::boot, kHigh, "high", second);
         EXPECT_TRUE(t.installed(image, kHigh)) << "a bound image installs at once";
         EXPECT_TRUE(r.activeKey(GuestImage::boot, kHigh).has_value());
         // The menu was never bound, so the same address gives no key under that image.
         EXPECT_FALSE(r.activeKey(GuestImage::menu, kHigh).has_value());
       }},
      {"refused registrations and bindings change nothing",
       [](RegistryTest& t) {
         auto& r = t.registry();
         const ImageIdentity image = t.publish();
         r.bindAuthenticatedImage(GuestImage::boot, image, kRange);
         r.registerOverride(GuestImage::boot, kLow, "low", first);
         struct Bad {
           std::uint32_t address;
           const char* name;
           psx::cpu::NativeFunction routine;
           const char* message;
         };
         // Each row breaks one rule while the boot image is bound: no routine, an address off the
         // word boundary, an empty name, a second registration of kLow, and offset 0x30000, which
         // is past the end of kRange.
         const Bad bad[] = {
             {kHigh, "null", nullptr, "Jostleton native override is incomplete or unaligned"},
             {kHigh + 2, "odd", second, "Jostleton native override is incomplete or unaligned"},
             {kHigh, "", second, "Jostleton native override is incomplete or unaligned"},
             {kLow, "again", second, "Jostleton native override is already registered"},
             {0x80030000, "outside", second, "Jostleton override does not belong to the active authenticated image"},
         };
         for (const Bad& b : bad) {
           try {
             r.registerOverride(GuestImage::boot, b.address, b.name, b.routine);
             // Reached only if the call did not throw. An exception of another type is not caught
             // here and fails the test as well.
             ADD_FAILURE() << b.name << " was accepted";
           } catch (const std::invalid_argument& error) {
             EXPECT_STREQ(error.what(), b.message) << b.name;
           }
         }
         // A refused override must not stay behind as a registration, or a later binding would try
         // to install it.
         EXPECT_EQ(r.registrations().size(), 1u);
         EXPECT_FALSE(t.installed(image, kHigh));
         // Both bindings must fail: the first repeats one already in force, and the second gives
         // the same identity for another image with a range that is not the published one.
         EXPECT_THROW(r.bindAuthenticatedImage(GuestImage::boot, image, kRange), std::invalid_argument);
         EXPECT_THROW(r.bindAuthenticatedImage(GuestImage::menu, image, {0x10000, 0x30000}), std::invalid_argument);
         EXPECT_EQ(r.bindings().size(), 1u);
         EXPECT_TRUE(t.installed(image, kLow));
       }},
      {"a new generation replaces the old one's overrides",
       [](RegistryTest& t) {
         auto& r = t.registry();
         r.registerOverride(GuestImage::boot, kLow, "low", first);
         const ImageIdentity old = t.publish();
         r.bindAuthenticatedImage(GuestImage::boot, old, kRange);
         const ImageIdentity fresh = t.publish();
         // The old generation is not unbound by hand; binding the new one takes its place. The
         // registration carries over, so the override is installed again under the new identity.
         r.bindAuthenticatedImage(GuestImage::boot, fresh, kRange);
         EXPECT_FALSE(t.installed(old, kLow));
         EXPECT_TRUE(t.installed(fresh, kLow));
         ASSERT_EQ(r.bindings().size(), 1u);
         EXPECT_EQ(r.bindings()[0].identity, fresh);
       }},
      {"a partial write keeps the rest bound; a whole write unbinds",
       [](RegistryTest& t) {
         auto& r = t.registry();
         r.registerOverride(GuestImage::boot, kLow, "low", first);
         r.registerOverride(GuestImage::boot, kHigh, "high", second);
         const ImageIdentity image = t.publish();
         r.bindAuthenticatedImage(GuestImage::boot, image, kRange);
         // kHigh is the first byte of the written range and so falls inside it, while kLow lies
         // before it. Only the override that was hit goes, and the image stays bound.
         r.retireImagesOverlapping({0x18000, 0x19000});
         EXPECT_TRUE(t.installed(image, kLow));
         EXPECT_FALSE(t.installed(image, kHigh));
         EXPECT_EQ(r.bindings().size(), 1u);
         r.retireImagesOverlapping(kRange);
         EXPECT_FALSE(t.installed(image, kLow));
         EXPECT_TRUE(r.bindings().empty());
         EXPECT_EQ(r.registrations().size(), 2u) << "registrations outlive their bindings";
         // Main RAM ends at 0x200000, so this range runs four bytes past it. The next one is
         // empty, and both are errors instead of being ignored.
         EXPECT_THROW(r.retireImagesOverlapping({0x1FF000, 0x200004}), std::invalid_argument);
         EXPECT_THROW(r.retireImagesOverlapping({0x100, 0x100}), std::invalid_argument);
       }},
  };
  for (const RegistryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own machine, so bindings left by one cannot reach the next. The object
    // is made directly and not by the test framework, so SetUp is not run on it.
    RegistryTest fresh;
    c.run(fresh);
  }
}

// Waits for VSync a0 times, then returns 7.
constexpr std::uint32_t kWaiter = 0x80030000;
// Lies inside the activated waiter image, so the place the call returns to belongs to a known
// image as well.
constexpr std::uint32_t kReturn = 0x80030100;

class GuestCallTurnsTest : public TitleMachineTest {
 protected:
  void SetUp() override {
    using namespace mips;  // NOLINT: instruction encoders
    // ra and s0 are saved because the call overwrites ra and the loop counts in s0. The branch
    // offset counts from its delay slot, so -4 leads back to the jal. The count is lowered before
    // it is tested, so a0 must be at least 1: zero would wrap round and keep looping. The 7 is set
    // in the delay slot of the final jump.
    put(kWaiter, {addiu(kSp, kSp, -8), sw(kRa, 4, kSp), sw(kS0, 0, kSp), addu(kS0, kA0, kZero),
                  jal(jostleton::kVSyncWait), 0, addiu(kS0, kS0, -1), bne(kS0, kZero, -4), 0, lw(kS0, 0, kSp),
                  lw(kRa, 4, kSp), addiu(kSp, kSp, 8), jr(kRa), addiu(kV0, kZero, 7)});
    put(kReturn, {0, 0});
    core.imageCatalog().activate("waiter", {0x30000, 0x33000}, 9);
    runtime.registerOverrides(*game);
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
  }

  std::uint32_t wait(std::uint32_t fields) {
    core.gpr[psx::cpu::kA0] = fields;
    return jostleton::runtime::runGuestCallToReturn(core, kWaiter, kReturn, "waiter");
  }
};

TEST_F(GuestCallTurnsTest, ACallOfTwelveHostTurnsCompletesAndIsReportedAtRunEnd) {
  LogCapture log;
  EXPECT_EQ(wait(11), 7u);
  // Eleven waits split the call into twelve turns, as the stretch after the last wait needs one of
  // its own. That is exactly the cap.
  EXPECT_EQ(core.guestCallCensus.deepest, 12u);
  runtime.reportRun(core);
  EXPECT_TRUE(log.has("jostleton-guest",
                      "run-end: this title's guest-call cap is 12 display field(s) (kestrun's default is 8, which is "
                      "below this title's measured worst case); the deepest call this run measured needed 12 host "
                      "turn(s)"));
}

TEST_F(GuestCallTurnsTest, ACallNeedingAThirteenthTurnEndsTheProcess) {
  // Twelve waits need a thirteenth turn. The death check runs the call in a child process, so this
  // process and its machine go on unharmed.
  EXPECT_DEATH(wait(12), "waiter: guest call 0x80030000 to return address 0x80030100 refused after 12 host turn\\(s\\)");
}

}  // namespace
}  // namespace kestrun::test
