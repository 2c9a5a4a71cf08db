// The occupants message, drop refusals, seat idle reports, rejoin pacing and the announce mark.
#include "engine/admission/occupants.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(Occupants, StateJsonListsViewersSortedAndOthersInOrder)
{
    EXPECT_EQ(Occupants::stateJSON({ "b", "a" }, "h264", { "a" }, {}),
        R"({"t":"occupants","codec":"h264","list":[{"id":"a","h265":true,"pins":false},{"id":"b","h265":false,"pins":false}]})");
    EXPECT_EQ(Occupants::stateJSON({}, "h265", {}, { { "z", "Zed", "relay" }, { "y", "", "cable" } }),
        R"({"t":"occupants","codec":"h265","list":[],"elsewhere":[{"id":"z","name":"Zed","leg":"relay"},{"id":"y","name":"","leg":"cable"}]})");
    EXPECT_NE(
        Occupants::stateJSON({ "IOS-Viewer-x" }, "h264", {}, {}).find("\"pins\":true"), std::string::npos);
}

TEST(ParticipantRemoval, DeclinesInOrder)
{
    using D = ParticipantRemoval::Decline;
    auto& slot = ParticipantRemoval::remover();
    const auto saved = slot;
    slot.reset();
    const std::set<std::string> present { "web-viewer", "mac-host-1" };
    EXPECT_EQ(ParticipantRemoval::decline(std::nullopt, "a", present), D::noTarget);
    EXPECT_EQ(ParticipantRemoval::decline(std::string(), "a", present), D::noTarget);
    EXPECT_EQ(ParticipantRemoval::decline("mac-host-1", "mac-host-1", present), D::selfTarget);
    EXPECT_EQ(ParticipantRemoval::decline("mac-host-1", "a", present), D::hostTarget);
    EXPECT_EQ(ParticipantRemoval::decline("gone", "a", present), D::notPresent);
    EXPECT_EQ(ParticipantRemoval::decline("web-viewer", "a", present), D::unsupported);
    slot = ParticipantRemoval::Remover { [](std::string, std::string,
                                             std::string) -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    } };
    EXPECT_EQ(ParticipantRemoval::decline("web-viewer", "a", present), std::nullopt);
    slot = saved;
    EXPECT_EQ(
        ParticipantRemoval::message(D::selfTarget), "That is this device. Disconnect from here instead.");
    EXPECT_EQ(ParticipantRemoval::declineFrom("hostTarget"), D::hostTarget);
}

TEST(SeatPresence, IdleAwayAndStandingAside)
{
    SeatPresence::resetForTesting();
    EXPECT_FALSE(SeatPresence::idle("dev", 0));
    SeatPresence::note("dev", -3, 100);
    EXPECT_EQ(SeatPresence::idle("dev", 110), 10);
    EXPECT_EQ(SeatPresence::idle("dev", 90), 0);

    EXPECT_EQ(SeatPresence::reportedAwayChange("k", 10), std::nullopt);
    EXPECT_EQ(SeatPresence::reportedAwayChange("k", 300), true);
    EXPECT_EQ(SeatPresence::reportedAwayChange("k", 300), std::nullopt);
    EXPECT_EQ(SeatPresence::reportedAwayChange("k", 299), false);

    EXPECT_TRUE(SeatPresence::standsAside(300, std::nullopt));
    EXPECT_FALSE(SeatPresence::standsAside(20, 15));
    EXPECT_TRUE(SeatPresence::standsAside(20.5, 15));
    EXPECT_FALSE(SeatPresence::standsAside(std::nullopt, 0));
}

TEST(SeatPresence, ViewerReportPacing)
{
    using R = SeatPresence::Report;
    SeatPresence::ReportState state;
    EXPECT_EQ(SeatPresence::report(state, { 1, 1, 1, 1 }, 0), R {});
    EXPECT_FALSE(state.measured);
    EXPECT_EQ(SeatPresence::report(state, { 0, 61, 70, 80, 0 }, 0), (R { true, false }));
    EXPECT_TRUE(state.wasIdle);
    EXPECT_EQ(SeatPresence::report(state, { 0, 0.5, 70, 80, 0 }, 1), (R { true, true }));
    EXPECT_EQ(SeatPresence::report(state, { 0, 2, 70, 80, 0 }, 5), R {});
    EXPECT_EQ(SeatPresence::report(state, { 0, 2, 70, 80, 0 }, 11), (R { true, false }));
}

TEST(ReconnectPolicy, DelaysAndTerminalCodes)
{
    const std::vector<std::pair<int, double>> delays { { 0, 0 }, { 1, 1 }, { 5, 16 }, { 6, 30 }, { 40, 30 } };
    for (const auto& [n, d] : delays)
        EXPECT_EQ(ReconnectPolicy::delay(n), d) << n;
    EXPECT_EQ(ReconnectPolicy::terminal(500), ReconnectPolicy::Terminal::duplicate);
    EXPECT_EQ(ReconnectPolicy::terminal(502), ReconnectPolicy::Terminal::removed);
    EXPECT_EQ(ReconnectPolicy::terminal(503), ReconnectPolicy::Terminal::roomGone);
    EXPECT_EQ(ReconnectPolicy::terminal(501), std::nullopt);
    EXPECT_EQ(ReconnectPolicy::terminal(std::nullopt), std::nullopt);
}

TEST(RejoinAnnounce, AChangedMarkOfAGreetedViewerIsARejoin)
{
    RejoinAnnounce rejoin;
    EXPECT_FALSE(rejoin.isRejoin("a", { { "kovra.announce", "1" } })); // arms only
    EXPECT_FALSE(rejoin.isRejoin("a", { { "kovra.announce", "2" } })); // not greeted
    rejoin.greeted.insert("a");
    EXPECT_FALSE(rejoin.isRejoin("a", { { "kovra.announce", "2" } }));
    EXPECT_FALSE(rejoin.isRejoin("a", { { "kovra.announce", "" } }));
    EXPECT_FALSE(rejoin.isRejoin("a", { { "other", "3" } }));
    EXPECT_TRUE(rejoin.isRejoin("a", { { "kovra.announce", "3" } }));
}

} // namespace
} // namespace kovra
