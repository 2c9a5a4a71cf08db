// The front session's record: the stats texts (whole samples or nothing), their two wordings, the
// host's control messages (a table of verbs with their malformed forms), the caps on what a host
// may send, and the picture clock on a manual clock.
#include "app/journal/usage_store.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/viewer/connect/session_stats.h"
#include "app/viewer/picture/link_stat.h"
#include "app/viewer/seams/picture_gap_rules.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/support/viewer_clock.h"
#include "support/journal_lines.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

using namespace kovra;
using namespace kovra::viewer;

// The process's usage journal is made before the first test of this program, under the process's
// temporary home, so no test's own temporary home (removed after the test) holds it.
class ProcessJournal : public ::testing::Environment {
    void SetUp() override { UsageStore::shared(); }
};
[[maybe_unused]] const auto* processJournal = ::testing::AddGlobalTestEnvironment(new ProcessJournal);

const std::string dash = SessionStats::kDash;

bool logged(const std::string& piece)
{
    for (const auto& line : DiagLog::shared().lines())
        if (line.find(piece) != std::string::npos)
            return true;
    return false;
}

std::string pngBase64(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toBase64().toStdString();
}

TEST(SessionStatsTest, SamplesAreTakenWholeOrNotAtAll)
{
    auto& stats = SessionStats::shared();
    stats.reset("native \u00b7 connected");
    struct Case {
        std::string sample;
        std::string fps, rtt;
    };
    const std::vector<Case> cases {
        { R"({"fps":"30"})", "30", dash }, // only the keys it holds
        { R"({"fps":"60","rtt":"24 ms","other":"x"})", "60", "24 ms" },
        { R"({"fps":30,"rtt":"9 ms"})", "60", "24 ms" }, // one number voids the sample
        { R"({})", "60", "24 ms" },
        { R"(["fps"])", "60", "24 ms" },
        { "not json", "60", "24 ms" },
    };
    for (const Case& c : cases) {
        stats.update(c.sample);
        EXPECT_EQ(stats.figures->fps, c.fps) << c.sample;
        EXPECT_EQ(stats.figures->rtt, c.rtt) << c.sample;
    }
    stats.reset("Connecting to Alpha\u2026");
    EXPECT_EQ(stats.figures.get(), SessionStats::Figures { "Connecting to Alpha\u2026" });
    EXPECT_EQ(stats.figures->rec, "0");
}

TEST(SessionStatsTest, TheChipWordings)
{
    SessionStats::Figures f { "Alpha" };
    EXPECT_EQ(SessionStatsText::full(f), "Alpha");
    EXPECT_EQ(SessionStatsText::glance(f), std::nullopt);
    f.rtt = "24 ms";
    f.fps = "60";
    f.kbps = "8400";
    f.res = "2560\u00d71440";
    f.rec = "2";
    f.cal = "ok";
    EXPECT_EQ(SessionStatsText::full(f),
        "Alpha\nLatency 24 ms \u00b7 60 fps \u00b7 8400 kbps\nResolution 2560\u00d71440 \u00b7 reconnects "
        "2\nPointer "
        "check ok");
    EXPECT_EQ(SessionStatsText::glance(f), std::optional<std::string>("24 ms \u00b7 60 fps"));
    f = SessionStats::Figures { "Alpha" };
    f.rec = dash; // only "0" hides the reconnects
    f.kbps = "12";
    EXPECT_EQ(SessionStatsText::full(f), "Alpha\n12 kbps\nreconnects " + dash);
}

class SessionTelemetryTest : public ::testing::Test {
protected:
    ManualClock clock;
    SessionTelemetry t { &clock };
};

TEST_F(SessionTelemetryTest, HostMessagesAndTheirMalformedForms)
{
    struct Case {
        std::string message;
        std::function<bool(const SessionTelemetry&)> holds;
        const char* what;
    };
    const std::vector<Case> cases {
        { R"({"t":"displays","current":2,"list":[{"id":1,"w":1920,"h":1080,"main":true},{"w":5},{"id":2}]})",
            [](const auto& s) {
                return s.currentDisplay == 2
                    && s.displays == std::vector<HostDisplay> { { 1, 1920, 1080, true }, { 2, 0, 0, false } };
            },
            "entries without an id are skipped" },
        { R"({"t":"displays","current":"3","list":"x"})",
            [](const auto& s) { return s.currentDisplay == 2 && s.displays.size() == 2; },
            "wrong types change nothing" },
        { R"({"t":"hoststate","secureInput":true})",
            [](const auto& s) { return !s.hostKovraLocked && s.hostSecureInput == true; },
            "missing lock is none, not false" },
        { R"({"t":"floor","mine":false,"holder":"v1","name":""})",
            [](const auto& s) {
                return s.floorKnown && !s.holdsFloor && s.floorHolderLabel() == "Someone else";
            },
            "holder without a name" },
        { R"({"t":"budget","applied":12.9})", [](const auto& s) { return s.budgetMbps == 12; }, "truncated" },
        { R"({"t":"budget","applied":1e300})", [](const auto& s) { return s.budgetMbps == 12; },
            "out of range" },
        { R"({"t":"constantFps","on":1})", [](const auto& s) { return !s.constantFPS; }, "not a Bool" },
        { R"({"t":"occupants","list":[{"id":"ios-viewer-1"},{"id":"ios-viewer-2","pins":false},{"id":""}],)"
          R"("elsewhere":[{"id":"ios-viewer-3","pins":true}],"codec":""})",
            [](const auto& s) {
                return s.occupantsKnown && s.occupants.size() == 3 && s.occupants[0].forcesH264
                    && !s.occupants[1].forcesH264 && !s.occupants[2].forcesH264 && !s.negotiatedCodec
                    && s.otherViewerCount() == 3;
            },
            "elsewhere never pins; empty codec is none" },
        { R"({"t":"installed","list":["Mail","","Notes"]})",
            [](const auto& s) {
                return s.installedNames == std::vector<std::string> { "Mail", "Notes" };
            },
            "non-empty names" },
        { R"({"t":"installed","list":["Mail",3]})",
            [](const auto& s) { return s.installedNames.size() == 2; }, "malformed list" },
        { R"({"t":"health","ok":true})", [](const auto& s) { return s.health["t"] == "health"; },
            "whole message" },
        { R"({"t":"unknownVerb"})", [](const auto& s) { return s.installedNames.size() == 2; }, "ignored" },
        { R"([1,2])", [](const auto& s) { return s.installedNames.size() == 2; }, "not an object" },
    };
    for (const Case& c : cases) {
        t.hostData(c.message);
        EXPECT_TRUE(c.holds(t)) << c.what << ": " << c.message;
    }
}

TEST_F(SessionTelemetryTest, AppsIconsAndCaps)
{
    const std::string icon = pngBase64(4, 4);
    for (int n = 0; n < 61; ++n)
        t.hostData(nlohmann::json { { "t", "app" }, { "name", "App" + std::to_string(n) },
            { "bundle", "b" + std::to_string(n) }, { "icon", icon } }
                       .dump());
    EXPECT_EQ(t.apps.size(), 60u);
    EXPECT_FALSE(t.icon("app60")); // the 61st is dropped with its icon
    EXPECT_TRUE(t.icon("APP0")); // any letter case finds it
    t.hostData(nlohmann::json { { "t", "app" }, { "name", "Renamed" }, { "bundle", "b0" } }.dump());
    EXPECT_EQ(t.apps[0].name, "App0");
    t.hostData(R"({"t":"appsClear"})");
    t.hostData(nlohmann::json { { "t", "app" }, { "name", "Late" }, { "bundle", "late" }, { "icon", "%%%" } }
                   .dump());
    EXPECT_EQ(t.apps.size(), 1u);
    EXPECT_FALSE(t.icon("late")); // not Base64: the app stays, without icon

    // Ranked apps replace in place; an oversized or huge-picture icon is refused.
    t.hostData(R"({"t":"installedApp","name":"Late","freq":3})");
    t.hostData(R"({"t":"installedApp","name":"Mail","bundle":"m"})");
    t.hostData(nlohmann::json { { "t", "installedApp" }, { "name", "Late" }, { "freq", 9 }, { "icon", icon } }
                   .dump());
    ASSERT_EQ(t.installedRanked.size(), 2u);
    EXPECT_EQ(t.installedRanked[0].freq, 9);
    EXPECT_TRUE(t.installedRanked[0].running);
    EXPECT_TRUE(t.icon("late"));
    t.hostData(
        nlohmann::json { { "t", "installedApp" }, { "name", "Huge" }, { "icon", pngBase64(2048, 1024) } }
            .dump());
    EXPECT_FALSE(t.icon("Huge"));
    t.hostData(nlohmann::json { { "t", "installedApp" }, { "name", "Big" },
        { "icon", std::string(SessionTelemetry::kMaxIconBytes * 2, 'A') } }
                   .dump());
    EXPECT_FALSE(t.icon("Big"));
    nlohmann::json many { { "t", "installed" }, { "list", nlohmann::json::array() } };
    for (int n = 0; n < 2500; ++n)
        many["list"].push_back("n" + std::to_string(n));
    t.hostData(many.dump());
    EXPECT_EQ(t.installedNames.size(), SessionTelemetry::kMaxListed);

    t.hostData(R"({"t":"installedClear"})"); // drops the running apps' icons too
    EXPECT_TRUE(t.appIcons.empty());
    EXPECT_EQ(t.apps.size(), 1u);
}

TEST_F(SessionTelemetryTest, FloorNoticesAndRelease)
{
    int gained = 0;
    std::vector<std::string> injected;
    auto a = NotificationCenter::shared().observe(
        "kovraFloorGained", std::nullopt, [&](const auto&) { ++gained; });
    auto b = NotificationCenter::shared().observe("kovraMenuInject", std::nullopt,
        [&](const Notification& n) { injected.push_back(n.object.value_or("")); });
    t.releaseFloor();
    t.hostData(R"({"t":"floor","mine":true})");
    t.hostData(R"({"t":"floor","mine":true})");
    EXPECT_EQ(gained, 2);
    t.releaseFloor();
    EXPECT_EQ(injected, (std::vector<std::string> { R"({"t":"floor","a":"release"})" }));
}

// A host sends no frame while its screen does not change: a long wait for one is a lost picture
// only when the host went silent too, or said it was sending frames that never came.
TEST(PictureGapRulesTest, AStillScreenIsNoLostPicture)
{
    struct Case {
        const char* name;
        double now;
        std::optional<double> lastFrameAt, lastHeardAt, sendingSaidAt;
        bool missing;
    };
    const std::vector<Case> cases {
        { "a still screen while pings are answered", 247, 0, 245, std::nullopt, false },
        { "a still screen the host reports as sending nothing", 60, 0, 59.5, 0.5, false },
        { "a clock redrawn once a second", 300, 299, 299.5, 299.5, false },
        { "an outage: nothing heard of the host", 25, 0, 0.5, 0.5, true },
        { "frames lost while pings are answered", 25, 0, 24, 24, true },
        { "no picture yet", 100, std::nullopt, std::nullopt, std::nullopt, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            PictureGapRules::pictureMissing(c.now, c.lastFrameAt, c.lastHeardAt, c.sendingSaidAt), c.missing);
    }
}

// A still screen of 247 s whose host answers pings is neither "(no frames received)" nor a
// picture back; frames the host sends that never arrive are both.
TEST_F(SessionTelemetryTest, AStillScreenIsNoGap)
{
    t.sessionOpened("Stillhost", std::nullopt, std::string("dev-s"));
    t.update(R"({"fps":"30"})");
    for (int second = 1; second <= 247; ++second) {
        clock.advance(1);
        if (second % 3 == 0)
            t.hostHeard(false);
        t.update(R"({"fps":"0"})");
        ASSERT_FALSE(t.linkLooksDead()) << "at " << second << " s";
    }
    t.update(R"({"fps":"6"})");
    EXPECT_FALSE(logged("gap with no Reconnect pressed (self-healed) for Stillhost"));

    for (int second = 1; second <= 25; ++second) {
        clock.advance(1);
        t.hostData(R"({"t":"linkstat","v":1,"leg":"lan","encFps":30})");
        t.update(R"({"fps":"0"})");
    }
    EXPECT_TRUE(t.linkLooksDead());
    t.update(R"({"fps":"30"})");
    clock.advance(1); // the picture that came back held
    t.update(R"({"fps":"30"})");
    EXPECT_TRUE(
        logged("viewer: PICTURE BACK after a 25s gap with no Reconnect pressed (self-healed) for Stillhost"));
}

// The record's picture gap closes as the seat's own does: on a frame of the host's screen track
// still subscribed that held, not on the first frames of a track the host swaps out right after
// (back on h264, then publishing h265) while the window shows black.
TEST_F(SessionTelemetryTest, APictureGapClosesOnAPictureThatStays)
{
    using Sample = SessionTelemetry::PictureSample;
    struct Step {
        const char* fps;
        Sample picture; ///< track subscribed, its age, the last frame's age
    };
    struct Case {
        const char* name;
        std::vector<Step> steps; ///< one a second after the 25 s gap
        std::optional<std::string> back; ///< the gap the picture-back line says, or none
    };
    const std::vector<Case> cases = {
        { "GapHolds", { { "30", { true, 0.5, 0.1 } }, { "0", { true, 1.5, 1.1 } } }, "after a 26s gap" },
        { "GapTrackSwappedOut",
            { { "30", { true, 0.5, 0.1 } }, { "30", { false, std::nullopt, 1.1 } },
                { "0", { false, std::nullopt, 2.1 } } },
            std::nullopt },
        { "GapTrackReplacedBetweenSamples",
            { { "30", { true, 0.5, 0.1 } }, { "30", { true, 0.3, 0.9 } }, { "0", { true, 1.3, 1.9 } } },
            std::nullopt },
        { "GapCountedFromTheNextTrack",
            { { "30", { true, 0.5, 0.1 } }, { "30", { false, std::nullopt, 1.1 } },
                { "30", { true, 0.4, 0.2 } }, { "30", { true, 1.4, 0.1 } } },
            "after a 28s gap" },
        { "GapSeatSaysNothingOfItsTrack", { { "30", {} }, { "30", {} } }, "after a 26s gap" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.sessionOpened(c.name, std::nullopt, std::string("dev-gap"));
        t.update(R"({"fps":"30"})");
        for (int second = 1; second <= 25; ++second) {
            clock.advance(1);
            t.update(R"({"fps":"0"})");
        }
        ASSERT_TRUE(t.linkLooksDead());
        for (const auto& step : c.steps) {
            clock.advance(1);
            t.update(std::string(R"({"fps":")") + step.fps + "\"}", step.picture);
        }
        std::optional<std::string> back;
        for (const auto& line : DiagLog::shared().lines())
            if (line.find("PICTURE BACK after a") != std::string::npos && line.size() > std::strlen(c.name)
                && line.ends_with(std::string(" for ") + c.name))
                back = line;
        if (c.back) {
            ASSERT_TRUE(back);
            EXPECT_NE(back->find(*c.back), std::string::npos) << *back;
        } else {
            EXPECT_FALSE(back) << back.value_or("");
        }
        t.sessionClosed();
    }
}

// After a press the record's picture is back when the seat's is: on a frame since the press, of
// the host's screen track still subscribed, once it held. Not on a frame from before the press,
// nor on the first frame of a track the host swaps out right after (back on h264, then
// publishing h265), which leaves a black window.
TEST_F(SessionTelemetryTest, APictureBackAfterAPressIsThePictureThatStays)
{
    using Sample = SessionTelemetry::PictureSample;
    struct Step {
        double at; ///< seconds after the press
        const char* fps;
        Sample picture;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::string> back; ///< what the line says after "PICTURE BACK ", or none
    };
    const std::vector<Case> cases = {
        { "PressTrackSwappedOut",
            { { 0.23, "1", { true, 0.1, 0.05 } }, { 1.23, "0", { false, std::nullopt, 1.05 } },
                { 2.23, "30", { true, 0.5, 0.3 } }, { 3.23, "30", { true, 1.5, 0.02 } } },
            "1.93s after Reconnect on the session's card for PressTrackSwappedOut" },
        { "PressFramesFromBefore", { { 0.2, "30", { true, 40.0, 0.5 } }, { 1.2, "0", { true, 41.0, 1.5 } } },
            std::nullopt },
        { "PressSeatSaysNothingOfItsTrack", { { 0.25, "30", {} }, { 0.75, "30", {} } },
            "0.25s after Reconnect on the session's card (upper bound, quantised to the stats tick) for "
            "PressSeatSaysNothingOfItsTrack" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.sessionOpened(c.name, std::nullopt, std::string("dev-press"));
        t.update(R"({"fps":"30"})");
        clock.advance(5);
        t.reconnectRequested("Reconnect on the session's card");
        double at = 0;
        for (const auto& step : c.steps) {
            clock.advance(step.at - at);
            at = step.at;
            t.update(std::string(R"({"fps":")") + step.fps + "\"}", step.picture);
        }
        std::optional<std::string> back;
        static const std::string head = "viewer: PICTURE BACK ";
        for (const auto& line : DiagLog::shared().lines())
            if (const auto at = line.find(head);
                at != std::string::npos && line.ends_with(std::string(" for ") + c.name))
                back = line.substr(at + head.size());
        EXPECT_EQ(back, c.back);
        t.sessionClosed();
    }
}

TEST_F(SessionTelemetryTest, ThePictureClock)
{
    auto& stats = SessionStats::shared();
    EXPECT_FALSE(t.linkLooksDead());
    t.sessionOpened("Alpha", std::nullopt, std::string("dev-a"));
    EXPECT_EQ(stats.figures->label, "Connecting to Alpha\u2026");
    t.pictureCarriedByCable(std::nullopt); // never starts the clock
    EXPECT_FALSE(t.lastFrameAt);

    // The process's journal files the picture under the session's device.
    auto& journal = UsageStore::shared();
    journal.sessionBegan("dev-a");
    clock.advance(1.5);
    for (const char* sample : { R"({"fps":"0"})", R"({"fps":"–"})" })
        t.update(sample);
    EXPECT_FALSE(t.lastFrameAt);
    t.update(R"({"fps":"24 fps"})");
    ASSERT_TRUE(t.lastFrameAt);
    EXPECT_TRUE(
        logged("viewer: FIRST PICTURE after 1.50s (upper bound, quantised to the stats tick) for Alpha"));
    ASSERT_TRUE(journal.flushForTerminate(5));
    const auto started = kovra::test::journalEvents(journal.journalPath(), "session.started");
    const auto pictures = kovra::test::journalEvents(journal.journalPath(), "session.firstFrame");
    ASSERT_FALSE(started.empty());
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.back()["v"], 1500);
    EXPECT_EQ(pictures.back()["sid"], started.back()["sid"]);

    // A gap over 20 s: the link looks dead; a rejected sample still reads the previous frame rate.
    clock.advance(21);
    EXPECT_TRUE(t.linkLooksDead());
    t.update(R"({"fps":30})");
    clock.advance(0.5); // the picture that came back held
    t.update(R"({"fps":"30"})");
    EXPECT_TRUE(
        logged("viewer: PICTURE BACK after a 21s gap with no Reconnect pressed (self-healed) for Alpha"));
    EXPECT_FALSE(t.linkLooksDead());

    // The cable tick moves the clock at most every 5 s, and only for the front device.
    const double before = *t.lastFrameAt;
    clock.advance(6);
    t.pictureCarriedByCable(std::string("dev-b"));
    EXPECT_EQ(*t.lastFrameAt, before);
    t.pictureCarriedByCable(std::string("dev-a"));
    EXPECT_GT(*t.lastFrameAt, before);

    t.reconnectRequested();
    clock.advance(0.25);
    t.update(R"({"fps":"30"})");
    clock.advance(0.5); // the picture that came back held
    t.update(R"({"fps":"30"})");
    EXPECT_TRUE(logged("viewer: PICTURE BACK 0.25s after Reconnect from the Session menu (upper bound, "
                       "quantised to the stats tick) for Alpha"));
    // A press on the seat's own card is named as such, never as a picture that came back alone.
    clock.advance(30);
    t.reconnectRequested("Reconnect on the seat's card");
    clock.advance(0.5);
    t.update(R"({"fps":"30"})");
    clock.advance(0.5);
    t.update(R"({"fps":"30"})");
    EXPECT_TRUE(logged("viewer: PICTURE BACK 0.50s after Reconnect on the seat's card"));

    // A link statistic is kept only while a session is named.
    t.hostData(R"({"t":"linkstat","v":1,"leg":"relay"})");
    EXPECT_TRUE(LinkStatStore::shared().latest("Alpha"));
    t.hostData(R"({"t":"app","name":"Mail","bundle":"m"})");
    t.sessionClosed();
    EXPECT_EQ(stats.figures->label, "No live session");
    EXPECT_TRUE(t.apps.empty());
    EXPECT_FALSE(t.activeDeviceId);
    LinkStatStore::shared().clear("Alpha");
    t.hostData(R"({"t":"linkstat","v":1,"leg":"relay"})");
    EXPECT_FALSE(LinkStatStore::shared().latest("Alpha"));
}

} // namespace
