/*
 * Wraps a Runtime built from the title data in a single-title catalog, which takes ownership of
 * it; the overload without arguments passes kRetail.
 */
#include "game/entry/catalog.h"

#include "game/entry/retail.h"
#include "game/runtime/runtime.h"

namespace jostleton {

std::unique_ptr<psx::host::TitleCatalog> createCatalog(const TitleData& data) {
  auto runtime = std::make_unique<Runtime>(data);
  return std::make_unique<psx::host::SingleTitleCatalog>(data.identity, "scratch/bin", std::move(runtime));
}

std::unique_ptr<psx::host::TitleCatalog> createCatalog() { return createCatalog(kRetail); }

}  // namespace jostleton
