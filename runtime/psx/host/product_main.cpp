// Program entry: the title's catalog, a product host over it, and the host's exit status.
#include <memory>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/host/product_host.h"

namespace {

// PLACEHOLDER identity: the supported retail executable's size, digest and header words are not
// known to this build, so every executable is refused by the identity check until the title
// module supplies the real ones.
constexpr psx::host::TitleIdentity kPlaceholderIdentity{
    .title = "Jostleton",
    .serial = "SCUS_931.78",
    .slug = "jostleton",
    .executableSize = 0,                                                              // PLACEHOLDER
    .sha256 = "0000000000000000000000000000000000000000000000000000000000000000",  // PLACEHOLDER
    .entry = 0,                                                                       // PLACEHOLDER
    .globalPointer = 0,                                                               // PLACEHOLDER
    .textAddress = 0,                                                                 // PLACEHOLDER
    .textSize = 0,                                                                    // PLACEHOLDER
    .stackAddress = 0,                                                                // PLACEHOLDER
    .stackOffset = 0,                                                                 // PLACEHOLDER
    .discEnvVar = "KESTRUN_JOSTLETON_DISC",
    .discExecutable = "SCUS_931.78",
};

// Stands in for the title's runtime until the title module exists; nothing reaches it, since the
// placeholder identity admits no executable.
class PlaceholderRuntime final : public psx::game::GameRuntime {};

std::unique_ptr<psx::host::TitleCatalog> createCatalog() {
  return std::make_unique<psx::host::SingleTitleCatalog>(kPlaceholderIdentity, "scratch/bin",
                                                         std::make_unique<PlaceholderRuntime>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::unique_ptr<psx::host::TitleCatalog> catalog = createCatalog();
  int status = 0;
  {
    psx::host::ProductHost host(*catalog);
    status = host.run(argc, argv);
  }
  return status;
}
