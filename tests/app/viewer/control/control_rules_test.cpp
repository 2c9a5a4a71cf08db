// The pure rules of the viewer's control channel, case by case.
#include "app/viewer/control/control_rules.h"
#include "app/viewer/control/fit_screen.h"

#include <gtest/gtest.h>

#include <functional>

namespace kovra::viewer::control {
namespace {

using nlohmann::json;

TEST(ControlRules, LeasePresentationAndShade)
{
    const Lease mine { 4, "dev-a", "Desk", "alice-viewer-a", "dev-here" };
    const Lease other { 5, "dev-b", "", "bob-viewer-b", std::nullopt };
    const Lease free { 6, std::nullopt, "", std::nullopt, std::nullopt };
    const Lease mineElsewhere { 7, "dev-a", "Laptop", "alice-viewer-a", "dev-other" };
    struct Case {
        const char* name;
        bool failedOpen, caps;
        std::optional<Lease> lease;
        std::string word;
    };
    const Case cases[] = {
        { "failed open", true, true, other, "not governed" },
        { "no lease cap", false, false, other, "not governed" },
        { "nothing heard", false, true, std::nullopt, "live" },
        { "free", false, true, free, "ready (lease free)" },
        { "this seat", false, true, mine, "live" },
        { "same seat, other device", false, true, mineElsewhere, "dark (live on Laptop)" },
        { "unnamed holder", false, true, other, "dark (live on your other device)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LeasePresentation::of(c.failedOpen, c.caps, c.lease, "alice-viewer-a", "dev-here").word(),
            c.word);
    }
    const auto dark = LeasePresentation::of(false, true, other, "alice-viewer-a", "dev-here");
    EXPECT_EQ(LeaseShade::of(true, Driven::normal, std::nullopt, dark, false),
        (LeaseShade { LeaseShade::Kind::dark, "your other device" }));
    EXPECT_EQ(LeaseShade::of(true, Driven::normal, std::nullopt, dark, true),
        (LeaseShade { LeaseShade::Kind::pending, std::nullopt }));
    EXPECT_EQ(LeaseShade::of(true, Driven::screenSharing, "Pad", dark, false),
        (LeaseShade { LeaseShade::Kind::driven, std::nullopt }));
    EXPECT_EQ(LeaseShade::of(true, Driven::kovra, "Pad", dark, false),
        (LeaseShade { LeaseShade::Kind::driven, "Pad" }));
    EXPECT_EQ(LeaseShade::of(false, Driven::kovra, "Pad", dark, false), std::nullopt);
    EXPECT_FALSE(Lease::parse(json { { "t", "lease" }, { "gen", "7" } }));
    EXPECT_FALSE(Lease::parse(json { { "t", "lease" }, { "gen", 1e300 } }));
    EXPECT_EQ(Lease::parse(json::parse(R"({"t":"lease","gen":3,"dev":null})"))->dev, std::nullopt);
    EXPECT_EQ(Lease::parse(json { { "t", "lease" }, { "gen", true } })->gen, 1); // the older writer's flag
    EXPECT_FALSE(Lease::parse(json { { "t", "floor" }, { "gen", 3 } }));
}

TEST(ControlRules, ClicksClaimsAndDeviceIds)
{
    EXPECT_EQ(nextClaimSeq(1'700'000'000'000, 1'700'000'000'000), 1'700'000'000'001);
    EXPECT_EQ(nextClaimSeq(5, 1'700'000'000'000), 1'700'000'000'000);

    ClickRegister clicks;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(clicks.take(100.0 + i * 0.01), i + 1);
    EXPECT_FALSE(clicks.sentRecently(4, 100.3)) << "the oldest four are gone after 20 clicks";
    EXPECT_TRUE(clicks.sentRecently(5, 100.3));
    EXPECT_TRUE(clicks.sentRecently(20, 100.19 + 2.0));
    EXPECT_FALSE(clicks.sentRecently(20, 100.19 + 2.01));

    for (const char* good : { "kovra-1a2b", "A.b_c-9", "x" })
        EXPECT_TRUE(plainDeviceId(good)) << good;
    for (const char* bad : { "", "a b", "x&y=1", "../up", "host?x", "é" })
        EXPECT_FALSE(plainDeviceId(bad)) << bad;
    EXPECT_TRUE(plainDeviceId(std::string(128, 'a')));
    EXPECT_FALSE(plainDeviceId(std::string(129, 'a')));
}

TEST(ControlRules, RefusalAddressingAndHostAway)
{
    const std::string me = "alice-viewer-a";
    EXPECT_TRUE(refusalIsForMe(me, std::nullopt, me));
    EXPECT_FALSE(refusalIsForMe(std::string("bob"), std::nullopt, me));
    EXPECT_TRUE(refusalIsForMe(std::string(), me, me));
    EXPECT_FALSE(refusalIsForMe(std::nullopt, me, me));
    EXPECT_TRUE(refusalIsForMe(std::nullopt, std::string("bob"), me));

    EXPECT_EQ(HostAwayKinds::merge(std::string("sleep"), "power"), "sleep");
    EXPECT_EQ(HostAwayKinds::merge(std::string("power"), "sleep"), "sleep");
    EXPECT_EQ(HostAwayKinds::merge(std::nullopt, "power"), "power");
    EXPECT_FALSE(HostAwayKinds::known("nap"));
    EXPECT_EQ(HostAwayKinds::verb("sleep"), "went to sleep");
}

TEST(ControlRules, FollowMeParksOnlyForAnotherOfThePersonsSeats)
{
    const std::string me = "mac-viewer-AAAA-1";
    const std::optional<std::string> other = "mac-viewer-BBBB-2";
    struct Case {
        bool enabled;
        std::optional<std::string> holder;
        std::string name;
        std::optional<std::string> parkedFor;
    };
    const Case cases[] = {
        { true, other, "MacBook Air", "MacBook Air" }, { true, other, "", "your other computer" },
        { false, other, "MacBook Air", std::nullopt }, // the switch is off
        { true, std::nullopt, "MacBook Air", std::nullopt }, // nobody holds the floor
        { true, std::string(), "", std::nullopt }, { true, me, "Studio", std::nullopt }, // this seat drives
        { true, std::string("qa-probe-1"), "QA", std::nullopt }, // a test seat
    };
    for (const auto& c : cases)
        EXPECT_EQ(followMeParkedFor(c.enabled, c.holder, c.name, me), c.parkedFor)
            << c.holder.value_or("(none)") << " enabled=" << c.enabled;
}

TEST(ControlRules, AppSwitcherHoldOperations)
{
    using E = AppSwitcherHold::Event;
    using O = AppSwitcherHold::Op;
    AppSwitcherHold hold;
    hold.reset();
    EXPECT_TRUE(hold.handle(E::next, 0).empty()) << "closed: nothing";
    EXPECT_EQ(hold.handle(E::press, 1), std::vector<O> { O::tab });
    EXPECT_EQ(hold.handle(E::previous, 2), std::vector<O> { O::backTab });
    EXPECT_EQ(hold.handle(E::tick, 11.9), std::vector<O> { O::holdCommand });
    EXPECT_EQ(hold.handle(E::tick, 12.0), std::vector<O> { O::cancel }) << "10 s without a touch";
    EXPECT_FALSE(hold.isOpen());
    EXPECT_EQ(AppSwitcherHold::keys(O::backTab)[0]["flags"], 0x120000);
    EXPECT_EQ(AppSwitcherHold::keys(O::cancel).size(), 3u);
    EXPECT_EQ(AppSwitcherHold::eventForKey(48, 0x20000), E::previous);
    EXPECT_EQ(AppSwitcherHold::eventForKey(76, 0), E::open);
    EXPECT_EQ(AppSwitcherHold::eventForKey(0, 0), std::nullopt);
}

TEST(ControlRules, CodecDeclarationRules)
{
    using A = H265Rules::Ack;
    struct Case {
        const char* text;
        A ack;
    };
    const Case cases[] = {
        { R"({"t":"occupants","codec":"h265","list":[{"id":"me","h265":true}]})", A::acknowledged },
        { R"({"t":"occupants","list":[{"x":1},{"id":"me","h265":1}]})", A::notAcknowledged },
        { R"({"t":"occupants","list":[{"id":"me"}]})", A::notAcknowledged },
        { R"({"t":"occupants","list":[{"id":"other","h265":true}]})", A::notListed },
        { R"({"list":[{"id":"me","h265":true}]})", A::notListed },
        { R"({"t":"occupants","list":[5]})", A::notListed },
        { "not json", A::notListed },
    };
    for (const auto& c : cases)
        EXPECT_EQ(H265Rules::ack(c.text, std::string("me")), c.ack) << c.text;
    EXPECT_EQ(H265Rules::ack(cases[0].text, std::nullopt), A::notListed);
    EXPECT_EQ(H265Rules::codec(cases[0].text), "h265");
    EXPECT_EQ(H265Rules::codec(R"({"codec":"h264"})"), std::nullopt);

    using C = H265Rules::ConnState;
    EXPECT_TRUE(H265Rules::rearms(C::connecting, C::connected));
    EXPECT_TRUE(H265Rules::rearms(C::reconnecting, C::connected));
    EXPECT_FALSE(H265Rules::rearms(C::connected, C::connected));
    EXPECT_FALSE(H265Rules::rearms(C::connected, C::reconnecting));

    using K = H265Rules::Verdict::Kind;
    H265Rules::Reading r { true, true, 2560, "h264", true, true, true, 20.0 };
    auto v = H265Rules::verdict(r);
    EXPECT_EQ(v.kind, K::fault);
    EXPECT_TRUE(v.text.starts_with("h264 at 2560px long edge after 20s; the host acknowledged")) << v.text;
    auto fine = [&](auto change) {
        auto copy = r;
        change(copy);
        return H265Rules::verdict(copy).kind;
    };
    EXPECT_EQ(fine([](auto& x) { x.longEdge = 1920; }), K::fine);
    EXPECT_EQ(fine([](auto& x) { x.secondsSinceConnected = 19.9; }), K::fine);
    EXPECT_EQ(fine([](auto& x) { x.codec = "H264"; }), K::fine);
    EXPECT_EQ(fine([](auto& x) { x.framesFlowing = false; }), K::unjudged);
    EXPECT_EQ(fine([](auto& x) { x.declaredH265 = false; }), K::fault);
}

TEST(ControlRules, TelemetryCopiesAndEchoes)
{
    const auto message = json::parse(
        R"({"t":"occupants","codec":"h265","list":[{"id":"me"},{"name":"x"},{"id":"bob","h265":true}]})");
    const auto copy = occupantsForTelemetry(message, std::string("me"));
    EXPECT_EQ(copy["list"].size(), 1u);
    EXPECT_EQ(copy["list"][0]["id"], "bob");
    EXPECT_EQ(copy["codec"], "h265");
    EXPECT_FALSE(occupantsForTelemetry(json { { "t", "occupants" } }, std::nullopt).contains("codec"));
    EXPECT_EQ(echoFields(json { { "t", "constantFps" } }), "[:]");
    EXPECT_EQ(echoFields(json { { "t", "budget" }, { "mbps", 12 } }), R"(["mbps": 12])");
}

TEST(ControlRules, FitRules)
{
    EXPECT_FALSE(FitRules::settled(5, 10, std::nullopt, true));
    EXPECT_TRUE(FitRules::settled(2, 0, std::nullopt, false));
    EXPECT_TRUE(FitRules::settled(0, 0.4, 7.9, false));
    EXPECT_FALSE(FitRules::settled(0, 0.4, std::nullopt, false));
    EXPECT_TRUE(FitRules::holds(2380, 1490, std::make_pair(2400, 1500), true));
    EXPECT_FALSE(FitRules::holds(2380, 1490, std::make_pair(2400, 1500), false));
    EXPECT_FALSE(FitRules::holds(2000, 1500, std::make_pair(2400, 1500), true));
    // An unknown (zero) size is never the size asked for: no picture yet, or an empty ask.
    EXPECT_FALSE(FitRules::holds(0, 0, std::make_pair(2400, 1500), true));
    EXPECT_FALSE(FitRules::holds(2400, 1500, std::make_pair(0, 0), true));
    EXPECT_TRUE(FitRules::sizeDiffers(0, 1500, 2400, 1500));
    EXPECT_TRUE(FitRules::sizeDiffers(2400, 1500, 2400, 0));
    EXPECT_EQ(FitRules::target(2561.7, 1601.2), std::make_pair(2560, 1600));
    EXPECT_TRUE(FitRules::refusalLifted("floor", FitFloor::mine, 5, 2.0));
    EXPECT_FALSE(FitRules::refusalLifted("floor", FitFloor::mine, 1, 2.0));
    EXPECT_FALSE(FitRules::refusalLifted("tooManyChanges", FitFloor::mine, 5, 2.0));
}

TEST(ControlRules, FitFloorState)
{
    using F = FitFloor;
    FitFloorFacts base;
    base.myIdentity = "mac-viewer-1";
    base.connectedAt = 100;
    base.hostHasFloorCap = true;
    struct Case {
        const char* what;
        std::function<void(FitFloorFacts&)> edit;
        double now;
        F want;
    };
    const Case cases[] = {
        { "no floor cap, no news", [](auto& f) { f.hostHasFloorCap = false; }, 100, F::free },
        { "no floor cap, another holder",
            [](auto& f) { f.hostHasFloorCap = false, f.floorKnown = true, f.floorHolder = "ios-viewer"; },
            100, F::free },
        { "cap, no news, 2.9 s after connecting", [](auto&) {}, 102.9, F::unknown },
        { "cap, no news, 3 s after connecting", [](auto&) {}, 103, F::free },
        { "cap, heard 2 s in, 2.9 s later", [](auto& f) { f.hostHeardAt = 102; }, 104.9, F::unknown },
        { "cap, heard 2 s in, 3 s later", [](auto& f) { f.hostHeardAt = 102; }, 105, F::free },
        { "floor lost later", [](auto& f) { f.hostHeardAt = 102, f.floorUnknownSince = 150; }, 152,
            F::unknown },
        { "no time at all", [](auto& f) { f.connectedAt.reset(); }, 1e6, F::unknown },
        { "holder absent", [](auto& f) { f.floorKnown = true; }, 100, F::free },
        { "holder empty", [](auto& f) { f.floorKnown = true, f.floorHolder = ""; }, 100, F::free },
        { "holder me", [](auto& f) { f.floorKnown = true, f.floorHolder = "mac-viewer-1"; }, 100, F::mine },
        { "holder other", [](auto& f) { f.floorKnown = true, f.floorHolder = "ios-viewer"; }, 100, F::other },
    };
    for (const auto& c : cases) {
        auto facts = base;
        c.edit(facts);
        EXPECT_EQ(FitRules::floorState(facts, c.now), c.want) << c.what;
    }
}

} // namespace
} // namespace kovra::viewer::control
