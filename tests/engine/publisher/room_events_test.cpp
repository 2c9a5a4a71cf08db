// The leg's reactions to its room: what each connection-state change does, the occupants sent
// afresh on a new connection even when unchanged, and a departure on the stand-in server that
// re-sends the occupants and tells the host controller and the watchers.
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/leg_roster.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/publisher/room_events.h"
#include "publisher_test_support.h"
#include "support/temp_home.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using parlane::ConnectionState;
using test::RecordingLeg;

class RoomEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ViewerTracker::Options t;
        t.counts = &counts;
        t.roster = &roster;
        t.seats = &seats;
        t.lease = &lease;
        t.leaseEnabled = [] { return false; };
        tracker = std::make_shared<ViewerTracker>(leg, t);
        HostAnnouncements::Options a;
        a.readPause = 0;
        a.retryAfter = 0.05;
        a.readDisplays = []() -> QCoro::Task<std::vector<DisplayInfo>> {
            co_return std::vector<DisplayInfo> { { 1, 1512, 982, 0, 0, true } };
        };
        announcements = HostAnnouncements::create(leg, outbox, tracker, a);
        leg->announcements = announcements;
    }
    /// Joins the leg to the stand-in server with admission and room events wired as a publisher does.
    void joinLeg()
    {
        host.join();
        leg->setRoom(host.room);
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
        events = RoomEvents::create(leg, tracker, announcements);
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

    test::TempHome home;
    Floor floor;
    LegViewerCounts counts;
    LegRoster roster;
    MacSeatRegistry seats;
    HostLease lease;
    std::shared_ptr<RecordingLeg> leg = std::make_shared<RecordingLeg>();
    std::shared_ptr<ControlOutbox> outbox = ControlOutbox::create();
    std::shared_ptr<ViewerTracker> tracker;
    std::shared_ptr<HostAnnouncements> announcements;
    std::shared_ptr<RoomEvents> events;
    test::HostOnServer host;
};

TEST_F(RoomEventsTest, ConnectionChangesWithoutAConnect)
{
    events = RoomEvents::create(leg, tracker, announcements);
    auto room = host.rooms.make();
    struct Case {
        ConnectionState from;
        ConnectionState to;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        { ConnectionState::connected, ConnectionState::reconnecting,
            { "room connection: connected → reconnecting", "call: markUnpublished",
                "call: statsPark room reconnecting" } },
        { ConnectionState::connected, ConnectionState::connected,
            { "room connection: connected → connected", "call: statsPark room connected" } },
    };
    for (const auto& c : cases) {
        auto before = leg->lines().size();
        events->roomDidUpdateConnectionState(*room, c.to, c.from);
        const auto lines = leg->lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + long(before), lines.end()), c.calls);
    }
}

TEST_F(RoomEventsTest, AConnectionChangeIsInsideTheDeafBracketUntilItsHandlingEnds)
{
    // A state change whose handling hangs holds every later packet of the leg: the deaf watch must
    // see the leg inside "didUpdateConnectionState" while it runs, and outside once it returned.
    struct Seen {
        std::mutex lock;
        bool on = false;
        std::thread::id thread;
        std::vector<std::optional<std::pair<double, std::string>>> during;
    };
    auto seen = std::make_shared<Seen>();
    std::weak_ptr<RecordingLeg> weak = leg;
    leg->onNote = [seen, weak](const std::string&) {
        auto l = weak.lock();
        std::lock_guard guard(seen->lock);
        if (seen->on && std::this_thread::get_id() == seen->thread && l && l->admission)
            seen->during.push_back(l->admission->deafCallback());
    };
    joinLeg();
    {
        std::lock_guard guard(seen->lock);
        seen->on = true;
        seen->thread = std::this_thread::get_id();
    }
    events->roomDidUpdateConnectionState(
        *host.room, ConnectionState::reconnecting, ConnectionState::connected);
    std::lock_guard guard(seen->lock);
    seen->on = false;
    ASSERT_FALSE(seen->during.empty()) << leg->dump();
    for (const auto& inside : seen->during) {
        ASSERT_TRUE(inside.has_value());
        EXPECT_EQ(inside->second, "didUpdateConnectionState");
    }
    EXPECT_FALSE(leg->admission->deafCallback().has_value());
}

TEST_F(RoomEventsTest, EveryNewConnectionSendsTheOccupantsAgain)
{
    joinLeg();
    auto [viewer, inbox] = host.viewer("web-viewer");
    ASSERT_TRUE(test::pumpUntil([&] { return inbox->withVerb("occupants").size() == 1; }, 10s))
        << inbox->printed();

    // The room dropped and came back: the same occupants text goes out again.
    events->roomDidUpdateConnectionState(
        *host.room, ConnectionState::reconnecting, ConnectionState::connected);
    events->roomDidUpdateConnectionState(
        *host.room, ConnectionState::connected, ConnectionState::reconnecting);
    ASSERT_TRUE(test::pumpUntil([&] { return inbox->withVerb("occupants").size() == 2; }, 10s))
        << inbox->printed();
    EXPECT_EQ(inbox->withVerb("occupants")[0], inbox->withVerb("occupants")[1]);
    EXPECT_TRUE(leg->has("room joined with 1 viewer(s) already present — counting them; leaving standby"))
        << leg->dump();
}

TEST_F(RoomEventsTest, EveryAnnouncementCarriesTheOccupantsAfterTheFloor)
{
    // The same list sent just before an announcement (a roster change elsewhere pokes the leg) must
    // not leave the announcement without it: the viewer reads the burst in its order.
    joinLeg();
    auto [viewer, inbox] = host.viewer("web-viewer");
    ASSERT_TRUE(test::pumpUntil([&] { return inbox->withVerb("clipnote").size() == 1; }, 10s))
        << inbox->printed();
    leg->admission->adoptPresentParticipants();
    ASSERT_TRUE(test::pumpUntil([&] { return inbox->withVerb("clipnote").size() == 2; }, 10s))
        << inbox->printed();
    const auto verbs = inbox->verbs();
    const auto secondFloor
        = std::find(std::find(verbs.begin(), verbs.end(), "floor") + 1, verbs.end(), "floor");
    ASSERT_NE(secondFloor, verbs.end()) << inbox->printed();
    const auto occupants = std::find(secondFloor, verbs.end(), "occupants");
    EXPECT_LT(occupants, std::find(secondFloor, verbs.end(), "clipnote")) << inbox->printed();
}

TEST_F(RoomEventsTest, DepartureResendsOccupantsAndCountsTheRest)
{
    joinLeg();
    auto [a, aInbox] = host.viewer("mac-viewer-AAAA0001-00000001");
    auto [b, bInbox] = host.viewer("web-viewer");
    tracker->setNotWatching("web-viewer", true);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            auto list = aInbox->withVerb("occupants");
            return !list.empty() && list.back().at("list").size() == 2;
        },
        10s))
        << aInbox->printed();

    test::await(b->disconnect());
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            auto list = aInbox->withVerb("occupants");
            return list.back().at("list").size() == 1;
        },
        10s))
        << aInbox->printed();
    EXPECT_EQ(aInbox->withVerb("occupants").back().at("list")[0].at("id"), "mac-viewer-AAAA0001-00000001");
    ASSERT_TRUE(test::pumpUntil([&] { return leg->has("viewer left: web-viewer"); }, 10s));
    EXPECT_TRUE(leg->hasAfter("viewer left: web-viewer", "call: viewersChanged 1")) << leg->dump();
    EXPECT_TRUE(leg->hasAfter("viewer left: web-viewer", "call: watchersChanged 1")) << leg->dump();
    EXPECT_TRUE(leg->has("call: statsPark web-viewer left, 1 viewer(s) remain")) << leg->dump();
    EXPECT_TRUE(tracker->notWatching().empty());
    EXPECT_FALSE(leg->has("call: noViewersLeft"));

    test::await(a->disconnect());
    ASSERT_TRUE(test::pumpUntil([&] { return leg->has("call: noViewersLeft"); }, 10s)) << leg->dump();
    EXPECT_TRUE(leg->hasAfter("viewer left: mac-viewer-AAAA0001-00000001", "call: viewersChanged 0"));
    EXPECT_EQ(counts.sum(), 0);
}

} // namespace
} // namespace kovra
