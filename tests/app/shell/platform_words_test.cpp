// The on-screen texts in this platform's words: the source text in, the text a person reads out.
#include "app/shell/platform_words.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(PlatformWords, RendersNounsAndKeyGlyphsForThisPlatform)
{
    struct Case {
        const char* in;
        const char* out;
        QStringList verbatim;
    };
    const Case cases[] = {
        { "This Mac", "This computer", {} },
        { "This Mac is not sharing yet.", "This computer is not sharing yet.", {} },
        { "Mac · active now", "Computer · active now", {} },
        { "Windows · Mac · on this network", "Windows · Computer · on this network", {} },
        { "1 device is viewing this Mac right now", "1 device is viewing this computer right now", {} },
        { "Nothing is wrong with the Mac", "Nothing is wrong with the computer", {} },
        { "Your Macs", "Your computers", {} },
        { "Reachable from your iPhone", "Reachable from your phone", {} },
        { "iPhone connected", "Phone connected", {} },
        { "Your iPhone and iPad have their own setting", "Your phone and tablet have their own setting", {} },
        { "iPad on the cable · iPad Pro M4", "Tablet on the cable · iPad Pro M4", {} },
        { "Find a device  (⌘K)", "Find a device  (Super+K)", {} },
        { "⌃⌥⇧Esc gives your keyboard back", "Ctrl+Alt+Shift+Esc gives your keyboard back", {} },
        { "⌘↩  show only that app", "Super+Enter  show only that app", {} },
        { "shortcuts like ⌘⇧O act here", "shortcuts like Super+Shift+O act here", {} },
        { "⌘", "Super", {} },
        // Products and longer words stay; so do the person's own names.
        { "Mac mini", "Mac mini", {} },
        { "MacBook Pro · Mac Studio", "MacBook Pro · Mac Studio", {} },
        { "Anna's Mac · this Mac", "Anna's Mac · this computer", { "Anna's Mac" } },
        { "Mac · Bob's Mac · active now", "Computer · Bob's Mac · active now", { "Bob's Mac" } },
        { "Studio Mac is viewing this Mac", "Studio Mac is viewing this computer", { "Studio Mac" } },
        { "", "", {} },
        { "Kovra Desktop", "Kovra Desktop", {} },
        // Titles keep their case.
        { "Fit the Other Mac to This Screen", "Fit the Other Computer to This Screen", {} },
        { "Follow Me Between Your Macs", "Follow Me Between Your Computers", {} },
        { "Hold This Mac's Banners While Locked", "Hold This Computer's Banners While Locked", {} },
        { "Keep Connected While I'm at This Mac", "Keep Connected While I'm at This Computer", {} },
        { "This Mac's screen", "This computer's screen", {} },
        // The other desktop's words, and no code names.
        { "Tarnwell: Bring a Window Over…", "Bring a Window Over…", {} },
        { "Tarnwell", "Window Picker", {} },
        { "Close the Tarnwell navigator (Esc)", "Close the window picker (Esc)", {} },
        { "Tarnwell: bring one window from Studio onto this Mac, as its own window here.",
            "Bring one window from Studio onto this computer, as its own window here.", {} },
        { "needs two permissions from macOS. Here is what each one is for.",
            "needs two permissions from your desktop. Here is what each one is for.", {} },
        { "Waiting for macOS", "Waiting for your desktop", {} },
        { "macOS", "Your desktop", {} },
        { "Screen Sharing is a separate macOS app.", "Screen Sharing is a separate app.", {} },
        { "Turn on each one you want. macOS asks per app.",
            "Turn on each one you want. Your desktop asks per app.", {} },
        { "Opens System Settings at the Screen Recording list.",
            "Opens Settings at the Screen Recording list.", {} },
        { "Dock and menu bar", "Task bar and tray", {} },
        { "Dock only", "Task bar only", {} },
        { "Menu bar only", "Tray only", {} },
        { "Its menu-bar item is hidden.", "Its tray icon is hidden.", {} },
        { "Where the Dock icons live.", "Where the launcher icons live.", {} },
        { "Send trackpad gestures too", "Send touchpad gestures too", {} },
        { "Immersive on Studio\nSwipe to another desktop to leave Studio.\n⌃⌥⇧Esc gives your keyboard back.",
            "Immersive on Studio\nSwitch to another window to leave Studio.\nCtrl+Alt+Shift+Esc gives your "
            "keyboard back.",
            {} },
        { "Every key goes to Studio. Desktop swipes stay on this Mac. ⌃⌥⇧Esc gives your keyboard back.",
            "Every key goes to Studio. Ctrl+Alt+Shift+Esc gives your keyboard back.", {} },
        { "Touch ID or Enter Password", "Fingerprint or Enter Password", {} },
        { "Show Kovra Desktop in Finder", "Show Kovra Desktop in the File Manager", {} },
        { "Unlock here with your Mac password or Touch ID.",
            "Unlock here with your login password or fingerprint.", {} },
        { "Set by the installed Kovra Desktop in Applications", "Set by the installed Kovra Desktop", {} },
        { "not asked (only the copy in Applications registers it)",
            "not asked (only the installed copy registers it)", {} },
        { "Otherwise, it uses the macOS lock.", "Otherwise, it uses the desktop's screen lock.", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platformText(QString::fromUtf8(c.in), c.verbatim), QString::fromUtf8(c.out));
    }
}

TEST(PlatformWords, RenderingIsSettled)
{
    // The widget boundary renders a text again on every paint: a rendered text stays as it is.
    for (const char* in : { "This Mac", "⌃⌥⇧Esc", "Reachable from your iPhone", "Find a device  (⌘K)",
             "Fit the Other Mac to This Screen", "Tarnwell: Bring a Window Over…", "Waiting for macOS",
             "Dock and menu bar" }) {
        const QString once = platformText(QString::fromUtf8(in));
        EXPECT_EQ(platformText(once), once) << in;
    }
}

} // namespace
} // namespace kovra
