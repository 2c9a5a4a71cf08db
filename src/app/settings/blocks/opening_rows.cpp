#include "app/settings/blocks/opening_rows.h"

#include "app/viewer/bar/idle_close_policy.h"

#include <QString>

#include <algorithm>

namespace kovra::settings {

BlockGroup openingSessionsRows()
{
    return { "Opening sessions", std::nullopt,
        { choiceRow("sessionWindows", "Each session opens",
              "Tabs keep every machine in one window; own windows give each a window of its own.",
              "Tabs keep every machine in one window, like Chrome: drag a tab out into its own window to "
              "send it to another screen, or put one tab full screen. Own windows open each remote in a "
              "window of its own from the start, so you switch between machines as between windows. "
              "Either way, Kovra remembers each device's last arrangement and brings it back."),
            toggleRow("fullscreen", "Always open in full screen",
                "Every session fills the screen, however you left it last time.",
                "On: every session opens full screen, however you left it last time. You "
                "are "
                "connecting to a whole desktop, and it deserves your whole screen. Off: each device opens "
                "the way "
                "you last left it. To keep just one or two devices full screen, leave this off and "
                "right-click "
                "those devices, then choose Always Open in Full Screen.") } };
}

std::vector<MenuItem> idleMenuItems(bool includeDefault, long long defaultMinutes)
{
    std::vector<MenuItem> items;
    if (includeDefault)
        items.push_back({ idleUseDefault,
            "Same as above (" + IdleClosePolicy::label(IdleClosePolicy::normalized(defaultMinutes)) + ")" });
    for (int step : idleMinuteSteps)
        items.push_back({ step, IdleClosePolicy::label(step) });
    return items;
}

std::vector<IdleDeviceRow> idleDeviceRows(const std::vector<ViewerDevice>& roster, const std::string& selfId,
    const std::map<std::string, std::string>& aliases, const std::map<std::string, int>& overrides)
{
    std::vector<const ViewerDevice*> kept;
    for (const auto& d : roster)
        if (sessionDeviceKey(d.deviceId) != selfId)
            kept.push_back(&d);
    std::stable_sort(kept.begin(), kept.end(), [](const ViewerDevice* a, const ViewerDevice* b) {
        return QString::fromStdString(a->name).compare(QString::fromStdString(b->name), Qt::CaseInsensitive)
            < 0;
    });
    std::vector<IdleDeviceRow> rows;
    for (const auto* d : kept) {
        IdleDeviceRow r;
        r.deviceId = d->deviceId;
        r.key = sessionDeviceKey(d->deviceId);
        const auto alias = aliases.find(d->deviceId);
        r.label
            = alias != aliases.end() && !alias->second.empty() ? alias->second : DeviceNaming::display(*d);
        r.usesDefault = !overrides.contains(r.key);
        rows.push_back(std::move(r));
    }
    return rows;
}

BlockGroup idleSessionsRows(const std::vector<IdleDeviceRow>& devices)
{
    BlockGroup g { "Idle sessions",
        "Idle means no pointer, click, scroll or key in that session's window. You get a 30-second heads-up "
        "in "
        "the window's title bar, and reopening is one click. This holds for the session windows on this "
        "computer.",
        {} };
    g.rows.push_back(row("default", "Close a session after it sits idle for",
        "Frees the other computer's screen and stops a forgotten window holding it."));
    for (const auto& d : devices)
        g.rows.push_back(row("device:" + d.deviceId, d.label,
            d.usesDefault ? std::optional<std::string>("Uses the setting above") : std::nullopt));
    return g;
}

std::map<std::string, int> idleOverridesAfter(
    std::map<std::string, int> overrides, const std::string& key, int value)
{
    if (value < 0)
        overrides.erase(key);
    else
        overrides[key] = value;
    return overrides;
}

std::string idleChangeLine(const std::string& deviceName, int value)
{
    return "idle-close: '" + deviceName + "' set to "
        + (value < 0 ? std::string("the default") : IdleClosePolicy::label(value));
}

} // namespace kovra::settings
