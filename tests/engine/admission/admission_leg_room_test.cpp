// Legs of a host on the stand-in media server over loopback, with scripted viewers as rooms of
// the client package: the floor refusal reaches the refused viewer alone, the lease goes to the
// lone remaining device after its holder left, and a person's fresh open on one leg ends the
// older seat on the other leg.
#include "engine/admission/admission_leg.h"
#include "engine/admission/mac_seat_registry.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"
#include "room.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/viewer_inbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace kovra {
namespace {

using namespace std::chrono_literals;

using test::ViewerInbox;

/// The publisher side the legs need here: it records what admission let through.
class RecordingPublisher : public LegPublisher {
public:
    void executeControl(const std::string& verb, const QByteArray&) override
    {
        std::lock_guard guard(lock_);
        executed_.push_back(verb);
    }
    std::vector<std::string> executed() const
    {
        std::lock_guard guard(lock_);
        return executed_;
    }
    void releaseModifiers(const std::string& reason) override
    {
        std::lock_guard guard(lock_);
        released_.push_back(reason);
    }
    std::vector<std::string> released() const
    {
        std::lock_guard guard(lock_);
        return released_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> executed_;
    std::vector<std::string> released_;
};

/// One leg: a stand-in server, the host's room on it and its admission.
struct Leg {
    Leg(const std::string& name, AdmissionLeg::Options base)
    {
        if (!server.start())
            throw std::runtime_error("stand-in server did not start");
        // The host joins on the single-connection road, the viewers on the two-connection one.
        parlane::RoomOptions hostOptions;
        hostOptions.singlePeerConnection = true;
        room = rooms.make(nullptr, std::nullopt, hostOptions);
        base.legName = name;
        base.connectedURL = server.url();
        admission = AdmissionLeg::create(room, publisher, std::move(base));
        rooms.connect(*room, server.memberToken("mac-host-" + name));
        admission->adoptPresentParticipants();
    }
    ~Leg() { admission->retire(); }

    /// A viewer room joined to this leg, ready to receive on its data channel.
    std::pair<std::shared_ptr<parlane::Room>, std::shared_ptr<ViewerInbox>> viewer(
        const std::string& identity)
    {
        auto inbox = std::make_shared<ViewerInbox>();
        auto viewerRoom = rooms.make(inbox);
        inboxes.push_back(inbox);
        rooms.connect(*viewerRoom, server.memberToken(identity));
        EXPECT_TRUE(test::pumpUntil([&] { return viewerRoom->subscriberDataChannel()->isOpen(); }, 10s));
        EXPECT_TRUE(test::pumpUntil(
            [&] {
                auto viewers = admission->viewersInRoom();
                return std::find(viewers.begin(), viewers.end(), identity) != viewers.end();
            },
            10s));
        return { viewerRoom, inbox };
    }

    test::InProcessServer server;
    test::ServerTestRooms rooms { server };
    std::shared_ptr<parlane::Room> room;
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<AdmissionLeg> admission;
    std::vector<std::shared_ptr<ViewerInbox>> inboxes;
};

void sendControl(parlane::Room& room, const std::string& text)
{
    test::await(room.localParticipant()->publish(
        QByteArray::fromStdString(text), parlane::DataPublishOptions(std::nullopt, {}, "control", true)));
}

class AdmissionLegRoomTest : public ::testing::Test {
protected:
    AdmissionLeg::Options options(bool lease, bool multiViewer)
    {
        AdmissionLeg::Options o;
        o.floor = &floor;
        o.lease = &hostLease;
        o.roster = &roster;
        o.seats = &seats;
        o.ledger = &ledger;
        o.leaseEnabled = [lease] { return lease; };
        o.multiViewer = [multiViewer] { return multiViewer; };
        o.loneSeatSettle = 0.3;
        o.departureGrace = 0.1;
        o.logTap = [this](const std::string& line) {
            std::lock_guard guard(linesLock);
            lines.push_back(line);
        };
        return o;
    }
    bool logged(const std::string& line) { return loggedAt(line) >= 0; }
    // Index of the first log line starting with `prefix`, or -1.
    long loggedAt(const std::string& prefix)
    {
        std::lock_guard guard(linesLock);
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return long(i);
        return -1;
    }

    test::TempHome home;
    Floor floor;
    HostLease hostLease;
    LegRoster roster;
    MacSeatRegistry seats;
    SessionAdmission::ManualOpenLedger ledger;
    std::mutex linesLock;
    std::vector<std::string> lines;
};

TEST_F(AdmissionLegRoomTest, FloorRefusalReachesTheRefusedViewerAlone)
{
    Leg lan("lan", options(false, true));
    auto [a, aInbox] = lan.viewer("mac-viewer-AAAA0001-00000001");
    auto [b, bInbox] = lan.viewer("qa-lan-viewer-b");

    sendControl(*a, R"({"t":"floor","a":"take"})");
    ASSERT_TRUE(test::pumpUntil([&] { return floor.holder() == "mac-viewer-AAAA0001-00000001"; }, 10s));
    sendControl(*a, R"({"t":"click","x":0.5,"y":0.5})");
    // B's input names A as "who": the host judges by the identity the server stamped.
    sendControl(*b, R"({"t":"click","x":0.1,"y":0.1,"who":"mac-viewer-AAAA0001-00000001"})");
    ASSERT_TRUE(test::pumpUntil([&] { return !bInbox->withVerb("refused").empty(); }, 10s))
        << "B received: " << bInbox->printed();

    const auto refusal = bInbox->withVerb("refused").front();
    EXPECT_EQ(refusal,
        nlohmann::json({ { "t", "refused" }, { "verb", "input" }, { "reason", "floor" },
            { "message", "Someone else has control right now. Ask for control to drive this computer." },
            { "to", "qa-lan-viewer-b" }, { "holder", "mac-viewer-AAAA0001-00000001" },
            { "name", "mac-viewer-AAAA0001-00000001" } }));
    // A hears the floor change but never the refusal meant for B.
    ASSERT_TRUE(test::pumpUntil([&] { return !aInbox->withVerb("floor").empty(); }, 10s));
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(aInbox->withVerb("refused").empty());
    EXPECT_EQ(lan.publisher->executed(), std::vector<std::string> { "click" });
}

// A window's opening take ("hello") drives while its device is the only one viewing, and only
// watches while another device views too.
TEST_F(AdmissionLegRoomTest, AnOpeningTakeWatchesWhileAnotherDeviceViews)
{
    Leg lan("lan", options(false, true));
    auto [a, aInbox] = lan.viewer("mac-viewer-AAAA0001-00000001");
    sendControl(*a, R"({"t":"floor","a":"take","hello":true})");
    ASSERT_TRUE(test::pumpUntil([&] { return floor.holder() == "mac-viewer-AAAA0001-00000001"; }, 10s))
        << "a lone device's opening take drives";
    sendControl(*a, R"({"t":"floor","a":"release"})");
    ASSERT_TRUE(test::pumpUntil([&] { return !floor.holder(); }, 10s));

    auto [b, bInbox] = lan.viewer("qa-lan-viewer-b");
    sendControl(*b, R"({"t":"floor","a":"take","hello":true})");
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return logged(
                "floor: hello from qa-lan-viewer-b, 2 devices connected; it watches until it drives");
        },
        10s));
    ASSERT_TRUE(test::pumpUntil([&] { return loggedAt("floor: 'status' from qa-lan-viewer-b") >= 0; }, 10s));
    EXPECT_FALSE(floor.holder()) << "holder: " << floor.holder().value_or("");
}

TEST_F(AdmissionLegRoomTest, ARetiredLegStaysOutOfTheRosterWhenItsViewersLeave)
{
    Leg lan("lan", options(false, true));
    auto [a, aInbox] = lan.viewer("qa-lan-viewer-a");
    auto [b, bInbox] = lan.viewer("qa-lan-viewer-b");
    ASSERT_TRUE(test::pumpUntil([&] { return roster.everyone().size() == 2; }, 10s));

    lan.admission->retire();
    EXPECT_TRUE(roster.everyone().empty());
    // A departure after the leg retired (as when it leaves its room) must not list it again.
    test::await(a->disconnect());
    ASSERT_TRUE(test::pumpUntil([&] { return lan.room->remoteParticipants().size() == 1; }, 10s));
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(roster.everyone().empty()) << roster.everyone().size() << " viewer(s) listed";
}

TEST_F(AdmissionLegRoomTest, LoneRemainingDeviceGetsTheLeaseAfterTheSettle)
{
    Leg lan("lan", options(true, true));
    auto [a, aInbox] = lan.viewer("mac-viewer-AAAA0001-00000001");
    auto [b, bInbox] = lan.viewer("web-viewer");

    sendControl(*a, R"({"t":"move","x":0.5,"y":0.5})");
    // The lease and the floor move in separate steps of the same packet: wait for both.
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return hostLease.state().seat == "mac-viewer-AAAA0001-00000001"
                && floor.holder() == "mac-viewer-AAAA0001-00000001";
        },
        10s));

    // The injector lets go of keys held for earlier input at each move of the lease.
    const auto releasedFor = [&](const std::string& seat) {
        const auto released = lan.publisher->released();
        return std::find(released.begin(), released.end(), "lease moved to " + seat) != released.end();
    };
    EXPECT_TRUE(test::pumpUntil([&] { return releasedFor("mac-viewer-AAAA0001-00000001"); }, 10s));

    test::await(a->disconnect());
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return logged(
                "lease: free (gen 2) — holder mac-viewer-AAAA0001-00000001 left; nothing wakes by itself");
        },
        10s));
    ASSERT_TRUE(test::pumpUntil([&] { return hostLease.state().seat == "web-viewer"; }, 10s));
    EXPECT_EQ(hostLease.state().gen, 3);
    // The lease was free first; the lone-seat grant came only after the settle (on a loaded
    // machine the settle may already have passed when the free state is first looked at).
    EXPECT_LT(loggedAt("lease: free (gen 2)"), loggedAt("lease: gen 3 → web-viewer"));
    EXPECT_EQ(floor.holder(), "web-viewer");
    EXPECT_TRUE(test::pumpUntil([&] { return releasedFor("web-viewer"); }, 10s));
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            for (const auto& m : bInbox->withVerb("lease")) {
                if (m.value("seat", "") == "web-viewer" && m.value("gen", 0) == 3)
                    return true;
            }
            return false;
        },
        10s));
}

TEST_F(AdmissionLegRoomTest, TheFloorHoldersDepartureFreesTheFloorAndNoOtherDepartureSpeaksOfIt)
{
    const std::string holder = "mac-viewer-AAAA0001-00000001";
    Leg lan("lan", options(false, true));
    auto [a, aInbox] = lan.viewer(holder);
    auto [b, bInbox] = lan.viewer("qa-lan-viewer-b");
    auto [c, cInbox] = lan.viewer("qa-lan-viewer-c");
    const auto floorsAtC = [&] { return cInbox->withVerb("floor"); };
    sendControl(*a, R"({"t":"floor","a":"take"})");
    ASSERT_TRUE(
        test::pumpUntil([&] { return !floorsAtC().empty() && floorsAtC().back()["holder"] == holder; }, 10s))
        << "C received: " << cInbox->printed();
    const size_t before = floorsAtC().size();

    // A viewer without the floor leaves, then the holder: one floor notice, for the holder's going.
    test::await(b->disconnect());
    test::await(a->disconnect());
    ASSERT_TRUE(test::pumpUntil([&] { return logged("floor: released — holder " + holder + " left"); }, 10s));
    ASSERT_TRUE(test::pumpUntil([&] { return floorsAtC().back()["holder"].is_null(); }, 10s))
        << "C received: " << cInbox->printed();
    EXPECT_EQ(floorsAtC().size(), before + 1) << "C received: " << cInbox->printed();
    EXPECT_FALSE(logged("floor: released — holder qa-lan-viewer-b left"));
    EXPECT_EQ(floor.holder(), std::nullopt);
}

TEST_F(AdmissionLegRoomTest, UnderTheLeaseADepartureForgetsTheSeatAndTheDeviceGoesWithItsLastSeat)
{
    const std::string device = "mac-viewer-AAAA0001";
    const std::string first = device + "-00000001";
    const std::string second = device + "-00000002";
    std::atomic<int> changed { 0 };
    auto o = options(true, true);
    o.leaseChanged = [&changed] { ++changed; };
    Leg lan("lan", std::move(o));
    auto [a, aInbox] = lan.viewer(first);
    auto [b, bInbox] = lan.viewer(second);
    sendControl(*b, R"({"t":"move","x":0.5,"y":0.5,"g":0})");
    ASSERT_TRUE(test::pumpUntil([&] { return hostLease.awareSeats().contains(second); }, 10s));
    // The device claims through its first seat with sequence 5.
    ASSERT_TRUE(hostLease.claim(device, first, "", true, 5, 0, uptimeNow(), std::nullopt));

    int seen = changed;
    test::await(b->disconnect());
    // The lease may post for other reasons first (the seat's arrival): wait for the departure's own.
    ASSERT_TRUE(
        test::pumpUntil([&] { return changed > seen && !hostLease.awareSeats().contains(second); }, 10s))
        << "a departure under the lease posts";
    EXPECT_FALSE(hostLease.awareSeats().contains(second));
    EXPECT_EQ(hostLease.state().seat, first) << "a seat that did not hold the lease frees nothing";
    EXPECT_FALSE(hostLease.claim(device, device + "-00000003", "", true, 5, 0, uptimeNow(), std::nullopt))
        << "the device is still here: its sequence stands";

    seen = changed;
    test::await(a->disconnect());
    ASSERT_TRUE(
        test::pumpUntil([&] { return changed > seen && !hostLease.awareSeats().contains(first); }, 10s));
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return logged("lease: free (gen " + std::to_string(hostLease.state().gen) + ") — holder " + first
                + " left; nothing wakes by itself");
        },
        10s));
    EXPECT_TRUE(hostLease.claim(device, device + "-00000003", "", true, 5, 0, uptimeNow(), std::nullopt))
        << "with its last seat gone the device starts its sequence afresh";
}

// The server announced the same seat again (it dropped out and came back unseen): the host lets go
// of the keys it held for it and greets it again.
TEST_F(AdmissionLegRoomTest, AViewerThatAnnouncesItselfAgainHasItsKeysReleasedAndIsGreetedAgain)
{
    const std::string id = "mac-viewer-AAAA0001-00000001";
    Leg lan("lan", options(false, true));
    auto [a, aInbox] = lan.viewer(id);
    test::await(a->localParticipant()->setAttributes({ { "kovra.announce", "1" } }));
    ASSERT_TRUE(test::pumpUntil([&] { return !aInbox->withVerb("floor").empty(); }, 10s));
    const size_t floors = aInbox->withVerb("floor").size();
    test::await(a->localParticipant()->setAttributes({ { "kovra.announce", "2" } }));
    ASSERT_TRUE(test::pumpUntil([&] { return logged("rejoin: " + id + " announced itself again"); }, 10s));
    EXPECT_EQ(lan.publisher->released(), std::vector<std::string> { "viewer rejoined: " + id });
    EXPECT_TRUE(test::pumpUntil([&] { return aInbox->withVerb("floor").size() > floors; }, 10s))
        << "A received: " << aInbox->printed();
}

TEST_F(AdmissionLegRoomTest, AFreshOpenOnOneLegEndsTheOlderSeatOnTheOther)
{
    std::vector<Leg*> legs;
    auto& slot = ParticipantRemoval::remover();
    const auto saved = slot;
    slot
        = ParticipantRemoval::Remover { [&legs](std::string url, std::string roomName,
                                            std::string identity) -> QCoro::Task<std::optional<std::string>> {
              for (Leg* leg : legs) {
                  auto* room = leg->server.url() == url ? leg->server->room(roomName) : nullptr;
                  if (room && room->removeParticipant(identity, zadivur::PARTICIPANT_REMOVED))
                      co_return std::nullopt;
              }
              co_return std::optional<std::string>("no such participant");
          } };
    {
        Leg lan("lan", options(false, false));
        Leg relay("relay", options(false, false));
        legs = { &lan, &relay };

        auto [old, oldInbox] = relay.viewer("web-viewer");
        ASSERT_TRUE(test::pumpUntil([&] { return roster.everyone().size() == 1; }, 10s));
        auto [fresh, freshInbox] = lan.viewer("mac-viewer-AB12CD34-1a2b3c4d");

        ASSERT_TRUE(test::pumpUntil([&] { return relay.admission->viewersInRoom().empty(); }, 10s));
        EXPECT_TRUE(test::pumpUntil(
            [&] { return old->connectionState() == parlane::ConnectionState::disconnected; }, 10s));
        EXPECT_TRUE(logged(
            "admission: server accepted removal of 'web-viewer' from another path (newest device wins)"));
        EXPECT_EQ(
            lan.admission->viewersInRoom(), std::vector<std::string> { "mac-viewer-AB12CD34-1a2b3c4d" });
        EXPECT_EQ(fresh->connectionState(), parlane::ConnectionState::connected);
        legs.clear();
    }
    slot = saved;
}

TEST_F(AdmissionLegRoomTest, AManualJoinTellsAndRemovesTheOtherViewerOfItsLeg)
{
    Leg* only = nullptr;
    auto& slot = ParticipantRemoval::remover();
    const auto saved = slot;
    // The removal waits a little, so the "evicted" message is seen before the viewer goes.
    slot
        = ParticipantRemoval::Remover { [&only](std::string, std::string roomName,
                                            std::string identity) -> QCoro::Task<std::optional<std::string>> {
              co_await parlane::taskSleep(0.3);
              auto* room = only ? only->server->room(roomName) : nullptr;
              if (room && room->removeParticipant(identity, zadivur::PARTICIPANT_REMOVED))
                  co_return std::nullopt;
              co_return std::optional<std::string>("no such participant");
          } };
    {
        Leg lan("lan", options(false, false));
        only = &lan;
        auto [old, oldInbox] = lan.viewer("web-viewer");
        auto [fresh, freshInbox] = lan.viewer("mac-viewer-AB12CD34-1a2b3c4d");

        ASSERT_TRUE(test::pumpUntil([&] { return !oldInbox->withVerb("evicted").empty(); }, 10s))
            << "received: " << oldInbox->printed();
        EXPECT_EQ(oldInbox->withVerb("evicted").front(),
            nlohmann::json({ { "t", "evicted" }, { "reason", "supersededByPrimary" },
                { "message", "Another device took over this computer. Reconnect to take it back." },
                { "by", "mac-viewer-AB12CD34-1a2b3c4d" }, { "kind", "primary" } }));
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                return lan.admission->viewersInRoom()
                    == std::vector<std::string> { "mac-viewer-AB12CD34-1a2b3c4d" };
            },
            10s));
        EXPECT_TRUE(logged("admission: removing 'web-viewer' — supersededByPrimary (joiner "
                           "'mac-viewer-AB12CD34-1a2b3c4d' [primary, manual])"));
        EXPECT_TRUE(test::pumpUntil(
            [&] { return logged("admission: server accepted removal of 'web-viewer' from 'desk'"); }, 10s));
        EXPECT_TRUE(freshInbox->withVerb("evicted").empty());
        only = nullptr;
    }
    slot = saved;
}

// A removal must not overtake its notice: with a remover that acts at once, the viewer still
// reads why it goes, both when a newer device takes its place and when the person at the host
// disconnects it from the menu (then without a "message", so the viewer words it itself).
TEST_F(AdmissionLegRoomTest, TheNoticeReachesTheViewerBeforeAnImmediateRemoval)
{
    struct Case {
        const char* name;
        bool byHostPerson;
        nlohmann::json notice;
    };
    const Case cases[] = {
        { "a newer device joins", false,
            { { "t", "evicted" }, { "reason", "supersededByPrimary" },
                { "message", "Another device took over this computer. Reconnect to take it back." },
                { "by", "mac-viewer-AB12CD34-1a2b3c4d" }, { "kind", "primary" } } },
        { "the host's person disconnects it", true,
            { { "t", "evicted" }, { "reason", "disconnectedByHost" }, { "by", "host" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Leg* only = nullptr;
        auto& slot = ParticipantRemoval::remover();
        const auto saved = slot;
        slot = ParticipantRemoval::Remover { [&only](std::string, std::string roomName, std::string identity)
                                                 -> QCoro::Task<std::optional<std::string>> {
            auto* room = only ? only->server->room(roomName) : nullptr;
            if (room && room->removeParticipant(identity, zadivur::PARTICIPANT_REMOVED))
                co_return std::nullopt;
            co_return std::optional<std::string>("no such participant");
        } };
        {
            Leg lan("lan", options(false, false));
            only = &lan;
            auto [old, oldInbox] = lan.viewer("web-viewer");
            std::optional<std::string> outcome = std::string("pending");
            if (c.byHostPerson) {
                ASSERT_TRUE(test::pumpUntil([&] { return roster.everyone().size() == 1; }, 10s));
                outcome = test::await(roster.drop("web-viewer", LegRoster::hostDisconnectNotice()));
                EXPECT_EQ(outcome, std::nullopt);
            } else {
                auto [fresh, freshInbox] = lan.viewer("mac-viewer-AB12CD34-1a2b3c4d");
            }
            ASSERT_TRUE(test::pumpUntil(
                [&] { return old->connectionState() == parlane::ConnectionState::disconnected; }, 10s));
            ASSERT_FALSE(oldInbox->withVerb("evicted").empty()) << "received: " << oldInbox->printed();
            EXPECT_EQ(oldInbox->withVerb("evicted").front(), c.notice);
            only = nullptr;
        }
        slot = saved;
    }
}

// Told that the person at the host disconnected it, a viewer that leaves by itself is never
// removed: a removal at once would reach it on its signalling line ahead of the notice, and its
// card would then say another device took over.
TEST_F(AdmissionLegRoomTest, AViewerToldOfTheHostsDisconnectLeavesBeforeAnyRemoval)
{
    int removals = 0;
    auto& slot = ParticipantRemoval::remover();
    const auto saved = slot;
    slot = ParticipantRemoval::Remover { [&removals](std::string, std::string,
                                             std::string) -> QCoro::Task<std::optional<std::string>> {
        ++removals;
        co_return std::nullopt;
    } };
    {
        Leg lan("lan", options(false, false));
        auto [old, oldInbox] = lan.viewer("web-viewer");
        ASSERT_TRUE(test::pumpUntil([&] { return roster.everyone().size() == 1; }, 10s));
        auto dropping = roster.drop("web-viewer", LegRoster::hostDisconnectNotice());
        ASSERT_TRUE(test::pumpUntil([&] { return !oldInbox->withVerb("evicted").empty(); }, 10s))
            << "received: " << oldInbox->printed();
        test::await(old->disconnect());
        EXPECT_EQ(test::await(std::move(dropping)), std::nullopt);
        EXPECT_EQ(removals, 0) << "the viewer was removed although it left";
    }
    slot = saved;
}

} // namespace
} // namespace kovra
