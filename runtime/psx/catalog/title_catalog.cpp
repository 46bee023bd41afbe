/*
 * Ties one title to its runtime and decides how many steps the process may take. The catalog has a
 * single entry, so any index but 0 aborts. fromConfig() gathers the settings and logs the result,
 * while decide() depends on its inputs alone.
 */
#include "runtime/psx/catalog/title_catalog.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game_runtime.h"

namespace {
const brisel::Channel kTitleCatalogChannel{"title-catalog"};
const brisel::Channel kRunChannel{"run"};
}  // namespace

namespace psx::host {

SingleTitleCatalog::SingleTitleCatalog(const TitleIdentity& identity, std::filesystem::path root,
                                       std::unique_ptr<psx::game::GameRuntime> runtime)
    : identity_(identity), root_(std::move(root)), runtime_(std::move(runtime)) {
  if (!runtime_) {
    brisel::error(kTitleCatalogChannel.name(), "{} has no runtime", identity_.title);
    std::abort();
  }
}

// The runtime goes first: it may still refer to the catalog's other members while it winds down.
SingleTitleCatalog::~SingleTitleCatalog() { runtime_.reset(); }

psx::game::GameRuntime& SingleTitleCatalog::runtime(size_t index) const {
  if (index != 0) {
    brisel::error(kTitleCatalogChannel.name(), "{} has no runtime for catalog index {}", identity_.title, index);
    std::abort();
  }
  return *runtime_;
}

RunBudget RunBudget::fromConfig(const psx::config::Config& config) {
  RunBudgetInputs inputs;
  inputs.nativeFrames = psx::config::native_frames();
  inputs.padResume = !psx::config::pad_resume_path().empty();
  // A resume counts as a replay too, so a hidden resume runs uncapped instead of stopping at 120
  // steps; padResume then keeps it from ending with the replay.
  inputs.padReplay = !psx::config::pad_replay_path().empty() || inputs.padResume;
  inputs.debugEndpoint = psx::config::debug_server_port() != 0;
  inputs.window = psx::config::show_window();
  inputs.repl = config.repl;
  RunBudget budget = decide(inputs);
  // Tested before the limit, which is also 0 for a budget that ends with its replay.
  if (budget.endsWithReplay)
    brisel::info(kRunChannel.name(), "run budget: until the pad replay ends");
  else if (budget.limit == 0)
    brisel::info(kRunChannel.name(), "run budget: {} fence step(s)", "uncapped");
  else
    brisel::info(kRunChannel.name(), "run budget: {} fence step(s)", budget.limit);
  return budget;
}

RunBudget RunBudget::decide(const RunBudgetInputs& inputs) {
  RunBudget budget;
  // A positive frame count beats everything: 300 with a window gives limit 300. Otherwise a replay
  // alone gives limit 0 with endsWithReplay, a replay with a window gives limit 0 without it, and
  // no input gives 120.
  if (inputs.nativeFrames > 0)
    budget.limit = uint64_t(inputs.nativeFrames);
  else if (inputs.debugEndpoint || inputs.padReplay || inputs.repl || inputs.window)
    budget.endsWithReplay =
        inputs.padReplay && !inputs.padResume && !inputs.debugEndpoint && !inputs.repl && !inputs.window;
  else
    budget.limit = kHeadlessSteps;
  return budget;
}

}  // namespace psx::host
