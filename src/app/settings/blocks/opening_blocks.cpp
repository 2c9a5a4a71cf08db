// The opening pane's blocks: the block of how sessions open.
#include "app/settings/blocks/block_view.h"

namespace kovra::settings {

SettingsBlockView* makeOpeningBlock(SettingsBlock, const SettingsBlockInputs&, QWidget*)
{
    return nullptr;
}

} // namespace kovra::settings
