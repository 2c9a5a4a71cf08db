// What a leg tells its viewers: the displays list with its retries and fallbacks, the join
// burst in order through the outbox, the notices, the cable offer to one viewer, and every leg's
// rebind handler on one shared capture.
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/leg_roster.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/publisher/host_announcements.h"
#include "engine/streamer/shareable_content_cache.h"
#include "platform/sim/sim_displays.h"
#include "platform/sim/sim_screen_capture.h"
#include "publisher_test_support.h"
#include "support/temp_home.h"

#include <deque>
#include <variant>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using test::RecordingLeg;

const DisplayInfo mainDisplay { 1, 1512, 982, 0, 0, true };
const DisplayInfo sideDisplay { 2, 800, 600, 1512, 0, false };

TEST(HostAnnouncementsDisplays, FallbackOrder)
{
    using Choice = HostAnnouncements::DisplayChoice;
    const std::vector<DisplayInfo> fresh { mainDisplay, sideDisplay };
    const std::vector<DisplayInfo> known { sideDisplay };
    struct Case {
        const char* name;
        std::optional<std::vector<DisplayInfo>> fresh;
        std::vector<DisplayInfo> lastKnown;
        std::optional<DisplayInfo> captured;
        Choice choice;
    };
    const Case cases[] = {
        { "fresh list", fresh, known, mainDisplay, { fresh, std::nullopt } },
        { "last known list", std::nullopt, known, mainDisplay, { known, "last known list" } },
        { "captured display alone", std::nullopt, {}, mainDisplay,
            { { mainDisplay }, "captured display alone" } },
        { "nothing", std::nullopt, {}, std::nullopt, { {}, "no list at all" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostAnnouncements::chooseDisplays(c.fresh, c.lastKnown, c.captured), c.choice) << c.name;
}

/// A host leg on the stand-in server with its outbox and announcements.
class HostAnnouncementsRoomTest : public ::testing::Test {
protected:
    using Read = std::variant<std::vector<DisplayInfo>, std::string>; // a list, or a failure text

    void SetUp() override
    {
        host.join();
        leg->setRoom(host.room);
        HostAnnouncements::Options o;
        o.readPause = 0;
        o.retryAfter = 0.05;
        o.hostName = [] { return std::string("studio"); };
        o.displayRecord = [](uint32_t) { return std::nullopt; };
        // The script lives apart from the fixture: a late task of a finished test finds it empty.
        o.readDisplays = [script = reads]() -> QCoro::Task<std::vector<DisplayInfo>> {
            Read next = std::vector<DisplayInfo> {};
            if (!script->empty()) {
                next = script->front();
                script->pop_front();
            }
            if (auto* failure = std::get_if<std::string>(&next))
                throw std::runtime_error(*failure);
            co_return std::get<std::vector<DisplayInfo>>(next);
        };
        tracker = std::make_shared<ViewerTracker>(leg, trackerOptions());
        announcements = HostAnnouncements::create(leg, outbox, tracker, o);
        leg->announcements = announcements;
        outbox->startDraining(leg);
    }
    void TearDown() override
    {
        // The leg and its admission hold each other; part them so neither outlives the test.
        if (leg->admission) {
            leg->admission->retire();
            leg->admission.reset();
        }
    }
    ViewerTracker::Options trackerOptions()
    {
        ViewerTracker::Options o;
        o.counts = &counts;
        o.roster = &roster;
        o.seats = &seats;
        o.lease = &lease;
        o.leaseEnabled = [] { return false; };
        return o;
    }
    nlohmann::json displaysAfter(std::deque<Read> script, const std::shared_ptr<test::ViewerInbox>& inbox)
    {
        *reads = std::move(script);
        const size_t before = inbox->withVerb("displays").size();
        test::await(announcements->sendDisplays("test"));
        EXPECT_TRUE(test::pumpUntil([&] { return inbox->withVerb("displays").size() > before; }, 10s));
        return inbox->withVerb("displays").back();
    }

    test::TempHome home;
    test::HostOnServer host;
    LegViewerCounts counts;
    LegRoster roster;
    MacSeatRegistry seats;
    HostLease lease;
    std::shared_ptr<std::deque<Read>> reads = std::make_shared<std::deque<Read>>();
    std::shared_ptr<RecordingLeg> leg = std::make_shared<RecordingLeg>();
    std::shared_ptr<ControlOutbox> outbox = ControlOutbox::create();
    std::shared_ptr<ViewerTracker> tracker;
    std::shared_ptr<HostAnnouncements> announcements;
};

TEST_F(HostAnnouncementsRoomTest, DisplaysAreReadUpToFourTimesThenFallBack)
{
    auto [viewer, inbox] = host.viewer("web-viewer");

    // Nothing ever read and no display captured: "current" 0 and an empty list.
    auto none = displaysAfter({ "gone", std::vector<DisplayInfo> {}, "gone", "gone" }, inbox);
    EXPECT_EQ(none.at("current"), 0);
    EXPECT_EQ(none.at("iv"), 5);
    EXPECT_TRUE(none.at("list").empty());
    EXPECT_TRUE(leg->has("displays: read 2 of 4 returned no displays"));
    EXPECT_TRUE(leg->has("displays: read 4 of 4 failed (gone)"));
    EXPECT_TRUE(leg->has("displays: sent (test) to 1 viewer(s): list 0, caps 0, FALLBACK (no list at all "
                         "after 4 failed read(s))"))
        << leg->dump();

    // Two failed reads, then a good one: sent without fallback and remembered.
    auto good
        = displaysAfter({ "busy", "busy", std::vector<DisplayInfo> { mainDisplay, sideDisplay } }, inbox);
    ASSERT_EQ(good.at("list").size(), 2u);
    EXPECT_EQ(
        good.at("list")[1], nlohmann::json::parse(R"({"id":2,"w":800,"h":600,"x":1512,"y":0,"main":false})"));
    EXPECT_TRUE(leg->has("displays: sent (test) to 1 viewer(s): list 2, caps 0")) << leg->dump();
    EXPECT_EQ(leg->count("displays: sent (test) to 1 viewer(s): list 2, caps 0,"), 0) << "no fallback part";

    // Four failures after the good read: the last known list goes out.
    auto known = displaysAfter({ "a", "b", "c", "d" }, inbox);
    EXPECT_EQ(known.at("list").size(), 2u);
    EXPECT_TRUE(leg->has("displays: sent (test) to 1 viewer(s): list 2, caps 0, FALLBACK (last known list "
                         "after 4 failed read(s))"));
}

TEST_F(HostAnnouncementsRoomTest, JoinBurstGoesOutInOrderThroughTheOutbox)
{
    Floor floor;
    AdmissionLeg::Options o;
    o.floor = &floor;
    o.lease = &lease;
    o.roster = &roster;
    o.seats = &seats;
    o.leaseEnabled = [] { return false; };
    o.multiViewer = [] { return true; };
    o.outbox = [this](const QByteArray& payload, const std::vector<std::string>& to) {
        outbox->enqueueTo(payload, to);
    };
    leg->admission = AdmissionLeg::create(host.room, leg, o);
    auto [viewer, inbox] = host.viewer("web-viewer");
    ASSERT_TRUE(test::pumpUntil([&] { return !inbox->withVerb("hoststate").empty(); }, 10s))
        << inbox->printed();
    ASSERT_TRUE(test::pumpUntil([&] { return !inbox->withVerb("clipnote").empty(); }, 10s))
        << inbox->printed();

    const auto verbs = inbox->verbs();
    auto at = [&](const std::string& verb) {
        return std::find(verbs.begin(), verbs.end(), verb) - verbs.begin();
    };
    // Queued ones keep their order; the direct ones keep theirs.
    EXPECT_LT(at("floor"), at("occupants")) << inbox->printed();
    EXPECT_LT(at("occupants"), at("clipnote")) << inbox->printed();
    EXPECT_LT(at("displays"), at("host")) << inbox->printed();
    EXPECT_LT(at("host"), at("hoststate")) << inbox->printed();
    EXPECT_EQ(inbox->withVerb("host").front().at("name"), "studio");
    EXPECT_TRUE(leg->has("call: viewersChanged 1")) << leg->dump();
    EXPECT_TRUE(leg->has("call: watchersChanged 1")) << leg->dump();
    EXPECT_EQ(counts.sum(), 1);
}

TEST_F(HostAnnouncementsRoomTest, NoticesAndTheCableOffer)
{
    // No viewer yet: the front application is not announced.
    announcements->sendFrontApp(HostAnnouncements::FrontApp { "org.example.Editor", "Editor" });
    EXPECT_EQ(outbox->pending(), 0u);

    auto [a, aInbox] = host.viewer("mac-viewer-AAAA0001-00000001");
    auto [b, bInbox] = host.viewer("web-viewer");
    announcements->sendFrontApp(HostAnnouncements::FrontApp { "", "No bundle" });
    announcements->sendFrontApp(HostAnnouncements::FrontApp { "org.example.Editor", "" });
    announcements->announceHostUpdate("2.1", -5);
    announcements->announceHostAway("sleep");
    announcements->sendCableDisplay(
        "web-viewer", HostAnnouncements::cableOfferPayload(7890, "c0ffee00secret", 1920, 1080, 60));
    ASSERT_TRUE(test::pumpUntil([&] { return !aInbox->withVerb("hostAway").empty(); }, 10s));
    ASSERT_TRUE(test::pumpUntil([&] { return !bInbox->withVerb("cableDisplay").empty(); }, 10s));

    EXPECT_EQ(aInbox->withVerb("front"),
        std::vector<nlohmann::json> {
            nlohmann::json::parse(R"({"t":"front","bundle":"org.example.Editor","name":""})") });
    EXPECT_EQ(aInbox->withVerb("hostUpdate").front().at("in"), 0);
    EXPECT_EQ(aInbox->withVerb("hostAway").front().at("kind"), "sleep");
    EXPECT_EQ(bInbox->withVerb("cableDisplay").front().at("key"), "c0ffee00secret");
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(aInbox->withVerb("cableDisplay").empty());
    EXPECT_EQ(leg->dump().find("c0ffee00secret"), std::string::npos);
}

// Every leg on one shared capture hears a rebind until it retires its sinks; a leg that is gone
// is neither called nor kept alive by its handler.
TEST(HostAnnouncementsRebind, EveryLegHearsTheRebindUntilItRetiresItsSinks)
{
    auto sim = std::make_shared<platform::SimScreenCapture>();
    auto displays = std::make_shared<platform::SimDisplays>();
    sim->setDisplays(
        { { 1, 1512, 982, { 0, 0, 1512, 982 }, "one" }, { 2, 800, 600, { 1512, 0, 800, 600 }, "two" } }, 1);
    displays->setDisplays(
        { { 1, { 0, 0, 1512, 982 }, std::nullopt }, { 2, { 1512, 0, 800, 600 }, std::nullopt } }, 1);
    ScreenStreamerOptions options;
    options.capture = sim;
    options.displays = displays;
    options.contentCache = ShareableContentCache::make(sim, std::chrono::milliseconds(0));
    options.hooks.log = [](const std::string&) {};
    options.switchPollInterval = 0.01;
    auto streamer = ScreenStreamer::create(true, options);

    struct OneLeg {
        std::shared_ptr<RecordingLeg> leg = std::make_shared<RecordingLeg>();
        std::shared_ptr<ViewerTracker> tracker;
        std::shared_ptr<HostAnnouncements> announcements;
        QUuid sink;
    };
    test::TempHome home;
    LegViewerCounts counts;
    LegRoster roster;
    auto makeLeg = [&] {
        OneLeg one;
        one.leg->streamer = streamer;
        ViewerTracker::Options o;
        o.counts = &counts;
        o.roster = &roster;
        one.tracker = std::make_shared<ViewerTracker>(one.leg, o);
        HostAnnouncements::Options a;
        a.readPause = 0;
        a.readDisplays
            = []() -> QCoro::Task<std::vector<DisplayInfo>> { co_return std::vector<DisplayInfo> {}; };
        one.announcements = HostAnnouncements::create(one.leg, ControlOutbox::create(), one.tracker, a);
        one.sink = streamer->addVideoSink([](const platform::CaptureSample&) {});
        streamer->addCapturedDisplayChangedHandler(one.sink, one.announcements->rebindHandler());
        return one;
    };
    OneLeg lan = makeLeg();
    OneLeg relay = makeLeg();
    OneLeg gone = makeLeg();
    std::weak_ptr<HostAnnouncements> goneAnnouncements = gone.announcements;
    auto goneLeg = gone.leg;
    gone = OneLeg {};
    EXPECT_TRUE(goneAnnouncements.expired());

    test::await(streamer->start());
    const int lanBefore = lan.leg->focusCleared.load();
    const int relayBefore = relay.leg->focusCleared.load();
    test::await(streamer->switchDisplay(2));
    EXPECT_EQ(lan.leg->focusCleared.load(), lanBefore + 1);
    EXPECT_EQ(relay.leg->focusCleared.load(), relayBefore + 1);
    EXPECT_EQ(goneLeg->focusCleared.load(), 0);

    streamer->removeSinks({ lan.sink });
    test::await(streamer->switchDisplay(1));
    EXPECT_EQ(lan.leg->focusCleared.load(), lanBefore + 1);
    EXPECT_EQ(relay.leg->focusCleared.load(), relayBefore + 2);

    // A viewer asks for the display already shown: input follows it, nothing else happens.
    test::await(relay.announcements->displayAsked(1));
    EXPECT_EQ(relay.leg->focusCleared.load(), relayBefore + 3);
    EXPECT_FALSE(relay.leg->has("displays: publish failed (update)")) << relay.leg->dump();
    // Another display: the capture moves and the displays go out again (here to a leg without room).
    test::await(relay.announcements->displayAsked(2));
    EXPECT_EQ(streamer->capturedDisplayID(), 2u);
    EXPECT_EQ(relay.leg->focusCleared.load(), relayBefore + 5); // the rebind, then the ask
    EXPECT_TRUE(relay.leg->has("displays: NOT sent (update): the second publish failed too"))
        << relay.leg->dump();
    test::await(streamer->stop());
}

} // namespace
} // namespace kovra
