// The failover watch over recorded neighbours: evaluation rounds on cable, LAN, relay and tunnel
// homes, leaving, moving home and onto the cable, the seat's notices and the hand-over of new
// credentials, each as the rounds a session goes through.
#include "app/viewer/connect/leg_failover.h"
#include "parlane/support/continuation.h"
#include "support/async_wait.h"
#include "support/cable_sysfs.h"

#include <QTimer>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// The neighbours the failover calls, as a test scripts them.
struct Neighbours {
    std::map<std::string, PeerPathChoice> paths; // by lower-cased host
    std::vector<LocalInterface> interfaces;
    std::optional<std::string> ladderAnswer; // URL the ladder returns
    std::optional<std::string> cableAnswer;
    std::optional<std::string> lanName;
    bool holdLadder = false; // the ladder waits until released
    std::optional<parlane::Continuation<std::optional<QUrl>>> heldLadder;
    std::vector<std::string> lines, watched, unwatched, cableNotes, railNotes;
    std::vector<std::pair<std::string, double>> quiets;
    std::map<std::string, NativeSeatCreds> seats;
    int ladderRuns = 0, cableRuns = 0;

    LegFailover::Services services()
    {
        LegFailover::Services s;
        s.connect = [this](ViewerDevice) -> QCoro::Task<std::optional<QUrl>> {
            ++ladderRuns;
            if (holdLadder)
                co_return co_await parlane::withContinuation<std::optional<QUrl>>(
                    [this](parlane::Continuation<std::optional<QUrl>> c) { heldLadder = c; });
            co_return ladderAnswer ? std::optional<QUrl>(QUrl(QString::fromStdString(*ladderAnswer)))
                                   : std::nullopt;
        };
        s.cableLeg = [this](ViewerDevice) -> QCoro::Task<std::optional<QUrl>> {
            ++cableRuns;
            co_return cableAnswer ? std::optional<QUrl>(QUrl(QString::fromStdString(*cableAnswer)))
                                  : std::nullopt;
        };
        s.watchHost = [this](const std::string& host) { watched.push_back(host); };
        s.unwatchHost = [this](const std::string& host) { unwatched.push_back(host); };
        s.bestPath = [this](const std::string& key) -> std::optional<PeerPathChoice> {
            auto it = paths.find(key);
            return it == paths.end() ? std::nullopt : std::optional<PeerPathChoice>(it->second);
        };
        s.interfaces = [this] { return interfaces; };
        s.lanHostname = [this](const ViewerDevice&) { return lanName; };
        s.pinLanBrowser = [] {};
        s.forgetRebuildTally = [](const std::string&) {};
        s.noteCableNeverConnected = [this](const std::string& room) { cableNotes.push_back(room); };
        s.noteRailNeverConnected = [this](const std::string& room) { railNotes.push_back(room); };
        s.quietCable
            = [this](const std::string& room, double seconds) { quiets.emplace_back(room, seconds); };
        s.seatCreds = [this](const std::string& url) -> std::optional<NativeSeatCreds> {
            auto it = seats.find(url);
            return it == seats.end() ? std::nullopt : std::optional<NativeSeatCreds>(it->second);
        };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        return s;
    }
    bool logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

ViewerDevice legDevice(const std::string& id, const std::string& room, const std::string& name,
    std::optional<std::string> label = std::nullopt)
{
    ViewerDevice d;
    d.deviceId = id;
    d.room = room;
    d.name = name;
    d.label = label;
    return d;
}

LocalInterface bridge0()
{
    LocalInterface i;
    i.name = "bridge0";
    i.medium = PathMedium::wired;
    i.address = *platform::parseIpv4("169.254.1.2");
    i.netmask = 0xFFFF0000u;
    return i;
}

const PeerPathChoice kWiredPath { "169.254.3.4", PathMedium::wired, "Bridge", "bridge0", 1.2 };
const PeerPathChoice kWifiPath { "192.168.1.9", PathMedium::wifi, "Wi-Fi", "wlan0", 4.0 };
const std::string kCableURL = "http://169.254.3.4:7883/viewer.html?cable=room1";
const std::string kLanURL = "http://192.168.1.9:7883/viewer.html?lan=room1";
const std::string kRelayURL = "https://relay.example/connect?room=room1";

class Failover : public ::testing::Test {
protected:
    test::CableSysfs cableSysfs { { "bridge0" } }; // the cable by its driver
    Neighbours n;
    viewer::NotificationCenter center;
    viewer::ManualClock clock;
    std::unique_ptr<LegFailover> failover;

    void SetUp() override
    {
        n.interfaces = { bridge0() };
        failover = std::make_unique<LegFailover>(n.services(), center, clock);
    }
    // Runs one round and lets any move it started finish.
    void round()
    {
        failover->evaluate();
        test::drainEvents();
    }
    const LegFailover::Watch& watch(const std::string& id) { return failover->watches().at(id); }
};

TEST_F(Failover, ACableSessionLeavesOnTheThirdSilentRoundAndAnAnswerResetsTheCount)
{
    failover->noteSession(
        legDevice("d1", "room1", "Studio"), LegHome::cable, "studio.local", "bridge0", kCableURL);
    EXPECT_FALSE(failover->ticking());
    n.ladderAnswer = kLanURL;
    round();
    round();
    EXPECT_EQ(watch("d1").misses, 2);
    n.paths["studio.local"] = kWiredPath;
    round();
    EXPECT_EQ(watch("d1").misses, 0);
    n.paths.clear();
    round();
    round();
    EXPECT_EQ(n.ladderRuns, 0);
    round();
    EXPECT_EQ(n.ladderRuns, 1);
    EXPECT_TRUE(
        n.logged("viewer: LEG SWITCH leaving cable for Studio: the far computer stopped answering over "
                 "bridge0 for 3 rounds (about 15 seconds)"));
    EXPECT_TRUE(n.logged("viewer: LEG SWITCH done for Studio: session moved off the cable and is reloading"));
    EXPECT_EQ(failover->url("d1", kCableURL), kLanURL);
    EXPECT_TRUE(watch("d1").displaced);
    EXPECT_EQ(n.watched.front(), "studio.local");
}

TEST_F(Failover, AnUnpluggedCableLeavesAtOnceAndAFailedLeaveCountsAgain)
{
    failover->noteSession(
        legDevice("d1", "room1", "Studio"), LegHome::cable, "studio.local", "bridge0", kCableURL);
    n.interfaces.clear();
    round();
    EXPECT_TRUE(n.logged("viewer: LEG SWITCH leaving cable for Studio: the bridge0 cable was unplugged"));
    EXPECT_TRUE(n.logged(
        "viewer: LEG SWITCH FAILED for Studio: no other leg answered, so the session stays where it is"));
    EXPECT_FALSE(watch("d1").displaced);
    EXPECT_TRUE(failover->switchingRooms->empty());
    round();
    EXPECT_EQ(n.ladderRuns, 2);
}

TEST_F(Failover, ADisplacedCableReturnsAfterTwoWiredRoundsInARow)
{
    failover->noteSession(
        legDevice("d1", "room1", "Studio"), LegHome::cable, "studio.local", "bridge0", kCableURL);
    n.ladderAnswer = kLanURL;
    n.interfaces.clear();
    round(); // unplugged: left, displaced
    ASSERT_TRUE(watch("d1").displaced);
    n.interfaces = { bridge0() };
    n.paths["studio.local"] = kWiredPath;
    n.cableAnswer = kCableURL;
    round();
    EXPECT_EQ(watch("d1").hits, 1);
    n.paths.clear();
    round();
    EXPECT_EQ(watch("d1").hits, 0); // one silent round resets the streak
    n.paths["studio.local"] = kWiredPath;
    round();
    round();
    EXPECT_EQ(n.cableRuns, 1);
    EXPECT_TRUE(n.logged("viewer: LEG SWITCH to cable for Studio: bridge0 is back and answering"));
    EXPECT_TRUE(n.logged(
        "viewer: LEG SWITCH done for Studio: session is on the cable (via bridge0) and is reloading"));
    EXPECT_EQ(failover->lastSwitchNote->at("room1"), "Moved onto the cable.");
    EXPECT_FALSE(watch("d1").displaced);
}

TEST_F(Failover, AnEmptyCableRoomIsQuietedAndItsSessionReturnsOnlyAfterwards)
{
    const ViewerDevice studio = legDevice("d1", "room1", "Studio");
    failover->noteSession(studio, LegHome::cable, "studio.local", "bridge0", kCableURL);
    n.ladderAnswer = kLanURL;
    center.post(kSeatNoPublisher, "Studio", nlohmann::json { { "quiet", 20.7 } });
    test::drainEvents();
    EXPECT_EQ(n.quiets, (std::vector<std::pair<std::string, double>> { { "room1", 20.7 } }));
    EXPECT_TRUE(n.logged(
        "viewer: LEG SWITCH leaving cable for Studio: the cable room has nobody publishing in it (no "
        "screen track); the cable is offered again in 20s"));
    // The ladder settled on the LAN: the session is noted there, and the answering cable waits.
    failover->noteSession(studio, LegHome::lan, "studio.local", "", kLanURL);
    EXPECT_TRUE(n.logged("viewer: LEG HOME LAN for Studio (studio.local); watching for a cable to appear"));
    n.paths["studio.local"] = kWiredPath;
    n.cableAnswer = kCableURL;
    for (int k = 0; k < 3; ++k)
        round();
    EXPECT_EQ(watch("d1").hits, 0);
    EXPECT_EQ(n.cableRuns, 0);
    clock.advance(21);
    round();
    round();
    EXPECT_EQ(n.cableRuns, 1);
    EXPECT_EQ(watch("d1").home, LegHome::cable);
    EXPECT_TRUE(n.logged("a cable to studio.local has answered 2 rounds in a row (about 10 seconds)"));
    // Without "quiet" the cable rests 90 s; a notice for an unwatched id falls back to the name.
    center.post(kSeatNoPublisher, "Studio", nlohmann::json { { "deviceId", "nobody" } });
    test::drainEvents();
    EXPECT_EQ(n.quiets.back(), (std::pair<std::string, double> { "room1", 90 }));
    center.post(kSeatNoPublisher, "Den");
    test::drainEvents();
    EXPECT_TRUE(
        n.logged("viewer: no-publisher report for Den is not a watched cable session; nothing to move"));
    // A LAN session whose host address is not known yet says so, not a bare "(?)".
    failover->noteSession(legDevice("d2", "room2", "Attic"), LegHome::lan, std::nullopt, "", kLanURL);
    EXPECT_TRUE(n.logged("viewer: LEG HOME LAN for Attic (no address known yet); watching for a cable"));
}

TEST_F(Failover, RelaySessionsGoHomeAfterTwoAnswersAndAHeldMoveWaitsTwelveRounds)
{
    n.lanName = "studio.local";
    failover->noteSession(legDevice("d1", "room1", "Studio"), LegHome::relay, std::nullopt, "", kRelayURL);
    EXPECT_TRUE(failover->ticking());
    n.paths["studio.local"] = kWifiPath;
    n.ladderAnswer = kRelayURL; // the ladder picks the relay again: held
    round();
    EXPECT_TRUE(n.logged("viewer: LAN name learned for Studio (studio.local) while it rides the relay"));
    round();
    EXPECT_TRUE(
        n.logged("viewer: LEG SWITCH home held for Studio: the ladder returned relay.example, so the session "
                 "stays on the relay; asking again in about a minute"));
    EXPECT_EQ(watch("d1").lanReturn, (LANReturn::State { 0, 12 }));
    n.ladderAnswer = kLanURL;
    for (int k = 0; k < 12; ++k)
        round();
    EXPECT_EQ(n.ladderRuns, 1);
    round();
    EXPECT_EQ(n.ladderRuns, 1);
    round();
    EXPECT_EQ(n.ladderRuns, 2);
    EXPECT_EQ(watch("d1").home, LegHome::lan);
    EXPECT_EQ(failover->lastSwitchNote->at("room1"), "Moved onto your home network.");
    EXPECT_TRUE(n.logged(
        "viewer: LEG SWITCH done for Studio: off the relay and onto the home network (lan), reloading"));
}

TEST_F(Failover, AClosedWindowAbandonsItsMoveAndTheSeatGetsNewCredentials)
{
    failover->noteSession(
        legDevice("d1", "room1", "Studio"), LegHome::cable, "studio.local", "bridge0", kCableURL);
    n.holdLadder = true;
    n.interfaces.clear();
    round();
    EXPECT_EQ(failover->switchingRooms.get(), std::set<std::string> { "room1" });
    EXPECT_FALSE(failover->canOfferCable("room1"));
    failover->sessionClosed("d1");
    n.heldLadder->resume(std::optional<QUrl>(QUrl(QString::fromStdString(kLanURL))));
    test::drainEvents();
    EXPECT_TRUE(n.logged(
        "viewer: LEG SWITCH abandoned for Studio: that session ended while the leg was being minted"));
    EXPECT_TRUE(failover->switchingRooms->empty());
    EXPECT_EQ(failover->url("d1", kCableURL), kCableURL);

    // A move that completes hands the seat its new credentials.
    n.holdLadder = false;
    n.ladderAnswer = kLanURL;
    n.seats[kLanURL] = NativeSeatCreds { "ws://192.168.1.9:7880", "tok", "LAN" };
    std::vector<viewer::Notification> adopted;
    auto seen = center.observe(
        kSeatAdoptCreds, std::nullopt, [&](const viewer::Notification& note) { adopted.push_back(note); });
    failover->noteSession(
        legDevice("d1", "room1", "Studio"), LegHome::cable, "studio.local", "bridge0", kCableURL);
    round();
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].object, "d1");
    EXPECT_EQ(adopted[0].userInfo["token"], "tok");
    EXPECT_EQ(adopted[0].userInfo["leg"], "LAN");
    EXPECT_EQ(adopted[0].userInfo["legSwitch"], true);
}

TEST_F(Failover, NeverConnectedNoticesDeclineOncePerConnectAndPreferTheDeviceId)
{
    n.ladderAnswer = kLanURL;
    // Two machines with one label: the notice's device id picks the right one.
    failover->noteSession(legDevice("a1", "roomA", "Mini", "Office"), LegHome::lan, "a.local", "", kLanURL);
    failover->noteSession(
        legDevice("b1", "roomB", "Book", "Office"), LegHome::cable, "b.local", "bridge0", kCableURL);
    center.post(kSeatNeverConnected, "Office", nlohmann::json { { "deviceId", "b1" } });
    test::drainEvents();
    EXPECT_EQ(n.cableNotes, std::vector<std::string> { "roomB" });
    EXPECT_TRUE(n.logged("viewer: cable never connected for Office; declining the cable for 30 minutes"));
    EXPECT_EQ(failover->declinedLegs("roomB"), std::set<LegDecline::Leg> { LegDecline::Leg::cable });
    center.post(kSeatNeverConnected, "Office", nlohmann::json { { "deviceId", "b1" } });
    test::drainEvents();
    EXPECT_EQ(n.cableNotes.size(), 2u);
    EXPECT_TRUE(n.logged("and has already been declined this connect; leaving the session where it is"));
    EXPECT_EQ(n.ladderRuns, 1);
    // Without an id the display name is matched exactly: a blank label falls back to the name.
    failover->noteSession(
        legDevice("c1", "roomC", "Garage", "  "), LegHome::anywhere, std::nullopt, "", kRelayURL);
    center.post(kSeatNeverConnected, "Garage");
    test::drainEvents();
    EXPECT_EQ(n.railNotes, std::vector<std::string> { "roomC" });
    center.post(kSeatNeverConnected, "Mini");
    test::drainEvents();
    EXPECT_TRUE(
        n.logged("viewer: never-connected report for Mini matches no watched session; nothing to move"));
}

TEST_F(Failover, ManualSwitchAndTheSessionBarsQuestions)
{
    EXPECT_FALSE(failover->canOfferCable("room1"));
    failover->noteSession(legDevice("d1", "room1", "Studio"), LegHome::lan, "studio.local", "", kLanURL);
    EXPECT_TRUE(failover->canOfferCable("room1"));
    EXPECT_FALSE(failover->wiredAnswering("room1"));
    n.paths["studio.local"] = kWiredPath;
    EXPECT_TRUE(failover->wiredAnswering("room1"));
    failover->switchToCableNow("room1");
    test::drainEvents();
    EXPECT_TRUE(
        n.logged("viewer: LEG SWITCH held for Studio: the ladder did not return a cable leg (no answer); "
                 "asked from the session bar"));
    EXPECT_EQ(failover->lastSwitchNote->at("room1"),
        "No cable path answered just now (the ladder returned no answer).");
    EXPECT_FALSE(watch("d1").displaced);
    EXPECT_EQ(LegFailover::legWord(QUrl("https://relay.example/x")), "relay.example");
    EXPECT_EQ(LegFailover::legWord(QUrl("/x")), "unknown");
    EXPECT_TRUE(LegFailover::isCableURL(QUrl(QString::fromStdString(kCableURL))));
    EXPECT_FALSE(LegFailover::isCableURL(QUrl("http://h/viewer.html?cable=r")));
}

} // namespace
} // namespace kovra
