// Who counts as a viewer, the per-leg counts across legs, the departing marks' lifetime, the
// distinct viewing devices that stay, and the hidden-picture set.
#include "engine/admission/host_lease.h"
#include "engine/admission/leg_roster.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/occupants.h"
#include "engine/admission/session_admission.h"
#include "engine/publisher/viewer_tracker.h"
#include "publisher_test_support.h"
#include "support/temp_home.h"

namespace kovra {
namespace {

TEST(ViewerTrackerFilter, HostLegsAreNeverViewers)
{
    const std::vector<std::string> ids { "mac-host-lan", "win-host-relay", "mac-hostile", "mac-host", "",
        "web-viewer" };
    EXPECT_EQ(ViewerTracker::viewersOnly(ids),
        (std::vector<std::string> { "mac-hostile", "mac-host", "web-viewer" }));
}

TEST(ViewerTrackerShared, DepartingMarkLivesFifteenSeconds)
{
    DepartingMarks marks;
    marks.mark("a", 100.0);
    EXPECT_TRUE(marks.snapshot(114.9).contains("a"));
    EXPECT_FALSE(marks.snapshot(115.0).contains("a"));
    marks.mark("b", 200.0);
    marks.mark("b", 210.0); // a second mark moves the time forward
    EXPECT_EQ(marks.snapshot(224.0).at("b"), 210.0);
    marks.unmark("b");
    EXPECT_TRUE(marks.snapshot(224.0).empty());
}

TEST(ViewerTrackerShared, CountsAcrossLegsNeverBelowTheLiveCount)
{
    LegViewerCounts counts;
    int legA = 0;
    int legB = 0;
    counts.record(&legA, 0);
    counts.record(&legB, 3);
    EXPECT_EQ(counts.sum(), 3);
    EXPECT_EQ(counts.atLeast(5), 5);
    counts.forget(&legB);
    EXPECT_EQ(counts.atLeast(2), 2);
    EXPECT_EQ(counts.sum(), 0);
}

// For a fit, a seat counts unless its person has been away 300 s or is more than 5 s idler than
// the asker; the asker's own device always counts, and a device that never reported counts too.
TEST(ViewerTrackerDevices, OnlySeatsStillWatchingCountForAFit)
{
    auto keyOf = [](const std::string& id) { return id.substr(0, id.find('#')); };
    struct Case {
        const char* name;
        std::optional<double> askerIdle;
        std::optional<double> otherIdle;
        bool otherCounts;
    };
    const Case cases[] = {
        { "no report", std::nullopt, std::nullopt, true },
        { "away 300 s", std::nullopt, 300, false },
        { "idle 299 s, the asker never reported", std::nullopt, 299, true },
        { "idle 299 s, the asker 294 s", 294, 299, true },
        { "idle 299 s, the asker 293 s", 293, 299, false },
        { "busy", 10, 0, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto idleOf = [&](const std::string& device) -> std::optional<double> {
            if (device == "mac")
                return c.askerIdle;
            return device == "ipad" ? c.otherIdle : std::optional<double>(1000);
        };
        const auto kept
            = ViewerTracker::fitWatchers({ "mac#lan", "mac#relay", "ipad#lan" }, "mac#lan", keyOf, idleOf);
        const std::vector<std::string> expected = c.otherCounts
            ? std::vector<std::string> { "mac#lan", "mac#relay", "ipad#lan" }
            : std::vector<std::string> { "mac#lan", "mac#relay" };
        EXPECT_EQ(kept, expected);
    }
}

TEST(ViewerTrackerDevices, SeatsOfOneDeviceCountOnce)
{
    auto keyOf = [](const std::string& id) { return id.substr(0, id.find('#')); };
    auto lease = [](const std::vector<std::string>& ids) {
        std::vector<std::string> kept;
        for (const auto& id : ids) {
            if (id.find("aware") == std::string::npos)
                kept.push_back(id);
        }
        return kept;
    };
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::set<std::string> departing;
        bool leaseOn;
        int devices;
    };
    const Case cases[] = {
        { "two seats of one Mac on two legs", { "mac#cable", "mac#relay", "mac#cable" }, {}, false, 1 },
        { "two devices", { "mac#lan", "ipad#lan" }, {}, false, 2 },
        { "departing left out", { "mac#lan", "ipad#lan" }, { "ipad#lan" }, false, 1 },
        { "lease folds aware seats", { "mac#lan", "ipad#aware" }, {}, true, 1 },
        { "lease off keeps them", { "mac#lan", "ipad#aware" }, {}, false, 2 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ViewerTracker::distinctDevices(c.ids, c.departing, c.leaseOn, lease, keyOf), c.devices)
            << c.name;
}

class ViewerTrackerLegTest : public ::testing::Test {
protected:
    ViewerTracker::Options options(bool leaseOn)
    {
        ViewerTracker::Options o;
        o.counts = &counts;
        o.departing = &marks;
        o.roster = &roster;
        o.seats = &seats;
        o.lease = &lease;
        o.leaseEnabled = [leaseOn] { return leaseOn; };
        o.clock = [this] { return now; };
        return o;
    }
    test::TempHome home;
    LegViewerCounts counts;
    DepartingMarks marks;
    LegRoster roster;
    MacSeatRegistry seats;
    HostLease lease;
    double now = 1000;
    std::shared_ptr<test::RecordingLeg> leg = std::make_shared<test::RecordingLeg>();
};

TEST_F(ViewerTrackerLegTest, EveryoneDepartingStillCountsOneDeviceUnderTheLease)
{
    int otherLeg = 0;
    roster.update(
        &otherLeg, { { "mac-viewer-AAAA0001-00000001", "", "relay" }, { "web-viewer", "", "relay" } }, [] {},
        [](const QByteArray&) {});
    ViewerTracker withLease(leg, options(true));
    EXPECT_EQ(withLease.viewingDevicesStaying(), 2);
    withLease.markDeparting("mac-viewer-AAAA0001-00000001");
    withLease.markDeparting("web-viewer");
    EXPECT_EQ(withLease.viewingDevicesStaying(), 1);

    ViewerTracker withoutLease(leg, options(false));
    // Without the lease the departing filter leaves none, so the unfiltered devices count.
    EXPECT_EQ(withoutLease.viewingDevicesStaying(), 2);
    now += 15;
    EXPECT_EQ(withoutLease.departingSnapshot().size(), 0u);
    roster.remove(&otherLeg);
}

// A departure whose device is still here under another seat moves the screen to that seat: the
// first in name order whatever order the legs list them in, and never for an identity that names
// no device of its own.
TEST_F(ViewerTrackerLegTest, ALeaversDeviceStaysUnderItsFirstSeatByName)
{
    int otherLeg = 0;
    roster.update(&otherLeg,
        { { "mac-viewer-AAAA0001-00000003", "", "relay" }, { "mac-viewer-AAAA0001-00000002", "", "relay" },
            { "web-viewer", "", "relay" } },
        [] {}, [](const QByteArray&) {});
    ViewerTracker tracker(leg, options(false));
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        { "mac-viewer-AAAA0001-00000001", "mac-viewer-AAAA0001-00000002" },
        { "mac-viewer-AAAA0001-00000003", "mac-viewer-AAAA0001-00000002" },
        { "mac-viewer-BBBB0002-00000001", std::nullopt },
        { "mac-viewer-AAAA0001", std::nullopt }, // its device key is the identity itself
        { "web-viewer", std::nullopt },
    };
    for (const auto& [leaver, seat] : cases)
        EXPECT_EQ(tracker.sameDeviceSeat(leaver), seat) << leaver;
    roster.remove(&otherLeg);
}

// A queued fit build is judged over the viewers of every leg, not only the leg the ask came in
// on: the asker may sit on another leg, and another Mac there keeps the host's own shape unless
// its person has been away.
TEST_F(ViewerTrackerLegTest, AQueuedFitIsJudgedOverEveryLeg)
{
    const std::string asker = "mac-viewer-AAAA0001-00000001";
    const std::string otherMac = "mac-viewer-BBBB0002-00000001";
    struct Case {
        const char* name;
        std::vector<std::string> others; // on another leg, beside the asker unless said
        bool askerHere;
        std::optional<double> otherMacIdle;
        bool otherMacAwareUnderLease; // the lease on, the other Mac aware of it and not holding it
        int64_t askSeq;
        std::optional<std::string> skip;
    };
    const Case cases[] = {
        { "the asker alone", {}, true, std::nullopt, false, 7, std::nullopt },
        { "another Mac watching", { otherMac }, true, std::nullopt, false, 7,
            "another computer is viewing this one, which keeps its own screen" },
        { "another Mac whose person is away", { otherMac }, true, 300, false, 7, std::nullopt },
        { "another Mac the lease does not count", { otherMac }, true, std::nullopt, true, 7, std::nullopt },
        { "a second device that is no Mac", { "web-viewer" }, true, std::nullopt, false, 7,
            "2 devices are watching and one display has one size" },
        { "the asker left", { "web-viewer" }, false, std::nullopt, false, 7,
            "the device that asked has left" },
        { "a newer ask", {}, true, std::nullopt, false, 6, "a newer More Space ask replaced it" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeatPresence::resetForTesting();
        if (c.otherMacIdle)
            SeatPresence::note(SessionAdmission::viewingDeviceKey(otherMac, seats), *c.otherMacIdle, now);
        std::vector<LegViewer> viewers;
        if (c.askerHere)
            viewers.push_back({ asker, "", "relay" });
        for (const auto& id : c.others)
            viewers.push_back({ id, "", "relay" });
        int otherLeg = 0;
        roster.update(&otherLeg, viewers, [] {}, [](const QByteArray&) {});
        if (c.otherMacAwareUnderLease)
            lease.noteAware(otherMac);
        ViewerTracker tracker(leg, options(c.otherMacAwareUnderLease));
        EXPECT_EQ(tracker.queuedFitSkip(c.askSeq, 7, asker), c.skip);
        lease.forget(otherMac);
        roster.remove(&otherLeg);
    }
    SeatPresence::resetForTesting();
}

TEST_F(ViewerTrackerLegTest, RecordedCountReachesTheTableAndLeavesWithTheTracker)
{
    {
        ViewerTracker tracker(leg, options(false));
        tracker.recordLegViewers(2);
        EXPECT_EQ(counts.sum(), 2);
        // No room: no live viewers, the recorded sum still counts.
        EXPECT_FALSE(tracker.hasViewers());
        EXPECT_EQ(tracker.viewersAcrossLegs(), 2);
    }
    EXPECT_EQ(counts.sum(), 0);
}

TEST_F(ViewerTrackerLegTest, HiddenSetReportsEveryChange)
{
    ViewerTracker tracker(leg, options(false));
    std::vector<std::pair<std::set<std::string>, std::set<std::string>>> changes;
    tracker.onHiddenChange
        = [&](const auto& before, const auto& after) { changes.emplace_back(before, after); };
    tracker.setNotWatching("a", true);
    tracker.setNotWatching("a", true); // no change, no report
    EXPECT_FALSE(tracker.forgetNotWatching("b"));
    EXPECT_TRUE(tracker.forgetNotWatching("a"));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].second, std::set<std::string> { "a" });
    EXPECT_TRUE(changes[1].second.empty());
}

} // namespace
} // namespace kovra
