// The lock pane's blocks: the host-lock block.
#include "app/settings/blocks/block_view.h"

namespace kovra::settings {

SettingsBlockView* makeLockBlock(SettingsBlock, const SettingsBlockInputs&, QWidget*)
{
    return nullptr;
}

} // namespace kovra::settings
