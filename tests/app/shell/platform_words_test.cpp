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
        { "Find a device  (⌘K)", "Find a device  (Super+K)", {} },
        { "⌃⌥⇧Esc gives your keyboard back", "Ctrl+Alt+Shift+Esc gives your keyboard back", {} },
        { "⌘↩  show only that app", "Super+Enter  show only that app", {} },
        { "shortcuts like ⌘⇧O act here", "shortcuts like Super+Shift+O act here", {} },
        { "⌘", "Super", {} },
        // Products and longer words stay; so do the person's own names.
        { "Mac mini", "Mac mini", {} },
        { "MacBook Pro · Mac Studio", "MacBook Pro · Mac Studio", {} },
        { "macOS", "macOS", {} },
        { "Anna's Mac · this Mac", "Anna's Mac · this computer", { "Anna's Mac" } },
        { "Mac · Bob's Mac · active now", "Computer · Bob's Mac · active now", { "Bob's Mac" } },
        { "Studio Mac is viewing this Mac", "Studio Mac is viewing this computer", { "Studio Mac" } },
        { "", "", {} },
        { "Kovra Desktop", "Kovra Desktop", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platformText(QString::fromUtf8(c.in), c.verbatim), QString::fromUtf8(c.out));
    }
}

TEST(PlatformWords, RenderingIsSettled)
{
    // The widget boundary renders a text again on every paint: a rendered text stays as it is.
    for (const char* in : { "This Mac", "⌃⌥⇧Esc", "Reachable from your iPhone", "Find a device  (⌘K)" }) {
        const QString once = platformText(QString::fromUtf8(in));
        EXPECT_EQ(platformText(once), once) << in;
    }
}

} // namespace
} // namespace kovra
