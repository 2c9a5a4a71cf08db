// The access pane's blocks: the engine, remote-commands, remote-tunnels and anywhere blocks.
#include "app/settings/blocks/block_view.h"

namespace kovra::settings {

SettingsBlockView* makeAccessBlock(SettingsBlock, const SettingsBlockInputs&, QWidget*)
{
    return nullptr;
}

} // namespace kovra::settings
