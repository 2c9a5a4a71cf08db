// The help pane's blocks: the updates, support and version blocks.
#include "app/settings/blocks/block_view.h"

namespace kovra::settings {

SettingsBlockView* makeHelpBlock(SettingsBlock, const SettingsBlockInputs&, QWidget*)
{
    return nullptr;
}

} // namespace kovra::settings
