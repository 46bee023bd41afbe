// The single-title catalog and the run budget.
#include "runtime/psx/catalog/title_catalog.h"

#include <gtest/gtest.h>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game_runtime.h"
#include "support/log_capture.h"
#include "synthetic_title.h"

namespace {

using psx::host::RunBudget;
using psx::host::RunBudgetInputs;
using psx::host::SingleTitleCatalog;

// Counts destructions in an int that belongs to the test, since the runtime itself is gone by the
// time the count is read. That int must be declared before whatever owns the runtime.
struct CountingRuntime final : psx::game::GameRuntime {
  explicit CountingRuntime(int& deleted) : deleted_(deleted) {}
  ~CountingRuntime() override { ++deleted_; }
  int& deleted_;
};

TEST(TitleCatalog, SingleTitleCatalogOffersItsOneTitle) {
  kestrun::test::SyntheticTitle title;
  int deleted = 0;
  {
    auto runtime = std::make_unique<CountingRuntime>(deleted);
    // The plain pointer is taken before the move empties the unique_ptr, so the catalog's runtime
    // can be compared with it.
    auto* raw = runtime.get();
    SingleTitleCatalog catalog(title.identity(), "scratch/bin", std::move(runtime));
    EXPECT_EQ(catalog.productName(), "Synthetic Title");
    EXPECT_EQ(catalog.provisioningRoot(), std::filesystem::path("scratch/bin"));
    ASSERT_EQ(catalog.titles().size(), 1u);
    // The addresses are equal, so the catalog refers to the caller's identity and does not copy
    // it. The identity must outlive the catalog.
    EXPECT_EQ(&catalog.titles()[0], &title.identity());
    EXPECT_EQ(&catalog.runtime(0), raw);
    EXPECT_EQ(title.identity().defaultExecutable(catalog.provisioningRoot()),
              std::filesystem::path("scratch/bin/synthetic/KEST_000.01"));
  }
  // The catalog has gone out of scope, and exactly one deletion shows that it owned the runtime.
  EXPECT_EQ(deleted, 1);
}

// EXPECT_DEATH runs its statement in a child process, so the abort leaves this test running. The
// pattern is a regular expression, hence the escaped brackets.
TEST(TitleCatalogDeathTest, BrokenContractsAbort) {
  kestrun::test::SyntheticTitle title;
  EXPECT_DEATH(SingleTitleCatalog(title.identity(), "r", nullptr),
               "\\[title-catalog:error\\] Synthetic Title has no runtime");
  int deleted = 0;
  SingleTitleCatalog catalog(title.identity(), "r", std::make_unique<CountingRuntime>(deleted));
  EXPECT_DEATH(catalog.runtime(1),
               "\\[title-catalog:error\\] Synthetic Title has no runtime for catalog index 1");
}

// A positive nativeFrames wins over the other inputs, while zero or less counts as not given.
// Without it a plain run gets 120 steps, and a window, REPL, debug endpoint or pad replay lifts
// the cap, written as limit 0. The run ends with the replay only if no frame count, resume or
// window is set: 30 frames with a replay stop at 30.
TEST(RunBudget, DecidesTheStepLimit) {
  struct Case {
    RunBudgetInputs in;
    uint64_t limit;
    bool endsWithReplay;
  } cases[] = {
      {{}, 120, false},
      {{.nativeFrames = 3, .repl = true, .window = true}, 3, false},
      {{.nativeFrames = -5}, 120, false},
      {{.nativeFrames = -5, .window = true}, 0, false},
      {{.debugEndpoint = true}, 0, false},
      {{.padReplay = true}, 0, true},
      {{.nativeFrames = 30, .padReplay = true}, 30, false},
      {{.padReplay = true, .padResume = true}, 0, false},
      {{.padReplay = true, .window = true}, 0, false},
      {{.repl = true}, 0, false},
  };
  for (const auto& c : cases) {
    RunBudget budget = RunBudget::decide(c.in);
    EXPECT_EQ(budget.limit, c.limit) << c.in.nativeFrames << c.in.debugEndpoint << c.in.padReplay
                                     << c.in.repl << c.in.window;
    EXPECT_EQ(budget.endsWithReplay, c.endsWithReplay) << c.in.nativeFrames << c.in.padReplay << c.in.window;
    EXPECT_EQ(budget.used, 0u);
  }
}

TEST(RunBudget, FromConfigReadsTheKnobsAndLogsTheLimit) {
  psx::config::Config config;
  {
    kestrun::test::LogCapture log;
    EXPECT_EQ(RunBudget::fromConfig(config).limit, 120u) << "a plain headless run";
    EXPECT_TRUE(log.has("run", "run budget: 120 fence step(s)"));
  }
  // Runtime settings stay in force for the rest of the test. The frame count set later is thus
  // read together with this resume, the window and the REPL, and its 3 still wins.
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_PAD_RESUME", "scratch/bin/pads.rec"));
  {
    kestrun::test::LogCapture log;
    EXPECT_EQ(RunBudget::fromConfig(config).limit, 0u) << "a resume alone uncaps the run";
    EXPECT_TRUE(log.has("run", "run budget: uncapped fence step(s)"));
  }
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_NATIVE_FRAMES", "3"));
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_SHOW_WINDOW", "1"));
  config.repl = true;
  EXPECT_EQ(RunBudget::fromConfig(config).limit, 3u);
}

}  // namespace
