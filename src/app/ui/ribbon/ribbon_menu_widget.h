// Turns the ribbon's menu rows into a platform menu (a popup): buttons, submenus, dividers and
// plain text lines; choosing a row records its usage and runs it.
#pragma once

#include "app/viewer/ribbon/ribbon_menus.h"

#include <QMenu>

namespace kovra::ui {

/// Fills `menu` (cleared first) with `rows`; submenus are children of `menu`.
void fillRibbonMenu(
    QMenu& menu, const std::vector<viewer::RibbonMenuRow>& rows, const viewer::RibbonServices& services);

} // namespace kovra::ui
