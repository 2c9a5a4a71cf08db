#include "app/settings/blocks/connect_blocks.h"

#include "app/settings/blocks/connect_previews.h"
#include "app/settings/blocks/connect_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/brand.h"

namespace kovra::settings {

HostConnectionBlock::HostConnectionBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::hostConnection, inputs, parent)
{
}

std::vector<BlockGroup> HostConnectionBlock::groups() const
{
    return { hostConnectionRows() };
}

RowControl HostConnectionBlock::control(const BlockRow& row)
{
    if (row.key == "lan")
        return RowControl::switchOf(b_.lanEnabled);
    auto* address = blockText(b_.hostAddress, 12, QFont::Normal, Brand::ink2(), true, true);
    address->setObjectName(QStringLiteral("hostAddress"));
    return RowControl::of(address);
}

HostStartupBlock::HostStartupBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::hostStartup, inputs, parent)
{
}

std::vector<BlockGroup> HostStartupBlock::groups() const
{
    return { hostStartupRows(b_.launchNeedsApproval) };
}

RowControl HostStartupBlock::control(const BlockRow& row)
{
    if (row.key == "launchAtLogin")
        return RowControl::switchOf(b_.launchAtLogin);
    if (row.key == "autoStart")
        return RowControl::switchOf(b_.autoStart);
    return RowControl::of(new BrandButton(theme(), QStringLiteral("Open Login Items"),
        QStringLiteral("arrow.up.right.square"), false, false, b_.actions.openLoginItems));
}

ConnectingScreenBlock::ConnectingScreenBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::connectingScreen, inputs, parent)
{
}

std::vector<BlockGroup> ConnectingScreenBlock::groups() const
{
    return { connectingScreenRows() };
}

RowControl ConnectingScreenBlock::control(const BlockRow& row)
{
    const auto selection = b_.connectCardStyle;
    if (row.key == "style")
        return RowControl::choiceOf(b_.connectStyles, selection, 96);
    std::vector<ConnectPreviews::Style> styles;
    for (const auto& o : b_.connectStyles)
        styles.push_back({ o.tag.toStdString(), o.title.toStdString() });
    auto* previews = new ConnectPreviews(
        theme(), b_.localMacName.toStdString(), std::move(styles),
        [selection] { return selection.get().toStdString(); },
        [this, selection](const std::string& tag) {
            selection.set(qs(tag));
            renderSoon();
        });
    return RowControl::of(padded(previews, 14, 10));
}

InSessionBlock::InSessionBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::inSession, inputs, parent)
{
}

std::vector<BlockGroup> InSessionBlock::groups() const
{
    return { inSessionRows() };
}

RowControl InSessionBlock::control(const BlockRow& row)
{
    return RowControl::switchOf(row.key == "pinnedChrome" ? b_.pinnedChrome : b_.sharedClipboard);
}

SettingsBlockView* makeConnectBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    switch (block) {
    case SettingsBlock::hostConnection:
        return new HostConnectionBlock(inputs, parent);
    case SettingsBlock::hostStartup:
        return new HostStartupBlock(inputs, parent);
    case SettingsBlock::connectingScreen:
        return new ConnectingScreenBlock(inputs, parent);
    case SettingsBlock::inSession:
        return new InSessionBlock(inputs, parent);
    default:
        return nullptr;
    }
}

} // namespace kovra::settings
