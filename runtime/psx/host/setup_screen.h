#pragma once
// The first-run setup's screen: the setup library's session and view behind the catalog's
// SetupScreen seam.

#include <memory>

#include "runtime/psx/catalog/first_run_setup.h"

namespace psx::host {

std::unique_ptr<SetupScreen> makeSetupScreen(const SetupScreenConfig& config, SetupValidator validator);

}  // namespace psx::host
