// The tarnwell pane's blocks: the window-teleport blocks.
#include "app/settings/blocks/block_view.h"

namespace kovra::settings {

SettingsBlockView* makeTarnwellBlock(SettingsBlock, const SettingsBlockInputs&, QWidget*)
{
    return nullptr;
}

} // namespace kovra::settings
