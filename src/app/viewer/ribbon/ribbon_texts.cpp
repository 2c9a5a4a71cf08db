#include "app/viewer/ribbon/ribbon_texts.h"

#include "app/viewer/ribbon/ribbon_composer.h"

namespace kovra::viewer::RibbonTexts {

RevealText reveal(StripEntry e, const RibbonItemState& s)
{
    const std::string& d = s.deviceName;
    const std::string name = StripEntries::label(e);
    const auto& c = s.context;
    switch (e) {
    case StripEntry::identity:
        if (c.vertical)
            return { d,
                "This session shows " + d + ". Dock the bar on a top or bottom edge for the full controls." };
        if (c.micro)
            return { d, "This session shows " + d + ". Use the chevron to step up to the larger bars." };
        return { d, "" };
    case StripEntry::company:
        return { name, RoomCompany::label(c.occupants) };
    case StripEntry::search:
        return { "Search", RibbonComposer::searchHelpLine(d, c.hostIsWindows) };
    case StripEntry::permission:
        if (s.facts.holdsFloor)
            return { "Permission", "You have control of " + d + ". Click to give it up." };
        if (s.facts.floorHeldBySomeone)
            return { "Permission",
                s.facts.floorHolderLabel + " has control of " + d + ". Click to ask for it." };
        // A free floor does not hold this seat's input back: its first key or click goes through
        // and takes the floor, so with control on the tip says so.
        if (s.controlOn)
            return { "Permission",
                "Nobody has control of " + d
                    + " yet: your first key or click takes it. Click to take it now." };
        return { "Permission", "Nobody has control of " + d + ". Click to take it." };
    case StripEntry::tray:
        return { "More", "More controls, and customize this ribbon" };
    case StripEntry::control:
        return { name,
            s.controlOn
                ? "Control is on: your mouse and keyboard drive " + d + ". Click to look without touching."
                : "View only. Click to control " + d + " again." };
    case StripEntry::clipboard:
        return { name, "Put this computer's clipboard on " + d + " so ⌘V pastes it there." };
    case StripEntry::displays:
        return { "Displays", std::to_string(s.facts.displays.size()) + " displays on " + d };
    case StripEntry::scaling:
        return { "Scaling",
            std::string("Scaling: ") + PictureFitModes::menuTitle(s.fitMode) + ". "
                + PictureFitModes::menuHelp(s.fitMode) };
    case StripEntry::zoomToFit:
        return { name, "Scale " + d + " to fit this window, keeping its shape." };
    case StripEntry::curtain:
        return { name,
            s.curtainOn ? d + "'s own screens are hidden. Click to show them again."
                        : "Hide " + d
                    + "'s own screens so nobody standing at it can read what you are doing. Your view does "
                      "not change, and "
                      "it lifts by itself when the session ends." };
    case StripEntry::lowLatency:
        return { name,
            s.facts.quality == "fast" ? "Low Bandwidth is on: " + d
                    + " sends a smaller picture; small text is softer. Click to go back to the sharper tier."
                                      : "Low Bandwidth: " + d
                    + " sends a smaller picture, so there is less to carry when the connection is the limit. "
                      "Click to turn it on." };
    case StripEntry::tarnwell:
        return { name, "Bring one window from " + d + " onto this computer, as its own window here." };
    case StripEntry::microphone:
        if (s.micRefusal)
            return { name, *s.micRefusal };
        if (s.micIsThisMac)
            return { name,
                "Apps on " + d + " are hearing THIS computer's microphone. Click to hand it back to " + d
                    + "'s own." };
        return { name,
            "Apps on " + d + " use " + d
                + "'s own microphone. Click so they hear the room you are sitting in instead." };
    case StripEntry::missionControl:
        return { name, "Show every window of " + d + " side by side, as its desktop's overview does." };
    case StripEntry::appSwitcher:
        return { name,
            c.appSwitcherOpen
                ? "Click or press Tab to move right, Return or click the picture to open, Escape to cancel."
                : "The window switcher of " + d + " (its Alt+Tab), held open so you can pick." };
    case StripEntry::fullscreen:
        // Esc is one of the keys that go to the viewed computer, so it cannot be the way out here.
        return { name,
            "Fullscreen: " + d
                + " fills this screen. Click again, press ⌃⌘F or choose Exit Full Screen in the View "
                  "menu to leave; Esc goes to "
                + d + "." };
    case StripEntry::formToggle:
        return { c.micro ? "Expand" : "Minimize",
            c.compact ? "Expand the session bar"
                      : "Shrink to the small bar. Drag either form anywhere; it snaps to the nearest of "
                        "eight positions." };
    default:
        return { name, "" };
    }
}

bool active(StripEntry e, const RibbonItemState& s)
{
    switch (e) {
    case StripEntry::control:
        return s.controlOn;
    case StripEntry::zoomToFit:
        return s.fitMode == PictureFitMode::fit;
    case StripEntry::curtain:
        return s.curtainOn;
    case StripEntry::lowLatency:
        return s.facts.quality == "fast";
    case StripEntry::appSwitcher:
        return s.context.appSwitcherOpen;
    case StripEntry::microphone:
        return !s.micRefusal && s.micIsThisMac;
    case StripEntry::permission:
        return s.facts.holdsFloor;
    default:
        return false;
    }
}

} // namespace kovra::viewer::RibbonTexts
