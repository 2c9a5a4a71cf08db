// The injector on the sim poster: decoding, the burst log, modifiers, the pointer mapping and the
// verbs' events, including the bounds on absurd values.
#include "engine/input/input_clocks.h"
#include "engine/input/input_injector.h"
#include "engine/input/space_switch.h"
#include "platform/sim/sim_event_poster.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

using kovra::InputInjector;
using kovra::platform::DesktopPoint;
using kovra::platform::DesktopRect;
using kovra::platform::InputEvent;
using kovra::platform::InputEventType;
using kovra::platform::SimEventPoster;
using T = InputEventType;

namespace {

class InjectorTest : public ::testing::Test {
protected:
    InjectorTest()
    {
        poster->setDisplay(1, { 0, 0, 1920, 1080 }, true);
        poster->setDisplay(2, { 1920, 0, 1280, 800 });
        injector = std::make_unique<InputInjector>(
            InputInjector::Options { poster, nullptr, [this](const std::string& l) {
                                        std::lock_guard lock(mutex);
                                        lines.push_back(l);
                                    } });
    }

    std::vector<InputEvent> events()
    {
        injector->waitIdleForTest();
        std::vector<InputEvent> out;
        for (const auto& p : poster->posted()) {
            EXPECT_EQ(p.marker, InputInjector::syntheticMarker);
            out.push_back(p.event);
        }
        return out;
    }
    std::vector<T> types()
    {
        std::vector<T> out;
        for (const auto& e : events()) {
            out.push_back(e.type);
        }
        return out;
    }
    std::vector<std::string> logged()
    {
        injector->waitIdleForTest();
        std::lock_guard lock(mutex);
        return lines;
    }
    bool loggedStartingWith(const std::string& prefix)
    {
        for (const auto& l : logged()) {
            if (l.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    void send(const std::string& json) { injector->handleForTest(json); }
    void reset()
    {
        injector->waitIdleForTest();
        poster->clearPosted();
        std::lock_guard lock(mutex);
        lines.clear();
    }

    kovra::test::TempHome home;
    std::shared_ptr<SimEventPoster> poster = std::make_shared<SimEventPoster>();
    std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<InputInjector> injector;
};

TEST_F(InjectorTest, UndecodableAndUnknownPacketsPostNothing)
{
    struct Case {
        std::string json;
        std::string line;
    };
    const Case cases[] = {
        { R"({"t":"move","x":"0.5","y":0.5})", "input: undecodable packet (30 bytes)" },
        { R"({"x":0.5})", "input: undecodable packet (9 bytes)" },
        { "not json", "input: undecodable packet (8 bytes)" },
        { R"({"t":"key","code":1.5})", "input: undecodable packet (22 bytes)" },
        { R"({"t":"key","flags":-1})", "input: undecodable packet (22 bytes)" },
        { R"({"t":"Move","x":0.5,"y":0.5})", "input: unknown op 'Move' ignored (said once)" },
        { R"({"t":"right"})", "input: unknown op 'right' ignored (said once)" },
    };
    for (const auto& c : cases) {
        reset();
        send(c.json);
        EXPECT_TRUE(events().empty()) << c.json;
        EXPECT_EQ(logged(), std::vector<std::string> { c.line }) << c.json;
    }
    reset();
    send(R"({"t":"move"})"); // no position: dropped, only the burst line
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(logged(), std::vector<std::string> { "input: first 'move' of burst" });
}

// A viewer that keeps sending a verb this host does not know (a steering wish meant for another
// part of the host) fills no log, and the keys it sends between them still land.
TEST_F(InjectorTest, AnUnknownVerbIsNamedOnceAndTheInputAfterItStillLands)
{
    for (int k = 0; k < 5; ++k) {
        send(R"({"t":"chroma444","on":true})");
        send(R"({"t":"key","code":0,"down":true,"flags":0})");
        send(R"({"t":"key","code":0,"down":false,"flags":0})");
    }
    size_t named = 0;
    for (const auto& l : logged())
        named += l.find("unknown op 'chroma444'") != std::string::npos ? 1 : 0;
    EXPECT_EQ(named, 1u);
    size_t keys = 0;
    for (const auto& e : events())
        keys += e.type == InputEventType::keyDown || e.type == InputEventType::keyUp ? 1 : 0;
    EXPECT_EQ(keys, 10u);
}

TEST_F(InjectorTest, BurstLogOncePerVerbWithDetail)
{
    send(R"({"t":"scroll","u":"px","ph":"b","dy":-3})");
    send(R"({"t":"scroll","u":"px","ph":"c","dy":-4})");
    send(R"({"t":"click","x":0.1,"y":0.1})");
    send(R"({"t":"key","code":0,"flags":1179648})");
    send(R"({"t":"up","x":0.1,"y":0.1})");
    std::vector<std::string> bursts;
    for (const auto& l : logged()) {
        if (l.find("of burst") != std::string::npos) {
            bursts.push_back(l);
        }
    }
    EXPECT_EQ(bursts,
        (std::vector<std::string> { "input: first 'scroll' of burst u=px ph=b dy=-3.0",
            "input: first 'key' of burst code=0 flags=120000", "input: first 'up' of burst" }));
}

TEST_F(InjectorTest, TestSinkGetsUnmarkedEventsAndTouchesNoClock)
{
    std::vector<InputEvent> sunk;
    injector->postSinkForTest = [&](const InputEvent& e) { sunk.push_back(e); };
    const uint64_t keyDowns = kovra::KovraActivityClock::postedHIDKeyDowns();
    send(R"({"t":"key","code":0,"flags":131072})");
    EXPECT_EQ(sunk.size(), 2u); // Shift, then the key
    EXPECT_TRUE(events().empty());
    EXPECT_LT(injector->lastInjectAtForTest(), 0);
    EXPECT_EQ(kovra::KovraActivityClock::postedHIDKeyDowns(), keyDowns);
}

TEST_F(InjectorTest, PostedKeyDownCountsAndPointerDoesNot)
{
    const uint64_t before = kovra::KovraActivityClock::postedHIDKeyDowns();
    send(R"({"t":"move","x":0.5,"y":0.5})");
    EXPECT_EQ(kovra::KovraActivityClock::postedHIDKeyDowns(), before);
    send(R"({"t":"key","code":0})");
    EXPECT_EQ(kovra::KovraActivityClock::postedHIDKeyDowns(), before + 1);
    EXPECT_GT(injector->lastInjectAtForTest(), 0);
}

TEST_F(InjectorTest, ModifiersFollowTheFlagsWord)
{
    EXPECT_EQ(injector->reconcileForTest(0x120000), (std::set<int> { 55, 56 }));
    auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].keyCode, 56);
    EXPECT_EQ(e[0].type, T::keyDown);
    EXPECT_EQ(e[0].flags, 0x120000u);
    EXPECT_EQ(e[1].keyCode, 55);
    EXPECT_EQ(e[1].flags, 0x120000u);
    reset();
    EXPECT_EQ(injector->reconcileForTest(0x100000), (std::set<int> { 55 }));
    e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].keyCode, 56);
    EXPECT_EQ(e[0].type, T::keyUp);

    // fn goes first, as a flags-changed event of key 63; its release logs the hold.
    reset();
    injector->reconcileForTest(0x900000);
    e = events();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].type, T::flagsChanged);
    EXPECT_EQ(e[0].keyCode, 63);
    EXPECT_TRUE(injector->fnKeyHeldForTest());
    injector->reconcileForTest(0x100000);
    EXPECT_FALSE(injector->fnKeyHeldForTest());
    EXPECT_TRUE(
        loggedStartingWith("input: fn up posted as a flagsChanged key event (flags=100000) [a key or click "
                           "carried the viewer's modifiers] after "));
}

TEST_F(InjectorTest, ModifierKeyMessagePostsOnlyTheReconciliation)
{
    send(R"({"t":"key","code":56,"down":true,"flags":131072})");
    send(R"({"t":"key","code":56,"down":false,"flags":0})");
    const auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, T::keyDown);
    EXPECT_EQ(e[1].type, T::keyUp);
    EXPECT_TRUE(injector->heldModifiersForTest().empty());
}

TEST_F(InjectorTest, StrandedModifierIsReleasedAfterTwoSeconds)
{
    send(R"({"t":"key","code":8,"down":true,"flags":1048576})");
    EXPECT_EQ(injector->heldModifiersForTest(), (std::set<int> { 55 }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!injector->heldModifiersForTest().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(injector->heldModifiersForTest().empty());
    EXPECT_TRUE(
        loggedStartingWith("input: released stranded modifiers [cmd] after 2s without a key event (a lost "
                           "key-up on the wire); held=1"));
    EXPECT_EQ(events().back().type, T::keyUp);
    EXPECT_EQ(events().back().keyCode, 55);
}

TEST_F(InjectorTest, ReleaseWithNothingHeldLogsNothingButResetsTheMoveSequence)
{
    send(R"({"t":"move","x":0.1,"y":0.1,"seq":50})");
    injector->releaseModifiers("lease moved");
    send(R"({"t":"move","x":0.2,"y":0.2,"seq":1})");
    EXPECT_EQ(events().size(), 2u);
    for (const auto& l : logged()) {
        EXPECT_EQ(l.find("released held"), std::string::npos);
    }
}

TEST_F(InjectorTest, LatchedModifierIsLoggedAndNotCarried)
{
    poster->setHeldFlags(0x80000);
    send(R"({"t":"click","x":0.5,"y":0.5})");
    EXPECT_TRUE(
        loggedStartingWith("input: click while this computer holds opt outside Kovra (latched, flags=80000); the "
                           "click carries only the viewer's modifiers (0)"));
    for (const auto& e : events()) {
        EXPECT_EQ(e.flags & 0x80000, 0u);
    }
}

TEST_F(InjectorTest, PositionsMapOntoDisplayCropAndFocus)
{
    struct Case {
        const char* name;
        std::optional<std::pair<uint32_t, DesktopRect>> live;
        std::optional<uint32_t> focus;
        std::string json;
        DesktopPoint expected;
    };
    const DesktopRect quarter { 0.5, 0.5, 0.5, 0.5 };
    const Case cases[] = {
        { "main display", std::nullopt, std::nullopt, R"({"t":"move","x":0.5,"y":0.5})", { 960, 540 } },
        { "crop with f", std::pair { 1u, quarter }, std::nullopt, R"({"t":"move","x":0.5,"y":0.5,"f":1})",
            { 1440, 810 } },
        { "crop without f", std::pair { 1u, quarter }, std::nullopt, R"({"t":"move","x":0.5,"y":0.5})",
            { 960, 540 } },
        { "second display", std::pair { 2u, DesktopRect { 0, 0, 1, 1 } }, std::nullopt,
            R"({"t":"move","x":0.25,"y":1})", { 2240, 800 } },
        { "focus elsewhere drops the crop", std::pair { 1u, quarter }, 2u,
            R"({"t":"move","x":0.5,"y":0.5,"f":1})", { 2560, 400 } },
        { "outside 0...1 is not clamped", std::nullopt, std::nullopt, R"({"t":"move","x":-0.5,"y":2})",
            { -960, 2160 } },
    };
    for (const auto& c : cases) {
        injector = std::make_unique<InputInjector>(
            InputInjector::Options { poster, nullptr, [](const std::string&) {} });
        if (c.live) {
            injector->liveGeometry = [g = *c.live] { return g; };
        }
        if (c.focus) {
            injector->focusDisplay(*c.focus);
        }
        reset();
        send(c.json);
        const auto e = events();
        ASSERT_EQ(e.size(), 1u) << c.name;
        EXPECT_EQ(e[0].type, T::mouseMoved) << c.name;
        EXPECT_EQ(e[0].location, c.expected) << c.name;
    }
    // The calibration reply maps the same way without posting anything.
    injector = std::make_unique<InputInjector>(
        InputInjector::Options { poster, nullptr, [](const std::string&) {} });
    injector->liveGeometry = [] { return std::pair { 1u, DesktopRect { 0.5, 0.5, 0.5, 0.5 } }; };
    reset();
    const auto calibration = injector->mapForCalibration(0.5, 0.5, true);
    EXPECT_EQ(calibration.point, (DesktopPoint { 1440, 810 }));
    EXPECT_EQ(calibration.display, 1u);
    EXPECT_EQ(calibration.bounds, (DesktopRect { 0, 0, 1920, 1080 }));
    EXPECT_TRUE(events().empty());
}

TEST_F(InjectorTest, StaleSequencedMovesAreDropped)
{
    for (int seq : { 5, 5, 4, 6 }) {
        send(R"({"t":"move","x":0.5,"y":0.5,"seq":)" + std::to_string(seq) + "}");
    }
    EXPECT_EQ(events().size(), 2u);
    EXPECT_FALSE(loggedStartingWith("input: fn-move"));
}

TEST_F(InjectorTest, ClicksButtonsAndTheirBounds)
{
    struct Case {
        std::string json;
        std::vector<std::pair<T, int>> expected; // type, click state
    };
    const Case cases[] = {
        { R"({"t":"click","x":0.2,"y":0.3,"count":2})",
            { { T::mouseMoved, 0 }, { T::leftMouseDown, 1 }, { T::leftMouseUp, 1 }, { T::leftMouseDown, 2 },
                { T::leftMouseUp, 2 } } },
        { R"({"t":"click","x":0.2,"y":0.3,"count":0,"button":"right"})",
            { { T::mouseMoved, 0 }, { T::rightMouseDown, 1 }, { T::rightMouseUp, 1 } } },
        { R"({"t":"click","x":0.2,"y":0.3,"button":"Right"})",
            { { T::mouseMoved, 0 }, { T::leftMouseDown, 1 }, { T::leftMouseUp, 1 } } },
        { R"({"t":"down","x":0.2,"y":0.3,"count":7})", { { T::mouseMoved, 0 }, { T::leftMouseDown, 3 } } },
        { R"({"t":"dragged","x":0.2,"y":0.3,"button":"right"})", { { T::rightMouseDragged, 1 } } },
        { R"({"t":"up","x":0.2,"y":0.3})", { { T::leftMouseUp, 1 } } },
        { R"({"t":"drag","phase":"begin","x":0.2,"y":0.3,"count":2})",
            { { T::mouseMoved, 0 }, { T::leftMouseDown, 2 } } },
        { R"({"t":"drag","x":0.3,"y":0.3})", { { T::leftMouseDragged, 2 } } },
        { R"({"t":"drag","phase":"end","x":0.3,"y":0.3})", { { T::leftMouseUp, 2 } } },
        { R"({"t":"drag","x":0.3,"y":0.3})", { { T::leftMouseDragged, 1 } } },
        // Absurd values: a huge count is kept to 10 presses, far positions are refused.
        { R"({"t":"click","x":0.5,"y":0.5,"count":1000000000})", {} },
        { R"({"t":"click","x":1e300,"y":0.5})", {} },
        { R"({"t":"move","x":0.5,"y":-2e6})", {} },
    };
    std::vector<std::string> all;
    for (const auto& c : cases) {
        reset();
        const auto start = std::chrono::steady_clock::now();
        send(c.json);
        const auto e = events();
        const auto caseLines = logged();
        all.insert(all.end(), caseLines.begin(), caseLines.end());
        if (c.json.find("1000000000") != std::string::npos) {
            EXPECT_EQ(e.size(), 21u);
            EXPECT_EQ(e.back().clickState, 10);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
            continue;
        }
        std::vector<std::pair<T, int>> got;
        for (const auto& ev : e) {
            got.emplace_back(ev.type, ev.clickState);
        }
        EXPECT_EQ(got, c.expected) << c.json;
    }
    for (const std::string line :
        { "input: click left norm(0.2,0.3) → (384,324) x2 [disp 1 crop 0.000,0.000,1.000,1.000]",
            "input: down left norm(0.2,0.3) → (384,324) x3 [disp 1",
            "input: 'click' dropped: position out of range" }) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& l) {
            return l.rfind(line, 0) == 0;
        })) << line;
    }
}

TEST_F(InjectorTest, ScrollKeepsRemaindersRoundsPixelsAndSaturates)
{
    struct Step {
        std::string json;
        std::optional<std::pair<int32_t, int32_t>> posted; // wheelY, wheelX
        int phase = 0;
    };
    const Step steps[] = {
        { R"({"t":"scroll","dy":0.4})", std::nullopt },
        { R"({"t":"scroll","dy":0.4})", std::nullopt },
        { R"({"t":"scroll","dy":0.4})", std::pair { 1, 0 } },
        { R"({"t":"scroll","dy":-0.6})", std::nullopt },
        { R"({"t":"scroll","dy":-0.7})", std::pair { -1, 0 } },
        { R"({"t":"scroll","u":"px","dy":2.5,"ph":"b"})", std::pair { 3, 0 }, 1 },
        { R"({"t":"scroll","u":"px","dy":-2.5,"dx":4,"ph":"x"})", std::pair { -3, 4 } },
        { R"({"t":"scroll","u":"px","dx":0,"dy":0,"ph":"e"})", std::pair { 0, 0 }, 4 },
        { R"({"t":"scroll","u":"px","dy":1e6})", std::pair { 1000000, 0 } },
        { R"({"t":"scroll","dy":2e6})", std::nullopt },
    };
    for (const auto& s : steps) {
        reset();
        send(s.json);
        const auto e = events();
        if (!s.posted) {
            EXPECT_TRUE(e.empty()) << s.json;
            continue;
        }
        ASSERT_EQ(e.size(), 1u) << s.json;
        EXPECT_EQ(std::pair(e[0].wheelY, e[0].wheelX), *s.posted) << s.json;
        EXPECT_EQ(e[0].scrollPhase, s.phase) << s.json;
    }
}

// Workspace swipes: a window manager that offers workspaces is asked for the next one and the
// swipe's keys (down and up) reach no application; at the edge nothing moves; without workspaces
// the key goes on as before.
TEST_F(InjectorTest, WorkspaceSwipes)
{
    struct Case {
        std::optional<kovra::platform::Workspaces> offered;
        int code;
        bool keyPosted;
        std::string line;
        int currentAfter;
    };
    kovra::SpaceSwitch::setBackend(kovra::SpaceSwitch::Backend::windowServer());
    const Case cases[] = {
        { kovra::platform::Workspaces { 1, 4 }, 124, false, "input: swipe 81 → workspace 3 (was 2 of 4)", 2 },
        { kovra::platform::Workspaces { 1, 4 }, 123, false, "input: swipe 79 → workspace 1 (was 2 of 4)", 0 },
        { kovra::platform::Workspaces { 0, 4 }, 123, false, "input: swipe 79 — already on workspace 1 of 4",
            0 },
        { kovra::platform::Workspaces { 3, 4 }, 124, false, "input: swipe 81 — already on workspace 4 of 4",
            3 },
        { std::nullopt, 124, true, "input: swipe 81 — workspaces not offered by this window manager", -1 },
    };
    for (const auto& c : cases) {
        reset();
        poster->setWorkspaces(c.offered);
        const std::string code = std::to_string(c.code);
        send(R"({"t":"key","gk":1,"down":true,"flags":262144,"code":)" + code + "}");
        send(R"({"t":"key","gk":1,"down":false,"flags":0,"code":)" + code + "}");
        const auto posted = events();
        EXPECT_EQ(
            std::count_if(posted.begin(), posted.end(), [&](const auto& e) { return e.keyCode == c.code; }),
            c.keyPosted ? 2 : 0)
            << c.line;
        EXPECT_TRUE(loggedStartingWith(c.line)) << c.line;
        if (c.offered) {
            EXPECT_EQ(poster->workspaces()->current, c.currentAfter) << c.line;
        }
        EXPECT_TRUE(injector->heldModifiersForTest().empty()) << c.line;
    }
}

TEST_F(InjectorTest, KeyGuardsAndUnmappedCodes)
{
    struct Case {
        std::string json;
        std::vector<T> expected;
        std::string line;
    };
    poster->setFrontmost({ int64_t(getpid()), "kovra-desktop", "Kovra" });
    const Case cases[] = {
        { R"({"t":"key","code":126,"down":true,"flags":262144})", {},
            "input: the window overview (Ctrl+Up) did not open: the window overview is not offered by this "
            "window manager" },
        { R"({"t":"key","code":126,"flags":262144})", { T::keyDown, T::keyDown }, "" },
        { R"({"t":"key","code":12,"down":true,"flags":1048576})", {},
            "input: the viewer's quit chord NOT delivered: the app in front here is Kovra itself, and "
            "quitting "
            "it would end this session" },
        { R"({"t":"key","code":12,"down":false,"flags":0})", {}, "" },
        { R"({"t":"key","code":12,"down":false,"flags":0})", { T::keyUp }, "" },
        { R"({"t":"key","code":70000})", {}, "input: key code=70000 names no key; dropped" },
        { R"({"t":"key","code":200})", {}, "input: key code=200 has no key on this desktop; not posted" },
        { R"({"t":"key","code":96})", { T::keyDown },
            "input: chord code=96 wire=0x0 posted=0x800000 at kovra-desktop" },
    };
    for (const auto& c : cases) {
        reset();
        send(c.json);
        std::vector<T> got;
        for (const auto& e : events()) {
            got.push_back(e.type);
        }
        EXPECT_EQ(got, c.expected) << c.json;
        if (!c.line.empty()) {
            EXPECT_TRUE(loggedStartingWith(c.line)) << c.json;
        }
        injector->releaseModifiers("next case");
    }
}

TEST_F(InjectorTest, TextUsesTheKeymapAndFallsBackToCharacters)
{
    EXPECT_EQ(injector->keystroke(U'a'), (kovra::platform::Keystroke { 0, 0 }));
    EXPECT_EQ(injector->keystroke(U'A'), (kovra::platform::Keystroke { 0, 0x20000 }));
    EXPECT_EQ(injector->keystroke(U' '), (kovra::platform::Keystroke { 49, 0 }));
    EXPECT_EQ(injector->keystroke(U'\n'), (kovra::platform::Keystroke { 36, 0 }));
    std::string typed;
    injector->onHostTyping = [&](const std::string& s) { typed = s; };
    send(R"({"t":"text","s":"Aé"})");
    const auto e = events();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].keyCode, 0);
    EXPECT_EQ(e[0].flags, 0x20000u);
    EXPECT_EQ(e[2].characters, U"é");
    EXPECT_EQ(e[3].type, T::keyUp);
    EXPECT_EQ(typed, "Aé");
}

TEST_F(InjectorTest, SwipeNoticeAndAppLaunchGate)
{
    std::vector<std::string> notices;
    injector->postNotification = [&](const std::string& name, const std::string& json) {
        notices.push_back(name + " " + json);
        return true;
    };
    send(R"({"t":"swipe3","g":"three-finger-up","dry":false,"along":0.5})");
    send(R"({"t":"swipe3","g":"three-finger-up"})");
    send(R"({"t":"swipe3","g":"pinch"})");
    send(R"({"t":"swipe3"})");
    injector->waitIdleForTest();
    ASSERT_EQ(notices.size(), 2u);
    const auto first = nlohmann::json::parse(notices[0].substr(notices[0].find(' ') + 1));
    EXPECT_EQ(first["dryRun"], false);
    EXPECT_EQ(first["along"], 0.5);
    EXPECT_EQ(first["source"], "Kovra");
    EXPECT_FALSE(nlohmann::json::parse(notices[1].substr(notices[1].find(' ') + 1)).contains("dryRun"));
    EXPECT_TRUE(loggedStartingWith("input: swipe3 with an unknown gesture 'pinch' ignored"));
    EXPECT_TRUE(loggedStartingWith("input: swipe3 with no gesture ignored"));

    std::vector<kovra::AppCatalogEntry> launched;
    injector->appCatalog = [] {
        return std::vector<kovra::AppCatalogEntry> { { "Text Editor", "/usr/bin/gedit",
            { "/usr/bin/gedit", "--new-window" } } };
    };
    injector->launchApp = [&](const kovra::AppCatalogEntry& e) -> std::optional<std::string> {
        launched.push_back(e);
        return std::nullopt;
    };
    send(R"({"t":"openApp","app":"  text editor\n"})");
    send(R"({"t":"openApp","app":"rm -rf ~; text editor"})");
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].argv, (std::vector<std::string> { "/usr/bin/gedit", "--new-window" }));
    EXPECT_TRUE(loggedStartingWith("input: open app 'Text Editor'"));
    EXPECT_TRUE(loggedStartingWith(
        "input: open app 'rm -rf ~; text editor' REFUSED (not in this host's app catalog)"));
}

TEST_F(InjectorTest, CatalogueAppStartsFromItsArgvWithoutAShell)
{
    const std::string marker = home.path().toStdString() + "/started";
    injector->appCatalog = [&] {
        return std::vector<kovra::AppCatalogEntry> { { "Toucher", "/usr/bin/touch",
            { "/usr/bin/touch", marker + "; false" } } };
    };
    send(R"({"t":"openApp","app":"toucher"})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (access((marker + "; false").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The argument reached the program as one word: no shell split it at the semicolon.
    EXPECT_EQ(access((marker + "; false").c_str(), F_OK), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(InjectorTest, ClipboardVerbsGoToTheClipboardHook)
{
    std::vector<std::string> seen;
    injector->clipboardHandler = [&](const nlohmann::json& m, const std::string& sender) {
        seen.push_back(m["t"].get<std::string>() + "@" + sender);
        return true;
    };
    injector->enqueue(R"({"t":"clip","s":"hello"})", "viewer-1");
    injector->enqueue(R"({"t":"chunk","id":"a","i":0,"n":1,"b64":"AA=="})", "viewer-1");
    injector->enqueue(R"({"t":"pf","hk":"k"})", "viewer-2");
    injector->waitIdleForTest();
    EXPECT_EQ(seen, (std::vector<std::string> { "clip@viewer-1", "chunk@viewer-1", "pf@viewer-2" }));
    EXPECT_TRUE(events().empty());
}

TEST_F(InjectorTest, ConsentPromptClickIsReportedOncePerWindow)
{
    std::vector<std::string> owners;
    injector->onConsentPromptClick = [&](const std::string& owner) { owners.push_back(owner); };
    poster->setWindows({ { "SecurityAgent", std::nullopt, 1000, { 0, 0, 1920, 1080 }, 77 } });
    send(R"({"t":"click","x":0.5,"y":0.5})");
    send(R"({"t":"down","x":0.5,"y":0.5})");
    injector->waitIdleForTest();
    EXPECT_EQ(owners, std::vector<std::string> { "SecurityAgent" });
    EXPECT_TRUE(
        loggedStartingWith("input: click at (960,540) landed on a SecurityAgent prompt (window 77); the prompt takes only keys, viewer told"));
}

} // namespace

// Whether injected events reach the desktop is said in this desktop's terms: XTEST on the X
// server, and how to get it; never another system's settings or tools.
TEST(InjectorReach, TheLineNamesXtestAndHowToMendItsAbsence)
{
    for (const bool reaching : { true, false }) {
        const std::string text = InputInjector::reachText(reaching);
        EXPECT_NE(text.find("XTEST"), std::string::npos) << text;
        for (const char* foreign : { "System Settings", "tccutil", "macOS", "Mac", "Accessibility" })
            EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << " in: " << text;
    }
    EXPECT_NE(InputInjector::reachText(false).find("NOT reaching"), std::string::npos);
    EXPECT_NE(InputInjector::reachText(false).find("-extension XTEST"), std::string::npos);
}
