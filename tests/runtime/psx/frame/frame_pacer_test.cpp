#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "frame_fixture.h"
#include "support/log_capture.h"

namespace {

using psx::frame::FramePacer;
using psx::frame::kNtscFieldMilliHz;
using psx::frame::PaceInputs;
using psx::frame::PacePlan;

PaceInputs at(double now, std::int32_t fields = 1, std::int32_t parts = 1, std::uint32_t rate = kNtscFieldMilliHz) {
  PaceInputs inputs;
  inputs.fields = fields;
  inputs.parts = parts;
  inputs.rate = rate;
  inputs.now = now;
  return inputs;
}

TEST(FramePacer, DeadlinesAdvanceByTheirShareOfFieldTime) {
  FramePacer pacer;
  const double field = 1e6 / kNtscFieldMilliHz;
  PacePlan first = pacer.plan(at(1000.0));
  EXPECT_TRUE(first.paced);
  EXPECT_NEAR(first.interval, 16.7177, 1e-4);
  EXPECT_DOUBLE_EQ(first.deadline, 1000.0 + field);
  EXPECT_NEAR(first.sleep, field, 1e-9);

  // A frame of two fields in two parts advances one field per presentation, from the stored
  // deadline and not from now.
  PacePlan second = pacer.plan(at(1001.0, 2, 2));
  EXPECT_DOUBLE_EQ(second.interval, field);
  EXPECT_DOUBLE_EQ(second.deadline, 1000.0 + 2 * field);
  EXPECT_EQ(second.quota, 2);
  EXPECT_EQ(second.parts, 2);

  PacePlan zeroParts = pacer.plan(at(1001.0, 1, 0));
  EXPECT_EQ(zeroParts.parts, 1);
  EXPECT_DOUBLE_EQ(zeroParts.deadline, 1000.0 + 3 * field);
}

TEST(FramePacer, LateCallersResynchroniseByWholeIntervals) {
  FramePacer pacer;
  pacer.plan(at(0.0));
  const double interval = 1e6 / kNtscFieldMilliHz;
  // Next target is 2 intervals; a caller 3.5 intervals past it resynchronises.
  PacePlan late = pacer.plan(at(5.5 * interval));
  EXPECT_TRUE(late.resynced);
  EXPECT_NEAR(late.deadline, 6.0 * interval, 1e-9);
  EXPECT_NEAR(late.sleep, 0.5 * interval, 1e-9);

  // Half an interval late: due at once, and the old target stands.
  PacePlan slightly = pacer.plan(at(7.5 * interval));
  EXPECT_FALSE(slightly.resynced);
  EXPECT_NEAR(slightly.deadline, 7.0 * interval, 1e-9);
  EXPECT_EQ(slightly.sleep, 0.0);

  // Both presentations came after their deadlines: two missed fields.
  EXPECT_EQ(pacer.missedFields, 2.0);
  EXPECT_EQ(pacer.resyncs, 1u);
}

// When the sound starts to play, lateness behind the schedule is given up rather than made up: the
// fields owed would come faster than the field rate and stay in the sound's queue.
TEST(FramePacer, ForgivenLatenessIsNotMadeUp) {
  const double interval = 1e6 / kNtscFieldMilliHz;
  FramePacer before;
  EXPECT_EQ(before.forgiveLateness(50.0), 0.0) << "nothing planned yet";
  EXPECT_FALSE(before.hasDeadline);

  // A presentation is planned, its fields are made, and then it waits for its deadline: the fields
  // of the one planned at 0 are due at 0, those of the next at its deadline.
  struct Case {
    const char* name;
    double behind;  // in intervals, when the sound starts to play
  };
  const Case cases[] = {{"a little behind", 0.3}, {"more than an interval behind", 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer pacer;
    const PacePlan first = pacer.plan(at(0.0));
    EXPECT_EQ(pacer.forgiveLateness(-1.0), 0.0) << "ahead of the schedule";
    EXPECT_DOUBLE_EQ(pacer.storedDeadline, first.deadline);

    // The fields due at 0 are made late: the next presentation's are due an interval after them,
    // not at once (nor at the deadline planned before).
    const double now = c.behind * interval;
    EXPECT_DOUBLE_EQ(pacer.forgiveLateness(now), now);
    const PacePlan next = pacer.plan(at(std::max(now, first.deadline)));
    EXPECT_DOUBLE_EQ(next.deadline, now + 2 * interval);
    EXPECT_EQ(pacer.missedFields, 0.0);
    EXPECT_EQ(pacer.resyncs, 0u);
  }
}

TEST(FramePacer, TheSummaryTellsTheRateAchievedAndTheMissedFields) {
  const double interval = 1e6 / kNtscFieldMilliHz;
  struct Case {
    const char* name;
    double work;  // the guest's time for one presentation's field, in intervals
    bool heldOnce;
    bool stoppedOnce;  // the process did not run meanwhile: its running time stood still
    const char* summary;
  };
  const Case cases[] = {
      {"keeping up", 0.1, false, false,
       "paced_fields=121 fields_per_s=59.77 target=59.82 missed=0 (0.00%) resyncs=0"},
      {"slow motion at half speed", 2.0, false, false,
       "paced_fields=121 fields_per_s=27.50 target=59.82 missed=120 (99.17%) resyncs=69"},
      // A pause in the debugger is the machine held, not the guest late; so is the time the
      // process was stopped (Ctrl+Z and fg).
      {"held for a while", 0.1, true, false,
       "paced_fields=121 fields_per_s=59.77 target=59.82 missed=0 (0.00%) resyncs=1"},
      {"stopped for a while", 0.1, false, true,
       "paced_fields=121 fields_per_s=59.77 target=59.82 missed=0 (0.00%) resyncs=1"},
  };
  for (const Case& c : cases) {
    // 121 presentations of one field each: each waits for its deadline, then the guest works.
    FramePacer pacer;
    double now = 1000.0;
    double stopped = 0;
    for (int i = 0; i <= 120; ++i) {
      PaceInputs inputs = at(now);
      inputs.ranMs = now - stopped;
      const PacePlan plan = pacer.plan(inputs);
      now = std::max(now, plan.deadline) + c.work * interval;
      if ((c.heldOnce || c.stoppedOnce) && i == 60) now += 600 * interval;
      if (c.heldOnce && i == 60) pacer.hold();
      if (c.stoppedOnce && i == 60) stopped += 600 * interval;
    }
    EXPECT_EQ(pacer.summary(), c.summary) << c.name;
  }
}

TEST(FramePacer, UnpacedAndRatelessPlansKeepTheStoredDeadline) {
  FramePacer pacer;
  pacer.plan(at(100.0));
  const double stored = pacer.storedDeadline;
  PaceInputs unpaced = at(500.0);
  unpaced.unpaced = true;
  EXPECT_FALSE(pacer.plan(unpaced).paced);
  EXPECT_EQ(pacer.storedDeadline, stored);

  kestrun::test::LogCapture log;
  PacePlan rateless = pacer.plan(at(500.0, 1, 1, 0));
  EXPECT_TRUE(rateless.noRate);
  EXPECT_FALSE(rateless.paced);
  pacer.plan(at(600.0, 1, 1, 0));
  EXPECT_EQ(pacer.storedDeadline, stored);
  EXPECT_TRUE(log.has("gpu:warn", "no display field rate: not pacing"));
  EXPECT_EQ(log.all().find("no display field rate"), log.all().rfind("no display field rate")) << "warned once";

  for (std::int32_t fields : {0, -3}) {
    PacePlan plan = pacer.plan(at(700.0, fields));
    EXPECT_TRUE(plan.noFieldCount);
    EXPECT_EQ(plan.quota, 1);
  }
  const std::string all = log.all();
  EXPECT_EQ(all.find("no guest field count"), all.rfind("no guest field count"));
  EXPECT_NE(all.find("no guest field count: pacing 1 display field per call"), std::string::npos);
}

TEST(FramePacer, PlanningAPresentationAdvancesTheEmulatedFields) {
  kestrun::test::ScriptedRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  FramePacer& pacer = game->framePacer;
  const std::optional<double> deadline = pacer.subframeDeadline(game->core, {2, 1});
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, FramePacer::steadyNowMs());
  EXPECT_EQ(pacer.pacedFields, 2u);
  EXPECT_EQ(game->timing.displayField().field, 2u);
  EXPECT_DOUBLE_EQ(game->gpuPerf.plannedPendingFields, 2.0);
  EXPECT_DOUBLE_EQ(game->gpuPerf.presentedPendingFields, 2.0);

  // Without advancing, the fields stay; with pacing off, no deadline but the fields still move.
  pacer.presentedFieldsDeadline(game->core, {1, 1});
  EXPECT_EQ(game->timing.displayField().field, 2u);
  game->config.nopace = true;
  EXPECT_FALSE(pacer.subframeDeadline(game->core, {1, 1}));
  EXPECT_EQ(game->timing.displayField().field, 3u);
  EXPECT_EQ(pacer.pacedFields, 3u) << "unpaced plans are not counted as paced";
}

TEST(FramePacer, WaitSleepsOnlyForDeadlinesAhead) {
  const double before = FramePacer::steadyNowMs();
  FramePacer::wait(std::nullopt);
  FramePacer::wait(before - 1000.0);
  EXPECT_LT(FramePacer::steadyNowMs() - before, 50.0);
  FramePacer::wait(FramePacer::steadyNowMs() + 2.0);
  EXPECT_GE(FramePacer::steadyNowMs() - before, 2.0);
}

}  // namespace
