#include "app/journal/usage_vocabulary.h"

namespace kovra {

std::string_view UsageDef::groupText(Group group)
{
    switch (group) {
    case Group::ribbon:
        return "ribbon";
    case Group::menu:
        return "menu";
    case Group::settings:
        return "settings";
    case Group::quality:
        return "quality";
    case Group::session:
        return "session";
    case Group::connect:
        return "connect";
    case Group::leg:
        return "leg";
    }
    return "ribbon";
}

std::optional<UsageDef::Group> UsageDef::groupFromText(std::string_view text)
{
    for (const Group g : { Group::ribbon, Group::menu, Group::settings, Group::quality, Group::session,
             Group::connect, Group::leg })
        if (groupText(g) == text)
            return g;
    return std::nullopt;
}

std::string_view usageLegText(UsageLeg leg)
{
    switch (leg) {
    case UsageLeg::cable:
        return "cable";
    case UsageLeg::lan:
        return "lan";
    case UsageLeg::anywhere:
        return "anywhere";
    case UsageLeg::relay:
        return "relay";
    }
    return "relay";
}

std::optional<UsageLeg> usageLegFromRaw(std::string_view raw)
{
    for (const UsageLeg leg : { UsageLeg::cable, UsageLeg::lan, UsageLeg::anywhere, UsageLeg::relay })
        if (usageLegText(leg) == raw)
            return leg;
    return std::nullopt;
}

std::optional<UsageLeg> usageLegFromWord(std::string_view word)
{
    if (word == "Cable")
        return UsageLeg::cable;
    if (word == "Wi-Fi")
        return UsageLeg::lan;
    if (word == "Rozeruva")
        return UsageLeg::anywhere;
    if (word == "Relay")
        return UsageLeg::relay;
    return std::nullopt;
}

std::string_view usageOutcomeWord(UsageConnectOutcome outcome)
{
    switch (outcome) {
    case UsageConnectOutcome::success:
        return "success";
    case UsageConnectOutcome::failed:
        return "failed";
    case UsageConnectOutcome::timedOut:
        return "timedOut";
    case UsageConnectOutcome::abandoned:
        return "abandoned";
    }
    return "failed";
}

namespace UsageVocabulary {

const std::vector<UsageDef>& vocabulary()
{
    using G = UsageDef::Group;
    static const std::vector<UsageDef> table = [] {
        const std::pair<const char*, const char*> ribbon[] = {
            { "ribbon.search", "Ribbon: Search" },
            { "ribbon.permission", "Ribbon: Permission" },
            { "ribbon.control", "Ribbon: Control" },
            { "ribbon.clipboard", "Ribbon: Send Clipboard" },
            { "ribbon.keys", "Ribbon: Keyboard level" },
            { "ribbon.displays", "Ribbon: Displays" },
            { "ribbon.scaling", "Ribbon: Scaling" },
            { "ribbon.zoomToFit", "Ribbon: Zoom to Fit" },
            { "ribbon.curtain", "Ribbon: Curtain" },
            { "ribbon.lowLatency", "Ribbon: Low Bandwidth" },
            { "ribbon.tarnwell", "Ribbon: Window Picker" },
            { "ribbon.microphone", "Ribbon: Microphone" },
            { "ribbon.fullscreen", "Ribbon: Full Screen" },
            { "ribbon.formToggle", "Ribbon: Minimize or expand" },
            { "ribbon.company", "Ribbon: Who else is here" },
            { "ribbon.transport", "Ribbon: Connection chip" },
            { "ribbon.picture", "Ribbon: Picture chip" },
            { "ribbon.customize", "Ribbon: Customize" },
            { "ribbon.dock", "Ribbon: Switch to the Kovra button" },
        };
        const std::pair<const char*, const char*> menu[] = {
            { "menu.reconnect", "Session menu: Reconnect" },
            { "menu.hostScreen", "Session menu: Host Screen" },
            { "menu.focusApp", "Session menu: Focus on One App" },
            { "menu.wholeScreen", "Session menu: Whole screen" },
            { "menu.quality", "Session menu: Stream Quality" },
            { "menu.bitrate", "Session menu: Bitrate ceiling" },
            { "menu.healthStrip", "Session menu: Session Health" },
            { "menu.mirrorMonitors", "Session menu: Mirror All Monitors" },
            { "menu.takeControl", "Session menu: Take Control" },
            { "menu.giveUpControl", "Session menu: Give Up Control" },
            { "menu.followMeOn", "Session menu: Follow Me Between Your Computers on" },
            { "menu.followMeOff", "Session menu: Follow Me Between Your Computers off" },
            { "menu.kovraLockOn", "Session menu: Lock with Kovra Lock" },
            { "menu.kovraLockOff", "Session menu: Release Kovra Lock" },
            { "menu.sendClipboard", "Session menu: Send Clipboard" },
            { "menu.switchToApple", "Session menu: Switch to VNC Viewer" },
        };
        const std::pair<const char*, const char*> settings[] = {
            { "settings.pane.account", "Settings: Account" },
            { "settings.pane.connect", "Settings: Connect" },
            { "settings.pane.picture", "Settings: Picture" },
            { "settings.pane.keyboard", "Settings: Keyboard" },
            { "settings.pane.windows", "Settings: Windows" },
            { "settings.pane.access", "Settings: Access" },
            { "settings.pane.help", "Settings: Updates and Help" },
            { "settings.pane.usage", "Settings: Your usage" },
            { "settings.shortcut.changed", "Settings: Keyboard shortcut changed" },
            { "settings.shortcut.reset", "Settings: Keyboard shortcut reset" },
        };
        const std::pair<const char*, const char*> quality[] = {
            { "quality.autoSharp", "Tier chosen: Auto (Full Sharpness)" },
            { "quality.full", "Tier chosen: Sharpest (native)" },
            { "quality.balanced", "Tier chosen: Balanced (1920)" },
            { "quality.fast", "Tier chosen: Low Bandwidth (1280)" },
            { "quality.autoCap", "Tier chosen: Auto (cap to window)" },
        };
        std::vector<UsageDef> out;
        const auto add = [&out](const auto& rows, G group, bool feature) {
            for (const auto& [id, label] : rows)
                out.push_back({ id, label, group, feature });
        };
        add(ribbon, G::ribbon, true);
        add(menu, G::menu, true);
        add(settings, G::settings, true);
        add(quality, G::quality, true);
        out.push_back({ "leg.chosen", "Leg chosen", G::leg, false });
        for (const auto outcome : { UsageConnectOutcome::success, UsageConnectOutcome::failed,
                 UsageConnectOutcome::timedOut, UsageConnectOutcome::abandoned }) {
            const std::string word(usageOutcomeWord(outcome));
            out.push_back({ "connect." + word, "Connect outcome: " + word, G::connect, false });
        }
        out.push_back({ "session.started", "Session started", G::session, false });
        out.push_back({ "session.reconnected", "Session reconnected", G::session, false });
        out.push_back({ "session.firstFrame", "Time to first picture", G::session, false });
        out.push_back({ "session.ended", "Session length", G::session, false });
        return out;
    }();
    return table;
}

const std::unordered_set<std::string>& known()
{
    static const std::unordered_set<std::string> ids = [] {
        std::unordered_set<std::string> out;
        for (const auto& def : vocabulary())
            out.insert(def.id);
        return out;
    }();
    return ids;
}

bool isKnown(std::string_view id)
{
    return known().count(std::string(id)) > 0;
}

} // namespace UsageVocabulary

} // namespace kovra
