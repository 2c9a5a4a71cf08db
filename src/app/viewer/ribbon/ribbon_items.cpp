#include "app/viewer/ribbon/ribbon_items.h"

namespace kovra::viewer {

namespace {

struct StripEntryFacts {
    const char* id;
    const char* label;
    const char* symbol;
};

const std::array<StripEntryFacts, 24>& stripEntryFacts()
{
    static const std::array<StripEntryFacts, 24> facts { {
        { "identity", "Device", "desktopcomputer" },
        { "company", "Who else is here", "person.2.fill" },
        { "transport", "Connection", "point.3.connected.trianglepath.dotted" },
        { "picture", "Picture", "square.grid.3x3.fill" },
        { "notice", "Notice", "info.circle" },
        { "search", "Search", "magnifyingglass" },
        { "permission", "Permission", "lock.shield" },
        { "tray", "More", "chevron.down" },
        { "control", "Control", "cursorarrow" },
        { "clipboard", "Clipboard", "doc.on.clipboard" },
        { "keys", "Keys", "keyboard" },
        { "displays", "Displays", "display.2" },
        { "scaling", "Scaling", "aspectratio" },
        { "zoomToFit", "Zoom to Fit", "arrow.up.left.and.down.right.magnifyingglass" },
        { "curtain", "Curtain", "eye.slash" },
        { "lowLatency", "Low Latency", "bolt" },
        { "tarnwell", "Bring a Window Over", "macwindow.on.rectangle" },
        { "microphone", "Microphone", "mic" },
        { "missionControl", "Window Overview", "rectangle.3.group" },
        { "appSwitcher", "Window Switcher", "rectangle.stack" },
        { "flexibleSpace", "Flexible Spacer", "arrow.left.and.right" },
        { "divider", "Separator", "line.diagonal" },
        { "fullscreen", "Full Screen", "arrow.up.left.and.arrow.down.right" },
        { "formToggle", "Minimize", "minus.circle.fill" },
    } };
    return facts;
}

} // namespace

namespace StripEntries {

const std::array<StripEntry, 24>& allCases()
{
    static const std::array<StripEntry, 24> all = [] {
        std::array<StripEntry, 24> out {};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<StripEntry>(i);
        return out;
    }();
    return all;
}

const char* id(StripEntry entry)
{
    return stripEntryFacts()[static_cast<std::size_t>(entry)].id;
}
const char* label(StripEntry entry)
{
    return stripEntryFacts()[static_cast<std::size_t>(entry)].label;
}
const char* symbol(StripEntry entry)
{
    return stripEntryFacts()[static_cast<std::size_t>(entry)].symbol;
}

std::optional<StripEntry> fromId(const std::string& raw)
{
    for (StripEntry e : allCases())
        if (raw == id(e))
            return e;
    return std::nullopt;
}

const std::vector<StripEntry>& smallBarArrangeable()
{
    using E = StripEntry;
    static const std::vector<StripEntry> list { E::identity, E::keys, E::search, E::appSwitcher,
        E::missionControl, E::permission, E::tarnwell, E::control, E::clipboard, E::displays, E::scaling,
        E::zoomToFit, E::curtain, E::lowLatency, E::microphone, E::fullscreen, E::formToggle };
    return list;
}

const std::vector<StripEntry>& arrangeable()
{
    using E = StripEntry;
    static const std::vector<StripEntry> list { E::search, E::permission, E::tarnwell, E::control,
        E::clipboard, E::keys, E::displays, E::scaling, E::zoomToFit, E::curtain, E::lowLatency,
        E::microphone, E::appSwitcher, E::missionControl };
    return list;
}

const std::vector<StripEntry>& trayVocabulary()
{
    using E = StripEntry;
    static const std::vector<StripEntry> list { E::tarnwell, E::control, E::clipboard, E::keys, E::displays,
        E::scaling, E::zoomToFit, E::curtain, E::lowLatency, E::microphone, E::appSwitcher,
        E::missionControl };
    return list;
}

} // namespace StripEntries

RevealPlacement RevealPlacement::fromUnit(double x, double y)
{
    RevealPlacement p;
    p.align = x == 0 ? Align::leading : x == 1 ? Align::trailing : Align::center;
    p.beside = (x == 0 || x == 1) && y != 0 && y != 1;
    p.side = y > 0.5 ? Side::above : Side::below;
    return p;
}

} // namespace kovra::viewer
