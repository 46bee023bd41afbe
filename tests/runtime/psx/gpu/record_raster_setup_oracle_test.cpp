// The planner's plans, interpreted on the CPU, against the software core: at scale 1 every
// halfword of VRAM must equal the core's; at higher scales transfers and untextured sprites must
// fill each scaled block with the core's value.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "runtime/psx/gpu/record_raster_setup.h"
#include "support/record_gp0_table.h"
#include "support/record_interpreter.h"

namespace {

using kestrun::test::RecordInterpreter;

using Drawn = kestrun::test::DrawnCase;

// "" when every native pixel's scaled block holds the core's halfword, else the first difference.
std::string compare(const RecordInterpreter& cpu, const std::vector<std::uint16_t>& core) {
  const std::int32_t s = cpu.planes[0].scale;
  std::size_t mismatched = 0;
  std::string first;
  for (std::int32_t y = 0; y < 512 * s; ++y) {
    for (std::int32_t x = 0; x < 1024 * s; ++x) {
      const std::uint16_t want = core[static_cast<std::size_t>(y / s) * 1024 + static_cast<std::size_t>(x / s)];
      const std::uint16_t got = cpu.texel(0, x, y);
      if (got == want) continue;
      if (mismatched++ == 0) first = fmt::format("({},{}) record={:#06x} core={:#06x}", x, y, got, want);
    }
  }
  return mismatched == 0 ? std::string() : fmt::format("mismatched={} first {}", mismatched, first);
}

TEST(RecordPlanOnCpu, EveryHalfwordEqualsTheSoftwareCoreAtScaleOne) {
  psx::gpu::RecordPlanner planner;
  for (const auto& c : kestrun::test::gp0PrimitiveTable()) {
    const Drawn d = kestrun::test::drawCase(c);
    ASSERT_TRUE(d.record.complete) << c.name;
    RecordInterpreter cpu(1);
    cpu.load(d.before);
    cpu.execute(planner.plan(d.record, 1, {}, std::nullopt, false, nullptr));
    EXPECT_EQ(compare(cpu, d.core), "") << c.name;
  }
}

TEST(RecordPlanOnCpu, TransfersAndFlatSpritesFillWholeBlocksAtHigherScales) {
  psx::gpu::RecordPlanner planner;
  for (const auto& c : kestrun::test::gp0PrimitiveTable()) {
    if (c.name != "fills with wrap" && c.name != "copies and uploads") continue;
    const Drawn d = kestrun::test::drawCase(c);
    for (std::int32_t scale : {2, 3}) {
      RecordInterpreter cpu(scale);
      cpu.load(d.before);
      cpu.execute(planner.plan(d.record, scale, {}, std::nullopt, false, nullptr));
      EXPECT_EQ(compare(cpu, d.core), "") << c.name << " at " << scale;
    }
  }
}

}  // namespace
