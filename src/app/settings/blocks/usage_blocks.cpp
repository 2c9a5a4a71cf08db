// The usage pane's blocks: the usage block.
#include "app/settings/blocks/block_view.h"

namespace kovra::settings {

SettingsBlockView* makeUsageBlock(SettingsBlock, const SettingsBlockInputs&, QWidget*)
{
    return nullptr;
}

} // namespace kovra::settings
