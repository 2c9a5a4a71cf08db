#include "app/settings/blocks/opening_blocks.h"

#include "app/account/device_identity.h"
#include "app/shell/diag_log.h"
#include "app/viewer/bar/idle_close_policy.h"
#include "app/viewer/model/roster_cache.h"

#include <QComboBox>
#include <QVariantMap>

namespace kovra::settings {

namespace {

// A menu of minute steps; a value that is no item leaves nothing selected.
QComboBox* minutesMenu(
    const std::vector<MenuItem>& items, long long selected, std::function<void(int)> choose)
{
    auto* menu = new QComboBox;
    styleMenu(menu);
    for (const auto& item : items)
        menu->addItem(qs(item.label), item.tag);
    menu->setCurrentIndex(menu->findData(static_cast<int>(selected)));
    QObject::connect(menu, &QComboBox::activated, menu,
        [menu, choose = std::move(choose)](int index) { choose(menu->itemData(index).toInt()); });
    return menu;
}

} // namespace

OpeningSessionsBlock::Sources OpeningSessionsBlock::Sources::standard()
{
    Sources sources;
    sources.roster = [] { return viewer::RosterCache::load(); };
    // The roster lists this computer too when it also hosts: it has no idle session to close.
    sources.selfId = [] { return account::DeviceIdentity::id(); };
    sources.aliases = [] { return DeviceAliases::shared().map(); };
    return sources;
}

OpeningSessionsBlock::OpeningSessionsBlock(
    const SettingsBlockInputs& inputs, Sources sources, QWidget* parent)
    : RowsBlockView(SettingsBlock::openingSessions, inputs, parent)
    , sources_(std::move(sources))
    , overrides_(IdleClosePolicy::overrides(inputs.defaults.value(idlePerDeviceKey)))
{
}

long long OpeningSessionsBlock::defaultMinutes() const
{
    const auto stored = inputs().defaults.value(idleDefaultKey);
    bool ok = false;
    const long long value = stored ? stored->toLongLong(&ok) : 0;
    return ok ? value : 20;
}

std::vector<BlockGroup> OpeningSessionsBlock::groups() const
{
    const auto aliases = sources_.aliases ? sources_.aliases() : std::map<std::string, std::string> {};
    const auto self = sources_.selfId ? sources_.selfId() : std::string();
    return { openingSessionsRows(), idleSessionsRows(idleDeviceRows(devices_, self, aliases, overrides_)) };
}

QString OpeningSessionsBlock::shownWords() const
{
    // The menus show the stored minutes; their items name the default.
    QString words = QString::number(defaultMinutes());
    for (const auto& [key, minutes] : overrides_)
        words += QLatin1Char('|') + qs(key) + QLatin1Char('=') + QString::number(minutes);
    return words;
}

void OpeningSessionsBlock::loadDevices()
{
    devices_ = sources_.roster ? sources_.roster() : std::vector<ViewerDevice> {};
    rerender();
}

void OpeningSessionsBlock::chooseDefault(int minutes)
{
    inputs().defaults.setInteger(idleDefaultKey, minutes);
    storedChanged();
}

void OpeningSessionsBlock::chooseForDevice(const std::string& deviceId, int minutes)
{
    std::string name = deviceId;
    for (const auto& d : devices_)
        if (d.deviceId == deviceId)
            name = d.name;
    overrides_ = idleOverridesAfter(std::move(overrides_), sessionDeviceKey(deviceId), minutes);
    QVariantMap stored;
    for (const auto& [key, value] : overrides_)
        stored.insert(qs(key), value);
    inputs().defaults.setValue(idlePerDeviceKey, stored);
    DiagLog::shared().log(idleChangeLine(name, minutes));
    storedChanged();
}

RowControl OpeningSessionsBlock::control(const BlockRow& row)
{
    if (row.key == "sessionWindows")
        return RowControl::choiceOf(
            { { QStringLiteral("spaces"), QStringLiteral("In its own window"), QString() },
                { QStringLiteral("tabs"), QStringLiteral("As a tab"), QString() } },
            b_.sessionWindows, 124);
    if (row.key == "fullscreen")
        return RowControl::switchOf(b_.fullscreenDefault);
    if (row.key == "default") {
        auto* menu
            = minutesMenu(idleMenuItems(false, 0), defaultMinutes(), [this](int m) { chooseDefault(m); });
        menu->setObjectName(QStringLiteral("idleDefault"));
        return RowControl::of(fixedWidth(menu, 150));
    }
    const std::string deviceId = row.key.substr(std::string("device:").size());
    const auto found = overrides_.find(sessionDeviceKey(deviceId));
    auto* menu = minutesMenu(idleMenuItems(true, defaultMinutes()),
        found == overrides_.end() ? idleUseDefault : found->second,
        [this, deviceId](int m) { chooseForDevice(deviceId, m); });
    menu->setObjectName(qs("idle:" + deviceId));
    return RowControl::of(fixedWidth(menu, 220));
}

SettingsBlockView* makeOpeningBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    if (block != SettingsBlock::openingSessions)
        return nullptr;
    return new OpeningSessionsBlock(inputs, OpeningSessionsBlock::Sources::standard(), parent);
}

} // namespace kovra::settings
