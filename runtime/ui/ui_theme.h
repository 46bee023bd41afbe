#pragma once
// Moved to the ui_tree library; this name stays while older includes are changed over.
#include "ui_tree/ui_theme.h"
