// The picture pane's blocks: the stream-quality, cable-display, host-screen and plug-in-screen blocks.
#include "app/settings/blocks/block_view.h"

namespace kovra::settings {

SettingsBlockView* makePictureBlock(SettingsBlock, const SettingsBlockInputs&, QWidget*)
{
    return nullptr;
}

} // namespace kovra::settings
