// kestrun-shaped end to end: the product host over the title runtime boots the retail-shaped
// title from its disc (native crt0, boot prefix, the boot module read through the native disc
// read and authenticated) and runs the headless budget with the frame driver and the display
// frame delivering fields every step. The product itself refuses the same executable.
#include <gtest/gtest.h>

#include "runtime/psx/host/synth_run.h"
#include "shaped_title.h"
#include "support/test_support.h"

namespace {

using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;
using kestrun::test::TempDir;

TEST(ShapedProgram, BootsFromItsDiscAndRunsTheHeadlessBudget) {
  TempDir dir;
  const ProcessResult r =
      runIn(dir.path(), KESTRUN_SHAPED, {}, {std::string("KESTRUN_DISC=") + SHAPED_DISC, "KESTRUN_NOPACE=1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[provision] extracted SCUS_931.78 from Jostleton's disc")) << r.output;
  EXPECT_TRUE(holds(r, "[boot] executing finite Jostleton boot prefix; native FrameDriver owns repetition")) << r.output;
  EXPECT_TRUE(holds(r, "[jostleton-module] authenticated jostleton-usa-boot image generation")) << r.output;
  EXPECT_TRUE(holds(r, "[jostleton-frame] process state -> 0x8004E0B8 (entry #1, enter=0x80068280 update=0x80068300 "
                       "present=0x80010278)"))
      << r.output;
  EXPECT_TRUE(holds(r, "dwelling in state 0x8004E0B8 for 64 frame(s) (update=0x80068300 "
                       "present=0x80010278, 2 field(s) delivered"))
      << r.output;
  EXPECT_TRUE(holds(r, "[runtime] run complete: product_steps=120 presentation_fences=120")) << r.output;
  EXPECT_FALSE(holds(r, ":error]")) << r.output;
}

}  // namespace
