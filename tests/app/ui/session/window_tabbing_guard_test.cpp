// The tabbing guard on real widgets: pinning, its switch, its settle check and taking a window
// out of a session tab host.
#include "app/ui/session/session_windows.h"
#include "app/ui/session/window_tabbing_guard.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace kovra::ui;

namespace {

struct GuardRig {
    std::vector<std::string> lines;
    std::map<std::string, std::string> environment;
    WindowTabbingGuard::Services services()
    {
        return { [this](const std::string& line) { lines.push_back(line); },
            [this](const char* name) -> std::optional<std::string> {
                const auto found = environment.find(name);
                return found == environment.end() ? std::nullopt : std::optional(found->second);
            },
            [] { return std::string("tabs"); } };
    }
    size_t count(const std::string& start) const
    {
        return size_t(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }
};

// Runs the loop until `done` holds (at most 5 s), or for `ms` when no condition is given.
bool pump(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer waited;
    waited.start();
    while ((!done || !done()) && waited.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return !done || done();
}

} // namespace

TEST(WindowTabbingGuard, PinsItsWindowOnceLogsTheFirstAttachOnceAndSettles)
{
    GuardRig rig;
    QWidget home;
    home.setWindowTitle(QStringLiteral("Your Devices"));
    setWindowTabbing(&home, { TabbingMode::preferred, "kovra-session", 0x1 });
    auto* guard = new WindowTabbingGuard("kovra-dashboard", rig.services(), &home);
    home.show();
    ASSERT_TRUE(pump([&] { return rig.count("tabguard: 'Your Devices' settled") == 1; }));
    EXPECT_EQ(rig.lines.front(),
        "tabguard: 'Your Devices' inherited group='kovra-session' tabs=preferred "
        "sessionWindows=tabs "
        "-> pinned to 'kovra-dashboard' / disallowed");
    EXPECT_EQ(rig.lines.back(),
        "tabguard: 'Your Devices' settled tabs=disallowed group='kovra-dashboard' "
        "tabGroupWindows=0");
    EXPECT_EQ(guard->size(), QSize(0, 0));
    EXPECT_TRUE(guard->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Pinned again whenever asked, without another first-attach line.
    setWindowTabbing(&home, { TabbingMode::automatic, "other", 0 });
    guard->enforce();
    EXPECT_EQ(windowTabbing(&home).mode, TabbingMode::disallowed);
    EXPECT_EQ(windowTabbing(&home).identifier, "kovra-dashboard");
    EXPECT_EQ(rig.count("tabguard: 'Your Devices' inherited"), 1u);
}

TEST(WindowTabbingGuard, OnlyExactlyOneSwitchesItOff)
{
    struct Case {
        std::optional<std::string> value;
        bool off;
    };
    const Case cases[]
        = { { "1", true }, { "0", false }, { "true", false }, { "", false }, { std::nullopt, false } };
    for (const auto& c : cases) {
        GuardRig rig;
        if (c.value)
            rig.environment["KOVRA_TABGUARD_OFF"] = *c.value;
        QWidget window;
        window.setWindowTitle(QStringLiteral("About"));
        setWindowTabbing(&window, { TabbingMode::preferred, "kovra-session", 0 });
        auto* guard = new WindowTabbingGuard("kovra-about", rig.services(), &window);
        EXPECT_EQ(guard->disabledForControl(), c.off);
        guard->enforce();
        guard->enforce();
        const auto tabbing = windowTabbing(&window);
        const std::string label = c.value ? "'" + *c.value + "'" : std::string("unset");
        if (c.off) {
            EXPECT_EQ(rig.lines,
                std::vector<std::string> { "tabguard: DISABLED by KOVRA_TABGUARD_OFF — 'About' left "
                                           "at group='kovra-session' tabs=preferred "
                                           "sessionWindows=tabs" })
                << label;
            EXPECT_EQ(tabbing.mode, TabbingMode::preferred) << label;
            EXPECT_EQ(tabbing.behavior, 0u) << label;
        } else {
            EXPECT_EQ(rig.count("tabguard: 'About' inherited"), 1u) << label;
            EXPECT_EQ(tabbing.mode, TabbingMode::disallowed) << label;
            EXPECT_EQ(tabbing.behavior, kMoveToActiveSpace | kFullScreenAuxiliary) << label;
        }
    }
}

// A window already merged into a tab group of two is taken out and stands alone; the host keeps
// its other tab. A guard gone within the settle time says nothing more.
TEST(WindowTabbingGuard, TakesAMergedWindowOutOfItsTabGroup)
{
    kovra::test::TempHome home;
    const auto defaults = kovra::platform::Defaults::standard();
    defaults.setString("viewer_session_windows", "tabs");
    defaults.setBool("viewer_fullscreen_default", false);
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* studio
        = windows.open({ "mac-1", "Studio", "https://relay.example/s?room=mac-1", "", false, false });
    SessionWindow* den
        = windows.open({ "mac-2", "Den", "https://relay.example/s?room=mac-2", "", false, false });
    ASSERT_EQ(windows.tabHosts().size(), 1u);
    SessionTabHost* host = windows.tabHosts()[0];
    ASSERT_EQ(host->count(), 2);

    GuardRig rig;
    auto* guard = new WindowTabbingGuard("kovra-update-ready", rig.services(), den->screen().parentWidget());
    EXPECT_EQ(guard->guardedWindow(), den);
    guard->enforce();
    EXPECT_EQ(rig.count("tabguard: 'Den' was already merged into a tab group of 2; detaching"), 1u);
    EXPECT_TRUE(den->isWindow());
    EXPECT_TRUE(den->isVisible());
    EXPECT_FALSE(den->isClosed());
    EXPECT_EQ(host->sessions(), std::vector<SessionWindow*> { studio });
    EXPECT_EQ(guard->guardedWindow(), den);

    // A group of one is left alone, and a guard deleted before its settle check logs no settled line.
    GuardRig alone;
    auto* second
        = new WindowTabbingGuard("kovra-update-ready", alone.services(), studio->screen().parentWidget());
    second->enforce();
    EXPECT_EQ(alone.count("tabguard: 'Studio' was already merged"), 0u);
    EXPECT_EQ(studio->window(), host);
    delete second;
    pump({}, 900);
    EXPECT_EQ(alone.count("tabguard: 'Studio' settled"), 0u);
}
