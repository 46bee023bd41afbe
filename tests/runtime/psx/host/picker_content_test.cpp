// What the title selector offers: the probe of a catalog of three synthetic titles (one
// provisioned, one not, one whose executable is not its own) and the panels and listing made of it.
#include "runtime/psx/host/picker_content.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/psx/game/command_args.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/host/picker_runtime.h"
#include "support/test_support.h"
#include "synth_title.h"

namespace {

using psx::host::PickerContent;
using psx::host::TitleIdentity;

// Sets up a catalog of three titles in a temporary root and follows it from the probe, through
// PickerContent, to the text commands of the selector. The constructor copies one synthetic
// identity three times and gives each copy its own slug and serial. It then changes what is on
// disk or expected for two of them, so that one title can run and the others fail for different
// reasons. The second test binds the content to a PickerRuntime by pointer and reads back the
// requests its commands leave pending.
class PickerContentTest : public ::testing::Test {
 protected:
  PickerContentTest() {
    const TitleIdentity& base = synth.identity();
    titles.assign(3, base);
    const char* slugs[] = {"ready", "absent", "wrong"};
    for (std::size_t i = 0; i < 3; ++i) {
      titles[i].slug = slugs[i];
      titles[i].serial = serials[i];
    }
    titles[2].sha256 = "0000000000000000000000000000000000000000000000000000000000000000";
    // Title 1 gets no file, so the probe finds it unprovisioned. Title 2 gets the same bytes as
    // title 0, which fail for it because its digest was replaced above.
    for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
      const std::filesystem::path path = titles[i].defaultExecutable(root.path());
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(synth.exe().data()),
                 static_cast<std::streamsize>(synth.exe().size()));
    }
  }

  kestrun::synth::SynthTitle synth{SYNTH_EXE};
  const char* serials[3] = {"KEST_000.11", "KEST_000.12", "KEST_000.13"};
  std::vector<TitleIdentity> titles;
  kestrun::test::TempDir root;
};

TEST_F(PickerContentTest, TheProbeNamesWhatKeepsATitleFromRunning) {
  ASSERT_TRUE(synth.loaded());
  const std::vector<psx::host::TitleAvailability> found =
      psx::host::TitleAvailabilityProbe(root.path(), titles).probe();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].missing, 0);
  EXPECT_EQ(found[0].bytes, synth.exe());
  EXPECT_EQ(found[1].missing, 1);
  EXPECT_EQ(found[1].reason, "Not provisioned");
  EXPECT_EQ(found[2].missing, 2);
  EXPECT_EQ(found[2].reason, "Identity mismatch: the provisioned executable is not KEST_000.13");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(found[i].index, i);

  const PickerContent content(found);
  EXPECT_EQ(content.listing(),
            "ready KEST_000.11 available\n"
            "absent KEST_000.12 disabled (Not provisioned)\n"
            "wrong KEST_000.13 disabled (Identity mismatch: the provisioned executable is not "
            "KEST_000.13)\n");
  // Only a title that can run gets a panel, so panel numbers and catalog indexes differ: three
  // titles are listed here but panel 0 is the only one.
  ASSERT_EQ(content.panelCount(), 1u);
  EXPECT_EQ(content.panelTitle(0).identity->slug, "ready");
  EXPECT_EQ(content.panelOf("ready"), 0);
  EXPECT_EQ(content.panelOf("absent"), -1);
  std::string reason;
  // The result points into the probed vector itself, not into a copy, so `found` has to outlive
  // the content made from it.
  EXPECT_EQ(content.findAvailable("ready", reason), &found[0]);
  EXPECT_EQ(content.findAvailable("absent", reason), nullptr);
  EXPECT_EQ(reason, "absent cannot be started: Not provisioned");
  EXPECT_EQ(content.findAvailable("nosuch", reason), nullptr);
  EXPECT_EQ(reason, "unknown title 'nosuch'");
  EXPECT_THROW(content.panelTitle(1), std::out_of_range);
  EXPECT_THROW(content.title(3), std::out_of_range);

  const std::string onlyOthers[] = {"absent", "nosuch"};
  EXPECT_EQ(PickerContent(found, onlyOthers).panelCount(), 0u)
      << "filter names without a panel show none";
}

TEST_F(PickerContentTest, TheSelectorsVerbsListPickAndSelect) {
  psx::host::PickerRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  // A refused command still counts as handled: run() returns true and the refusal is told only by
  // the reply text.
  const auto run = [&](std::string_view line) {
    std::string reply;
    EXPECT_TRUE(runtime.debugMenu().run(game->core, psx::debug::CommandArgs(line), reply)) << line;
    return reply;
  };
  EXPECT_EQ(run("picker"), "refused: the selector is not up");
  EXPECT_EQ(run("select left"), "refused: there are no panels to select");

  const std::vector<psx::host::TitleAvailability> found =
      psx::host::TitleAvailabilityProbe(root.path(), titles).probe();
  const PickerContent content(found);
  runtime.bind(&content);
  // The reply is the listing without its final newline.
  EXPECT_EQ(run("picker"), content.listing().substr(0, content.listing().size() - 1));
  EXPECT_EQ(run("pick absent"), "refused: absent cannot be started: Not provisioned");
  EXPECT_EQ(run("pick nosuch"), "refused: title 'nosuch' is not one of ready|absent|wrong");
  // Neither refused pick may leave a request behind.
  EXPECT_FALSE(runtime.pendingPick);
  EXPECT_EQ(run("pick ready"), "ok: starting ready");
  EXPECT_EQ(runtime.pendingPick, "ready");
  EXPECT_EQ(run("select left"), "ok: step -1");
  EXPECT_EQ(run("select right"), "ok: step 1");
  EXPECT_EQ(run("select right"), "ok: step 1");
  // Steps add up until they are consumed: -1 + 1 + 1 = 1.
  EXPECT_EQ(runtime.pendingSteps, 1);
  EXPECT_EQ(run("select ready"), "ok: panel 0 (ready)");
  EXPECT_EQ(runtime.pendingFocus, 0);
  EXPECT_EQ(run("select absent"), "refused: panel 'absent' is not one of left|right|ready");
  // Unbinding drops the pick of "ready" and the one step still pending, so neither carries over to
  // content bound later.
  runtime.bind(nullptr);
  EXPECT_FALSE(runtime.pendingPick);
  EXPECT_EQ(runtime.pendingSteps, 0);
}

}  // namespace
