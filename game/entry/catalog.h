#pragma once
// The title module's front door: the catalog of the one title this program runs.

#include <memory>

#include "game/runtime/title_data.h"
#include "runtime/psx/catalog/title_catalog.h"

namespace jostleton {

// The retail title.
std::unique_ptr<psx::host::TitleCatalog> createCatalog();
// A title of the same shape with other data (which must outlive the catalog).
std::unique_ptr<psx::host::TitleCatalog> createCatalog(const TitleData& data);

}  // namespace jostleton
