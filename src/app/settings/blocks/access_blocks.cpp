#include "app/settings/blocks/access_blocks.h"

#include "app/rail/rail_tunnel.h"
#include "app/settings/blocks/access_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/brand.h"
#include "engine/access/remote_audit.h"
#include "platform/paths.h"

#include <QTimer>

namespace kovra::settings {

namespace {

QWidget* auditPath()
{
    auto* path = blockText(auditLogShown(), 10.5, QFont::Normal, Brand::ink2(), true, true);
    path->setObjectName(QStringLiteral("auditLogPath"));
    return path;
}

} // namespace

QString auditLogShown()
{
    return qs(shownPath(RemoteAudit::file(), platform::Paths::home()));
}

Binding<bool> redrawing(const Binding<bool>& binding, RowsBlockView* view)
{
    QPointer<RowsBlockView> guard(view);
    return Binding<bool>([binding] { return binding.get(); },
        [binding, guard](const bool& on) {
            binding.set(on);
            if (guard)
                QTimer::singleShot(0, guard, [guard] { guard->rerender(); });
        });
}

EngineBlock::EngineBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::engine, inputs, parent)
{
}

std::vector<BlockGroup> EngineBlock::groups() const
{
    return { engineRows(b_.offerAppleEngine.get(), b_.nativeMacLAN.get()) };
}

RowControl EngineBlock::control(const BlockRow& row)
{
    if (row.key == "offerApple")
        return RowControl::switchOf(redrawing(b_.offerAppleEngine, this));
    const auto native = b_.nativeMacLAN;
    return RowControl::choiceOf(
        { { QStringLiteral("kovra"), QStringLiteral("Kovra Desktop"), QString() },
            { QStringLiteral("apple"), QStringLiteral("VNC Viewer"), QString() } },
        Binding<QString>([native] { return qs(engineTag(native.get())); },
            [this, native](const QString& tag) {
                native.set(nativeMacLANFor(tag.toStdString()));
                renderSoon();
            }),
        132);
}

RemoteCommandsBlock::RemoteCommandsBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::remoteCommands, inputs, parent)
{
}

std::vector<BlockGroup> RemoteCommandsBlock::groups() const
{
    return { remoteCommandsRows(b_.execEnabled.get()) };
}

RowControl RemoteCommandsBlock::control(const BlockRow& row)
{
    if (row.key == "audit")
        return RowControl::of(auditPath());
    return RowControl::switchOf(redrawing(b_.execEnabled, this), QStringLiteral("kovra.access.exec"));
}

RemoteTunnelsBlock::RemoteTunnelsBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::remoteTunnels, inputs, parent)
{
}

std::vector<BlockGroup> RemoteTunnelsBlock::groups() const
{
    return { remoteTunnelsRows(b_.tunnelEnabled.get()) };
}

RowControl RemoteTunnelsBlock::control(const BlockRow& row)
{
    if (row.key == "audit")
        return RowControl::of(auditPath());
    return RowControl::switchOf(redrawing(b_.tunnelEnabled, this), QStringLiteral("kovra.access.tunnel"));
}

AnywhereBlock::AnywhereBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::anywhere, inputs, parent)
{
}

std::vector<BlockGroup> AnywhereBlock::groups() const
{
    // Read at every drawing: the block appears on the first redraw after the tunnel was seen.
    if (!inputs().defaults.boolValue(rail::kRailSeenKey))
        return {};
    return { anywhereRows(b_.railUp,
        b_.railAddress ? std::optional<std::string>(b_.railAddress->toStdString()) : std::nullopt) };
}

RowControl AnywhereBlock::control(const BlockRow& row)
{
    if (row.key == "railHelp")
        return RowControl::of(new BrandButton(theme(), QStringLiteral("Open"),
            QStringLiteral("questionmark.circle"), false, false, b_.actions.anywhereHelp));
    // The switch shows the tunnel as reported; a click only asks for the change (it moves when a
    // record with the new state arrives).
    const bool up = b_.railUp;
    auto toggleRail = b_.actions.toggleRail;
    return RowControl::of(new BrandToggle(theme(),
        Binding<bool>([up] { return up; },
            [toggleRail](const bool&) {
                if (toggleRail)
                    toggleRail();
            }),
        QStringLiteral("kovra.access.anywhere")));
}

SettingsBlockView* makeAccessBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    switch (block) {
    case SettingsBlock::engine:
        return new EngineBlock(inputs, parent);
    case SettingsBlock::remoteCommands:
        return new RemoteCommandsBlock(inputs, parent);
    case SettingsBlock::remoteTunnels:
        return new RemoteTunnelsBlock(inputs, parent);
    case SettingsBlock::anywhere:
        return new AnywhereBlock(inputs, parent);
    default:
        return nullptr;
    }
}

} // namespace kovra::settings
