#pragma once
// The setup screen's built-in document (ids are the contract with the view) and its theme.

#include "ui_tree/ui_theme.h"

namespace setup_ui::assets {

extern const char* const kDocument;
psx::ui::Theme theme();

}  // namespace setup_ui::assets
