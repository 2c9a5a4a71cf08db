// The connect pane's blocks: the connection, start-up, in-session and connecting-screen blocks.
#include "app/settings/blocks/block_view.h"

namespace kovra::settings {

SettingsBlockView* makeConnectBlock(SettingsBlock, const SettingsBlockInputs&, QWidget*)
{
    return nullptr;
}

} // namespace kovra::settings
