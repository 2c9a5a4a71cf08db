// The pure rules beside the key decision: gesture routing and classifiers, the three-finger swipe
// tracker and its message, clipboard push tracking, device display names,
// the per-host look and the full-screen lock rule.
#include "app/viewer/input/clip_push.h"
#include "app/viewer/input/device_display_name.h"
#include "app/viewer/input/gesture_routing.h"
#include "app/viewer/input/host_lock.h"
#include "app/viewer/input/host_look.h"
#include "app/viewer/input/locale_free_number.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <QLocale>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cmath>
#include <locale>

namespace kovra::viewer {
namespace {

using G = RemoteGesture;
using L = CaptureLevel;

TEST(GestureRules, ClassifiersAtTheirThresholds)
{
    struct Swipe {
        int fingers;
        double dx, dy;
        std::optional<G> expected;
    };
    const Swipe swipes[] = {
        { 4, 0.2, 0.2, G::spaceLeft }, // a tie is horizontal
        { 4, -0.2, 0.2, G::spaceRight },
        { 4, 0, 0, std::nullopt },
        { 4, 0.11, 0, G::spaceLeft },
        { 4, 0.1099, 0, std::nullopt },
        { 4, 0, 0.12, G::missionControl },
        { 4, 0, -0.12, G::appExpose },
        { 3, 0.5, 0, std::nullopt },
    };
    for (const auto& s : swipes)
        EXPECT_EQ(GestureDecision::swipe(s.fingers, s.dx, s.dy), s.expected) << s.dx << "," << s.dy;
    EXPECT_EQ(GestureDecision::dockSwipe(1, -0.3), G::spaceRight);
    EXPECT_EQ(GestureDecision::dockSwipe(1, 0.29), std::nullopt);
    EXPECT_EQ(GestureDecision::dockSwipe(2, 0.5), G::missionControl);
    EXPECT_EQ(GestureDecision::dockSwipe(3, 0.9), std::nullopt);
    EXPECT_EQ(GestureDecision::pinch(-0.28), G::zoomOut);
    EXPECT_EQ(GestureDecision::pinch(0.2799), std::nullopt);
    EXPECT_EQ(GestureDecision::pinch(std::nan("")), std::nullopt);

    for (auto gesture : kAllRemoteGestures) {
        EXPECT_EQ(GestureRouting::destination(gesture, L::locked), GestureDestination::target);
        const bool zoom = gesture == G::zoomIn || gesture == G::zoomOut;
        EXPECT_EQ(GestureRouting::destination(gesture, L::immersive) == GestureDestination::target, zoom);
    }
    EXPECT_EQ(keyVerb(G::missionControl), (KeyVerb { 126, 0x40000 }));

    EXPECT_EQ(GestureRouting::combineNavFingers({ std::nullopt, std::nullopt }), std::nullopt);
    EXPECT_EQ(GestureRouting::combineNavFingers({}), 4);
    EXPECT_EQ(GestureRouting::combineNavFingers({ 3, 4 }), 4);
    EXPECT_EQ(GestureRouting::systemNavFingers(0, 0, 0, 0), std::nullopt);
    EXPECT_EQ(GestureRouting::systemNavFingers(std::nullopt, std::nullopt, std::nullopt, 0), 4);
    EXPECT_EQ(GestureRouting::systemNavFingers(0, 2, 0, 0), 3);
    EXPECT_TRUE(GestureRouting::touchGoesToThisMac(4, 4, L::immersive));
    EXPECT_FALSE(GestureRouting::touchGoesToThisMac(4, 4, L::locked));
    EXPECT_FALSE(GestureRouting::touchGoesToThisMac(3, 4, L::immersive));
}

TEST(GestureRules, ThreeFingerSwipeTracker)
{
    { // landing and lifting without moving
        Swipe3Tracker t;
        EXPECT_EQ(t.feed(3, 0.5, 0.5, 1.0, false), std::nullopt);
        auto m = t.feed(0, 0, 0, 1.1, true);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (Swipe3Message { "three-finger-right", 0, 0, true, false }));
    }
    { // lift exactly at the release window is released; just past it is not
        for (auto [lift, released] : { std::pair { 0.25, true }, std::pair { 0.2501, false } }) {
            Swipe3Tracker t;
            t.feed(3, 0.5, 0.5, 10.0, false);
            t.feed(3, 0.3, 0.52, 10.0, false);
            auto m = t.feed(0, 0, 0, 10.0 + lift, true);
            if (released) {
                ASSERT_TRUE(m);
                EXPECT_TRUE(m->released);
                EXPECT_EQ(m->gesture, "three-finger-left");
            } else {
                // The late sample finished the swipe as quiet before it was counted.
                ASSERT_TRUE(m);
                EXPECT_FALSE(m->released);
            }
        }
    }
    { // a fourth finger after 0.03 of travel keeps the swipe and marks it
        Swipe3Tracker t;
        t.feed(3, 0.5, 0.5, 1.0, false);
        t.feed(3, 0.5, 0.55, 1.05, false);
        t.feed(4, 0.5, 0.56, 1.06, false);
        t.feed(3, 0.5, 0.6, 1.1, false);
        auto m = t.feed(0, 0, 0, 1.12, true);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->gesture, "three-finger-up");
        EXPECT_TRUE(m->four);
    }
    { // added before any travel, the swipe is dropped; starting with four never reports
        Swipe3Tracker early;
        early.feed(3, 0.5, 0.5, 1.0, false);
        early.feed(4, 0.5, 0.5, 1.01, false);
        early.feed(3, 0.2, 0.5, 1.05, false);
        EXPECT_EQ(early.feed(0, 0, 0, 1.06, true), std::nullopt);
        Swipe3Tracker four;
        four.feed(4, 0.5, 0.5, 1.0, false);
        four.feed(3, 0.1, 0.5, 1.05, false);
        EXPECT_EQ(four.feed(0, 0, 0, 1.06, true), std::nullopt);
    }
    { // ending quietly
        Swipe3Tracker t;
        t.feed(3, 0.5, 0.5, 1.0, false);
        t.feed(3, 0.5, 0.4, 1.1, false);
        EXPECT_EQ(t.endIfQuiet(1.35), std::nullopt);
        auto m = t.endIfQuiet(1.3501);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->gesture, "three-finger-down");
        EXPECT_FALSE(m->released);
    }
    EXPECT_EQ(Swipe3Tracker::countedFingers({ { true, false }, { true, true }, { false, false } }), 1);
}

// Under a comma-decimal locale (C library and Qt) the message still carries "." decimals.
TEST(GestureRules, Swipe3MessageIsLocaleFree)
{
    const Swipe3Message message { "three-finger-left", 0.215, 0.031, true, false };
    const std::string expected
        = R"({"t":"swipe3","g":"three-finger-left","along":0.2150,"across":0.0310,"released":true,"four":false})";
    const std::string savedC = std::setlocale(LC_ALL, nullptr);
    const QLocale savedQt;
    const std::locale savedCpp;
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (!german)
        std::setlocale(LC_ALL, "C.UTF-8");
    std::locale::global(std::locale(std::locale::classic(), new Comma));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(QLocale().toString(0.5), "0,5"); // the comma locale is really in force
    EXPECT_EQ(message.json(), expected);
    EXPECT_EQ(fixedDecimal(-1.23456, 3), "-1.235");
    EXPECT_EQ(fixedDecimal(INFINITY, 2), "0.00");
    std::setlocale(LC_ALL, savedC.c_str());
    std::locale::global(savedCpp);
    QLocale::setDefault(savedQt);
    EXPECT_TRUE(nlohmann::json::accept(expected));
}

TEST(ClipPush, PlansInFlightAndQueue)
{
    using K = ClipSendPlan::Kind;
    struct Case {
        std::optional<std::int64_t> image;
        bool text;
        ClipSendPlan plan;
    };
    const Case cases[] = {
        { 9000, false, { K::image, false } },
        { 9001, false, { K::image, true } },
        { 2000001, false, { K::tooBig, false, 2000001 } },
        { 2000000, false, { K::image, true } },
        { 5, true, { K::text } },
        { 0, false, { K::nothing } },
        { std::nullopt, false, { K::nothing } },
        { INT64_MAX, false, { K::tooBig, false, INT64_MAX } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClipSend::plan(c.image, c.text, 2000000, 12000), c.plan) << c.image.value_or(-1);
    EXPECT_TRUE(ClipSend::fitsSinglePacket(0, 0));
    EXPECT_FALSE(ClipSend::fitsSinglePacket(INT64_MAX, INT64_MAX - 1)); // saturates, no overflow

    ClipInFlight flight;
    flight.sent("img", 100, 1000);
    EXPECT_EQ(flight.stillOnItsWay("img", 1010), 10);
    EXPECT_EQ(flight.notice(false, 1001), ClipInFlight::Notice {}); // not a push: other
    auto ours = flight.notice(true, 1059.999);
    EXPECT_TRUE(ours.ourPush);
    EXPECT_EQ(ours.ms, 59999);
    EXPECT_TRUE(flight.confirmed("img"));
    flight.sent("late", 1, 2000);
    EXPECT_FALSE(flight.notice(true, 2060).ourPush);
    EXPECT_TRUE(flight.push.has_value()); // the stale record stays
    EXPECT_FALSE(flight.confirmed("img"));
    flight.sent(std::nullopt, 1, 3000);
    EXPECT_EQ(flight.stillOnItsWay("img", 3000), std::nullopt);
    flight.sent("step", 1, 4000);
    EXPECT_EQ(flight.notice(true, 3999.5).ms, 0); // a clock step back never gives a negative age

    ClipPushQueue queue;
    queue.stage("hello", 7, 50);
    EXPECT_EQ(queue.due(50), "hello");
    EXPECT_EQ(queue.due(50), std::nullopt);
    EXPECT_EQ(queue.due(52), "hello");
    queue.sent(8);
    EXPECT_TRUE(queue.hasPending());
    queue.transportReady(53);
    EXPECT_EQ(queue.due(53), "hello");
    queue.sent(7);
    EXPECT_FALSE(queue.hasPending());
}

TEST(DeviceDisplayNames, HumanizedShortAndLocal)
{
    const std::pair<std::string, std::string> humanized[] = {
        { "lab-mac-mini", "Lab Mac Mini" }, { "studio_MBP_2023", "Studio MBP 2023" }, { "m2-air", "M2 Air" },
        { "iPad-pro", "Ipad Pro" }, { "x-y", "X Y" }, { "Lab's MacBook Pro", "Lab's MacBook Pro" },
        { "mini-", "mini-" }, { "--_", "--_" }, { "IMAC-2", "Imac 2" },
        { "é\u0301cole-ÉTÉ", "É\u0301cole ÉTÉ" }, // a combining mark is part of its character
        { "👩‍💻x-pro", "👩‍💻x Pro" }, // an emoji sequence is one character
    };
    for (const auto& [in, out] : humanized)
        EXPECT_EQ(DeviceDisplayName::humanized(in), out) << in;

    const std::optional<std::string> local = "Lab's iMac";
    const std::pair<std::string, std::string> shortNames[] = {
        { "Lab's MacBook Pro", "MacBook Pro" },
        { "lab\u2019s mac mini", "mac mini" },
        { "lab's-macbook-pro", "Macbook Pro" },
        { "Office's Mac Studio", "Office's Mac Studio" },
        { "Lab's", "Lab's" },
        { "Lab's ", "Lab's " },
    };
    for (const auto& [in, out] : shortNames)
        EXPECT_EQ(DeviceDisplayName::shortName(in, local), out) << in;
    EXPECT_EQ(DeviceDisplayName::shortName("Lab's Mini", std::nullopt), "Lab's Mini");
    const std::string longOwner = "Abcdefghijklmnopqrstu's Mini"; // 21 characters before the possessive
    EXPECT_EQ(DeviceDisplayName::shortName(longOwner, "Abcdefghijklmnopqrstu's iMac"), longOwner);
    // Twenty emoji are twenty characters, though forty UTF-16 units.
    std::string emojiOwner;
    for (int i = 0; i < 20; ++i)
        emojiOwner += "😀";
    EXPECT_EQ(DeviceDisplayName::shortName(emojiOwner + "'s Mini", emojiOwner + "'s iMac"), "Mini");

    const std::pair<std::optional<std::string>, std::string> locals[] = {
        { "  Lab's Macbook Pro  ", "Lab's MacBook Pro" },
        { "Studio, second floor", "Studio" },
        { "Imac", "iMac" },
        { "", "this computer" },
        { std::nullopt, "this computer" },
        { std::string(29, 'a'), "this computer" },
        { std::string(28, 'a'), std::string(28, 'a') },
        { ",,,", ",,," },
    };
    for (const auto& [in, out] : locals)
        EXPECT_EQ(LocalMac::shortNameOf(in), out) << in.value_or("(none)");
}

TEST(HostLook, PaletteAndSwitches)
{
    EXPECT_EQ(HostPalette::fnv1a(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(HostPalette::fnv1a("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(HostPalette::fnv1a("foobar"), 0x85944171f73967e8ULL);

    test::TempHome home;
    platform::Defaults defaults(home.path().toStdString() + "/settings.ini");
    const std::string id = "Mac-Studio-7";
    const int own = HostPalette::ownIndex(id);
    EXPECT_EQ(HostPalette::index(id, defaults), own);
    EXPECT_EQ(HostPalette::index(std::string("mac-studio-7"), defaults), own);
    for (int bad : { 12, -1 }) {
        defaults.setInteger("kovra.host.color.mac-studio-7", bad);
        EXPECT_EQ(HostPalette::index(id, defaults), own) << bad;
    }
    HostPalette::setPick((own + 1) % 10, id, defaults);
    EXPECT_EQ(HostPalette::index(id, defaults), (own + 1) % 10);
    HostPalette::setPick(std::nullopt, id, defaults);
    EXPECT_FALSE(defaults.contains("kovra.host.color.mac-studio-7"));

    EXPECT_FALSE(HostProfile::lockOnFullScreen(id, defaults));
    EXPECT_TRUE(HostProfile::quietBanners(id, defaults));
    defaults.setString("kovra.host.quietBanners.mac-studio-7", "maybe");
    EXPECT_TRUE(HostProfile::quietBanners(id, defaults));
    HostProfile::setQuietBanners(id, false, defaults);
    EXPECT_FALSE(HostProfile::quietBanners(id, defaults));
    HostProfile::setLockOnFullScreen(id, true, defaults);
    EXPECT_TRUE(HostProfile::lockOnFullScreen(std::string("MAC-STUDIO-7"), defaults));

    for (const std::optional<std::string>& odd :
        { std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("a/b"),
            std::optional<std::string>(std::string(129, 'a')) }) {
        EXPECT_FALSE(HostProfile::lockOnFullScreen(odd, defaults));
        EXPECT_FALSE(HostProfile::quietBanners(odd, defaults));
        EXPECT_EQ(HostPalette::index(odd, defaults), std::nullopt);
    }
    HostProfile::setLockOnFullScreen("a/b", true, defaults);
    EXPECT_FALSE(defaults.contains("kovra.host.lockFullScreen.a/b"));
}

TEST(FullScreenLock, RuleTable)
{
    using A = FullScreenLockRule::Action;
    using I = FullScreenLockRule::Inputs;
    const I live { true, true, true, true, true };
    FullScreenLockRule::State s;
    struct Step {
        I in;
        bool escapeBefore; // the person gave the keyboard back with the escape chord
        A action;
    };
    I unfocused = live;
    unfocused.focused = false;
    I stale = live;
    stale.pictureLive = false;
    I staleUnfocused = stale;
    staleUnfocused.focused = false;
    I windowed = live;
    windowed.fullScreen = false;
    I unwanted = live;
    unwanted.wanted = false;
    const Step steps[] = {
        { live, false, A::lock }, { live, false, A::none },
        { unfocused, false, A::release }, // switching away releases
        { live, false, A::lock }, // coming back locks again
        { stale, false, A::none }, // frames stopped but still focused: kept
        { staleUnfocused, false, A::release },
        { stale, false, A::lock }, // back in the window over a still screen: the lock comes back
        { live, true, A::none }, // escape chord: no re-lock in this stay
        { unfocused, false, A::none }, { live, false, A::none },
        { windowed, false, A::none }, // leaving full screen clears it
        { stale, false, A::none }, // a new stay's first lock waits for a live picture
        { live, false, A::lock }, { unwanted, false, A::release }, // setting turned off while locked
    };
    int n = 0;
    for (const auto& step : steps) {
        if (step.escapeBefore) {
            s.armed = false;
            s.releasedByHim = true;
        }
        EXPECT_EQ(FullScreenLockRule::step(s, step.in), step.action) << "step " << n;
        ++n;
    }
}

} // namespace
} // namespace kovra::viewer
