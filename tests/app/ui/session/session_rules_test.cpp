#include "app/shell/screen_sharing_link.h"
#include "app/ui/session/session_menu.h"
#include "app/ui/session/session_windows_mode.h"
#include "app/ui/session/window_state_memory.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace kovra::ui;

TEST(SessionWindowsMode, EnvironmentThenDemoSwitchThenSettingThenTabs)
{
    kovra::test::TempHome home;
    const kovra::platform::Defaults defaults = kovra::platform::Defaults::standard();
    const struct {
        std::optional<std::string> windows, demo, stored;
        const char* mode;
    } cases[] = {
        { std::nullopt, std::nullopt, std::nullopt, "tabs" },
        { std::nullopt, std::nullopt, "spaces", "spaces" },
        { "", std::nullopt, "spaces", "" },
        { "tabs", std::nullopt, "spaces", "tabs" },
        { "windows", "1", "tabs", "windows" },
        { std::nullopt, "1", "spaces", "tabs" },
        { std::nullopt, "yes", "spaces", "spaces" },
    };
    for (const auto& c : cases) {
        if (c.stored)
            defaults.setString("viewer_session_windows", *c.stored);
        else
            defaults.remove("viewer_session_windows");
        const auto env = [&](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "KOVRA_SESSION_WINDOWS")
                return c.windows;
            if (std::string(name) == "KOVRA_OPEN_SESSION_DEMO2")
                return c.demo;
            return std::nullopt;
        };
        EXPECT_EQ(viewerSessionWindowsMode(env, defaults), c.mode)
            << c.windows.value_or("-") << " " << c.demo.value_or("-") << " " << c.stored.value_or("-");
    }
}

// The address comes from the local network: only a host name or an IP literal becomes a URL,
// and it reaches the URL handler as one argument of a program started without a shell.
TEST(ScreenSharingLink, OnlyHostNamesAndAddressesBecomeOneArgument)
{
    const struct {
        const char* address;
        std::optional<std::string> url;
    } cases[] = {
        { "studio.local", "vnc://studio.local" },
        { "studio.local.", "vnc://studio.local." },
        { "Mac-mini", "vnc://Mac-mini" },
        { "192.168.1.20", "vnc://192.168.1.20" },
        { "fe80::1%en0", "vnc://[fe80::1%25en0]" },
        { "[2001:db8::5]", "vnc://[2001:db8::5]" },
        { "", std::nullopt },
        { "studio.local; rm -rf ~", std::nullopt },
        { "$(reboot)", std::nullopt },
        { "-oProxyCommand=x", std::nullopt },
        { "a b", std::nullopt },
        { "host/../etc", std::nullopt },
        { "user@host", std::nullopt },
        { "host:5900", std::nullopt },
        { "999.1.1.1", std::nullopt },
        { "-studio.local", std::nullopt },
        { "fe80::1%en0;x", std::nullopt },
        { "studio..local", std::nullopt },
        { "studio.local\n", std::nullopt },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screenSharingUrl(c.address), c.url) << c.address;
        std::vector<kovra::platform::ProcessSpec> started;
        const bool opened = openScreenSharing(c.address, [&](const kovra::platform::ProcessSpec& launch) {
            started.push_back(launch);
            return true;
        });
        EXPECT_EQ(opened, c.url.has_value()) << c.address;
        if (c.url) {
            ASSERT_EQ(started.size(), 1u);
            EXPECT_EQ(started[0].program, "xdg-open");
            EXPECT_EQ(started[0].arguments, std::vector<std::string> { *c.url });
        } else {
            EXPECT_TRUE(started.empty()) << c.address;
        }
    }
    std::string longLabel(64, 'a');
    longLabel.append(".local");
    EXPECT_FALSE(screenSharingUrl(longLabel).has_value()) << "a label over 63 letters";
}

namespace {

DisplayArea screenAt(const char* uuid, QRect frame, bool real = true)
{
    DisplayArea s;
    s.uuid = uuid ? std::optional<std::string>(uuid) : std::nullopt;
    s.number = uuid ? uint32_t(frame.x() + 1) : 0;
    s.frame = frame;
    s.visible = frame.adjusted(0, 25, 0, 0);
    s.name = uuid ? uuid : "unnamed";
    s.real = real;
    return s;
}

} // namespace

TEST(WindowStateMemory, PlacementAlwaysOnThePrimaryAtItsOwnFrameOrCentred)
{
    kovra::test::TempHome home;
    const std::vector<DisplayArea> screens
        = { screenAt("PRIMARY", { 0, 0, 1920, 1080 }), screenAt("SIDE", { 1920, 0, 1280, 1024 }) };
    const struct {
        const char* label;
        std::string own, legacy;
        QRect frame;
        const char* how;
    } cases[] = {
        { "own frame on the primary", "{{100, 120}, {800, 600}}", "", { 100, 120, 800, 600 },
            "primary display; saved frame already there" },
        { "frame mostly on the side screen", "{{1800, 100}, {800, 600}}", "", { 560, 253, 800, 600 },
            "primary display" },
        { "exactly 200 wide is too small", "{{10, 10}, {200, 600}}", "", { 460, 253, 1000, 600 },
            "primary display" },
        { "larger than the visible area is capped", "{{1900, 0}, {2500, 1500}}", "", { 0, 25, 1920, 1055 },
            "primary display" },
        { "nothing saved: current size, centred", "", "", { 460, 253, 1000, 600 }, "primary display" },
        { "odd size: halves away from zero", "{{4000, 0}, {1281, 600}}", "", { 320, 253, 1281, 600 },
            "primary display" },
    };
    for (const auto& c : cases) {
        SessionDisplayState r;
        if (!c.own.empty())
            r.saveFrame(parseFrameText(c.own), "PRIMARY");
        const auto placed = placeWindow(r, screens, QSize(1000, 600));
        ASSERT_TRUE(placed) << c.label;
        EXPECT_EQ(placed->frame, c.frame) << c.label;
        EXPECT_EQ(placed->how, c.how) << c.label;
        EXPECT_EQ(placed->screenIndex, 0) << c.label;
    }
    EXPECT_EQ(placeWindow(SessionDisplayState {}, {}, QSize(800, 600)), std::nullopt);

    // Only virtual screens: placement uses them all.
    const std::vector<DisplayArea> virtualOnly = { screenAt("V1", { 0, 0, 1280, 800 }, false) };
    EXPECT_EQ(
        placeWindow(SessionDisplayState {}, virtualOnly, QSize(800, 600))->frame, QRect(240, 113, 800, 600));
}

TEST(WindowStateMemory, MoveHomeOnlyFromAMadeScreenOrWhenThePrimaryJustCameBack)
{
    const auto primary = screenAt("PRIMARY", { 0, 0, 1920, 1080 });
    const auto side = screenAt("SIDE", { 1920, 0, 1280, 1024 });
    const auto made = screenAt("MADE", { 3200, 0, 1280, 800 }, false);
    const std::set<std::string> withPrimary { "PRIMARY", "SIDE" }, sideOnly { "SIDE" };
    const struct {
        const char* label;
        std::set<std::string> before;
        std::vector<DisplayArea> screens;
        int on;
        std::optional<std::string> why;
    } cases[] = {
        { "on a screen the app made", withPrimary, { primary, side, made }, 2,
            "it is on a screen Kovra made; it is on MADE" },
        { "the primary came back, the window on the side", sideOnly, { primary, side }, 1,
            "that display just arrived; it is on SIDE" },
        { "the primary came back, the window on no screen", sideOnly, { primary, side }, -1,
            "that display just arrived; it is on another screen" },
        { "the primary came back and the window is on it", sideOnly, { primary, side }, 0, std::nullopt },
        { "only another display came", { "PRIMARY" }, { primary, side }, 1, std::nullopt },
        { "he moved it to the side himself", withPrimary, { primary, side }, 1, std::nullopt },
        { "no real screen", {}, { made }, 0, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(moveHomeWhy(c.before, c.screens, c.on), c.why) << c.label;

    SessionDisplayState r;
    EXPECT_EQ(homeFrame(r, primary, QSize(1000, 600)), QRect(460, 253, 1000, 600))
        << "nothing saved: centred";
    r.saveFrame(QRect(2000, 50, 900, 700), "SIDE");
    EXPECT_EQ(homeFrame(r, primary, QSize(1000, 600)), QRect(460, 253, 1000, 600))
        << "the last frame is off home: the current size";
    r.saveFrame(QRect(1800, 40, 900, 700), "SIDE");
    EXPECT_EQ(homeFrame(r, primary, QSize(1000, 600)), QRect(510, 203, 900, 700)) << "the last frame's size";
    r.saveFrame(QRect(100, 100, 640, 480), "PRIMARY");
    EXPECT_EQ(homeFrame(r, primary, QSize(1000, 600)), QRect(100, 100, 640, 480)) << "its own frame on home";

    // A move home passes the full-screen state from before the move in place of the "fs" flag.
    SessionDisplayState none;
    EXPECT_EQ(
        decideOpening(none, "PRIMARY", false, false, false, true).kind, OpeningDecision::Kind::fullScreen);
    EXPECT_EQ(
        decideOpening(none, "PRIMARY", false, false, false, false).kind, OpeningDecision::Kind::windowed);
    none.setMode(DisplayMode::windowed, "PRIMARY");
    EXPECT_EQ(decideOpening(none, "PRIMARY", false, false, false, true).kind, OpeningDecision::Kind::windowed)
        << "the record keeps it windowed on home";
}

TEST(WindowStateMemory, RecordSurvivesTheSettingsWithKeysThatHoldSlashes)
{
    kovra::test::TempHome home;
    const auto defaults = kovra::platform::Defaults::standard();
    SessionDisplayState r;
    r.saveFrame({ 10, 20, 800, 600 }, "DISPLAY-1");
    r.setMode(DisplayMode::full, "DISPLAY-1");
    r.setMinimized(true);
    ASSERT_TRUE(r.write(defaults, "kovra-room/with\\odd%chars"));
    EXPECT_FALSE(defaults.contains("winstate_kovra-room"));
    const auto back = SessionDisplayState::read(defaults, "kovra-room/with\\odd%chars");
    EXPECT_EQ(back.frame(), QRect(10, 20, 800, 600));
    EXPECT_EQ(back.frameOn("DISPLAY-1"), QRect(10, 20, 800, 600));
    EXPECT_EQ(back.mode(std::string("DISPLAY-1")), DisplayMode::full);
    EXPECT_EQ(back.legacyFullScreen(), true);
    EXPECT_TRUE(back.minimized());
    EXPECT_EQ(frameText({ -5, 7, 640, 480 }), "{{-5, 7}, {640, 480}}");
    EXPECT_EQ(parseFrameText("{{1.5, 2}, {300, 200}}"), QRect(2, 2, 300, 200));
    for (const char* bad :
        { "", "{{1, 2}, {3}}", "{{1, 2}, {-3, 4}}", "{{nan, 2}, {3, 4}}", "{{1, 2}, {3, 4}}x" })
        EXPECT_EQ(parseFrameText(bad), QRect()) << bad;
}

TEST(WindowStateMemory, OpeningDecisionFirstRuleWins)
{
    using Kind = OpeningDecision::Kind;
    SessionDisplayState fullHere;
    fullHere.setMode(DisplayMode::full, "D");
    SessionDisplayState windowedHere;
    windowedHere.setMode(DisplayMode::windowed, "D");
    SessionDisplayState legacyFull;
    legacyFull.setMode(DisplayMode::full, "OTHER");
    SessionDisplayState minimized = windowedHere;
    minimized.setMinimized(true);
    const std::optional<std::string> d = "D";
    const struct {
        const char* label;
        SessionDisplayState record;
        bool automatic, device, all;
        OpeningDecision want;
    } cases[] = {
        { "minimised, reopened by the app", minimized, true, true, false,
            { Kind::stayMinimized, "he left it minimized" } },
        { "minimised, opened by him", minimized, false, false, false,
            { Kind::windowed, "he left it windowed on this display" } },
        { "device always full", windowedHere, false, true, false,
            { Kind::fullScreen, "always open in full screen (this device)" } },
        { "every session full", windowedHere, false, false, true,
            { Kind::fullScreen, "always open in full screen (Preferences)" } },
        { "full on this display", fullHere, false, false, false,
            { Kind::fullScreen, "he left it full screen on this display" } },
        { "no mode here, fs=true", legacyFull, false, false, false, { Kind::fullScreen, "saved fs=true" } },
        { "nothing saved", SessionDisplayState {}, true, false, false,
            { Kind::windowed, "nothing saved for this display" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideOpening(c.record, d, c.automatic, c.device, c.all), c.want) << c.label;
}

TEST(WindowStateMemory, OnlyHisOwnExitsFromFullScreenCount)
{
    using A = FullScreenAsk::Asker;
    const std::string unasked = "nothing asked it to; the window manager took it out of full screen";
    const struct {
        const char* label;
        std::optional<FullScreenAsk> ask;
        double now;
        bool moving, closed;
        ExitCause want;
    } cases[] = {
        { "menu 0.9 s ago", FullScreenAsk { A::menu, 10.0, true }, 10.9, false, false,
            { "the View menu", true } },
        { "chord 0.3 s ago", FullScreenAsk { A::chord, 10.0, true }, 10.3, false, false,
            { "the full-screen chord", true } },
        { "bar button 1 s ago", FullScreenAsk { A::barButton, 10.0, true }, 11.0, false, false,
            { "the full screen button", true } },
        { "title button", FullScreenAsk { A::titleButton, 10.0, true }, 10.1, false, false,
            { "the title bar button", true } },
        { "menu 1.2 s ago", FullScreenAsk { A::menu, 10.0, true }, 11.2, false, false, { unasked, false } },
        { "ask in the future", FullScreenAsk { A::menu, 12.0, true }, 11.0, false, false,
            { unasked, false } },
        { "no ask", std::nullopt, 10.0, false, false, { unasked, false } },
        { "asked to enter", FullScreenAsk { A::menu, 10.0, false }, 10.2, false, false,
            { "the last press asked to enter full screen, not to leave it", false } },
        { "the app asked", FullScreenAsk { A::program, 10.0, true }, 10.2, false, false,
            { "Kovra asked, not the person", false } },
        { "unknown caller", FullScreenAsk { A::other, 10.0, true }, 10.2, false, false,
            { "a caller Kovra does not know", false } },
        { "moving home", FullScreenAsk { A::menu, 10.0, true }, 10.2, true, false,
            { "Kovra's own move", false } },
        { "closing", FullScreenAsk { A::menu, 10.0, true }, 10.2, false, true,
            { "the window is closing", false } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyExit(c.ask, c.now, c.moving, c.closed), c.want) << c.label;
}

namespace {

struct MenuRecorder {
    std::vector<std::pair<std::string, std::optional<std::string>>> posts;
    std::vector<std::string> usage;
    std::vector<std::pair<std::string, std::string>> stored;
    std::string frontQuality;
    int disconnects = 0;
    SessionMenuActions actions()
    {
        SessionMenuActions a;
        a.disconnect = [this] { ++disconnects; };
        a.post
            = [this](const std::string& n, const std::optional<std::string>& o) { posts.emplace_back(n, o); };
        a.recordUsage = [this](const std::string& id) { usage.push_back(id); };
        a.setFrontQuality = [this](const std::string& q) { frontQuality = q; };
        a.storeQuality = [this](const std::string& d, const std::string& q) { stored.emplace_back(d, q); };
        return a;
    }
};

const SessionMenuEntry* find(const std::vector<SessionMenuEntry>& list, const std::string& title)
{
    for (const auto& e : list) {
        if (e.title == title)
            return &e;
        if (const auto* inner = find(e.children, title))
            return inner;
    }
    return nullptr;
}

std::vector<std::string> titles(const std::vector<SessionMenuEntry>& list)
{
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.kind == SessionMenuEntry::Kind::separator ? "-" : e.title);
    return out;
}

} // namespace

TEST(SessionMenu, ItemsFollowTheFrontSessionAndPostForTheScreenInFront)
{
    MenuRecorder rec;
    EXPECT_EQ(titles(sessionMenuEntries({}, rec.actions())),
        (std::vector<std::string> { "No live session", "-", "Disconnect" }));

    SessionMenuFacts f;
    f.sessionName = "Studio & Co";
    f.linkLooksDead = true;
    f.displays = { { 1, 2560, 1440, true }, { 2, 1920, 1080, false } };
    f.currentDisplay = 1;
    f.apps = { { "Safari", "com.apple.Safari" } };
    f.quality = "balanced";
    f.activeDeviceId = "mac-1";
    f.hostKovraLocked = false;
    f.floorKnown = true;
    f.floorHeldBySomeone = true;
    f.appleHost = "studio.local";
    const auto entries = sessionMenuEntries(f, rec.actions());
    EXPECT_EQ(titles(entries),
        (std::vector<std::string> { "Reconnect to Studio & Co (no frames received)", "-", "Host Screen",
            "Focus on One App", "Stream Quality", "Advanced", "-", "Take Control from Someone else",
            "Follow Me Between Your Macs", "-", "Send Clipboard to Studio & Co",
            "Switch to VNC Viewer", "-", "Disconnect" }));
    ASSERT_TRUE(find(entries, "✓ Screen 1 · 2560×1440 (main)"));
    ASSERT_TRUE(find(entries, "Screen 2 · 1920×1080"));
    ASSERT_TRUE(find(entries, "✓ Balanced (1920)"));
    ASSERT_TRUE(find(entries, "✓ Whole screen"));

    find(entries, "Screen 2 · 1920×1080")->run();
    find(entries, "Low Bandwidth (1280)")->run();
    find(entries, "Safari")->run();
    find(entries, "Reconnect to Studio & Co (no frames received)")->run();
    find(entries, "Mirror All Monitors onto This Screen")->run();
    find(entries, "Disconnect")->run();
    EXPECT_EQ(rec.disconnects, 1);
    using Post = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(rec.posts,
        (std::vector<Post> { { "kovraMenuInject", R"({"t":"display","id":2})" },
            { "kovraMenuInject", R"({"t":"quality","maxDim":1280,"cropDim":1024})" },
            { "kovraMenuInject", R"({"t":"fps","target":0})" },
            { "kovraMenuInject", R"({"t":"chroma444","on":false})" },
            { "kovraMenuInject", R"({"t":"captureApp","bundle":"com.apple.Safari","takeover":0})" },
            { "kovraMenuReconnect", std::nullopt },
            { "kovraMenuInject", R"({"t":"roadMode","on":true})" } }));
    EXPECT_EQ(rec.usage,
        (std::vector<std::string> { "menu.hostScreen", "menu.quality", "menu.focusApp", "menu.reconnect",
            "menu.mirrorMonitors", "menu.disconnect" }));
    EXPECT_EQ(rec.frontQuality, "fast");
    EXPECT_EQ(rec.stored, (std::vector<std::pair<std::string, std::string>> { { "mac-1", "fast" } }));
}

// Kovra Lock in the Session menu of a seat whose host said its lock state: on a free floor (a web
// seat that has not driven yet) the row takes the floor first; the release goes to the holder.
TEST(SessionMenu, KovraLockIsOfferedOnAFreeFloorAndReleasedByTheHolder)
{
    MenuRecorder rec;
    SessionMenuFacts f;
    f.sessionName = "vm";
    f.hostKovraLocked = false;
    f.floorKnown = true;
    const auto free = sessionMenuEntries(f, rec.actions());
    ASSERT_TRUE(find(free, "Lock vm with Kovra Lock"));
    find(free, "Lock vm with Kovra Lock")->run();
    using Post = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(rec.posts,
        (std::vector<Post> { { "kovraMenuInject", R"({"t":"floor","a":"take"})" },
            { "kovraMenuInject", R"({"t":"kovraLock","on":true})" } }));
    EXPECT_EQ(rec.usage, (std::vector<std::string> { "menu.kovraLockOn" }));

    f.hostKovraLocked = true;
    f.holdsFloor = true;
    f.floorHeldBySomeone = true;
    rec.posts.clear();
    const auto held = sessionMenuEntries(f, rec.actions());
    EXPECT_FALSE(find(held, "Lock vm with Kovra Lock"));
    ASSERT_TRUE(find(held, "Release Kovra Lock on vm"));
    find(held, "Release Kovra Lock on vm")->run();
    EXPECT_EQ(rec.posts, (std::vector<Post> { { "kovraMenuInject", R"({"t":"kovraLock","on":false})" } }));
}

TEST(SessionMenu, BitrateCheckMarkFollowsTheMeteredDefault)
{
    MenuRecorder rec;
    SessionMenuFacts f;
    f.sessionName = "Studio";
    f.activeDeviceId = "mac-1";
    f.metered = true;
    auto entries = sessionMenuEntries(f, rec.actions());
    EXPECT_TRUE(find(entries, "✓ Automatic (10 Mbps on hotspot or cellular)"));
    EXPECT_TRUE(find(entries, "10 Mbps"));
    f.budgetHandPicked = true;
    entries = sessionMenuEntries(f, rec.actions());
    EXPECT_TRUE(find(entries, "✓ Automatic (host default)"));
    f.storedBudget = 25;
    entries = sessionMenuEntries(f, rec.actions());
    EXPECT_TRUE(find(entries, "✓ 25 Mbps"));
}
