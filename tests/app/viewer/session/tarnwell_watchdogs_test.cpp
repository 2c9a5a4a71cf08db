// The native session's watchdogs on a manual clock, without a room connection: the link tick's
// reports and its accounting of a lost picture, the window's visibility report and the cable
// display's eligibility, host away and host silence, handed-over credentials and token renewal,
// the address watch following a host that moved, the fresh join's dead-token and LAN pre-flight
// steps, and the stop of what lives beside the session.
#include "../control/control_fakes.h"
#include "app/viewer/bar/microphone_source.h"
#include "app/viewer/bar/session_figures.h"
#include "app/viewer/picture/diag_sample.h"
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/picture/link_trouble.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "support/async_wait.h"
#include "support/cable_sysfs.h"
#include "support/free_port.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using Phase = TarnwellController::Phase;
using PhaseKind = TarnwellController::PhaseKind;

std::string watchdogToken(double exp)
{
    const std::string claims
        = R"({"sub":"mac-viewer-0A1B2C3D-x","exp":)" + std::to_string(static_cast<long long>(exp)) + "}";
    const QByteArray payload = QByteArray::fromStdString(claims).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return "eyJhbGciOiJIUzI1NiJ9." + payload.toStdString() + ".c2ln";
}

class SettableGate final : public PictureGate {
public:
    PictureGateSnapshot snapshot() const override { return state; }
    PictureGateSnapshot state;
};

class SentPackets final : public SessionMessageOut {
public:
    void transmit(const nlohmann::json& message, bool) override { sent.push_back(message); }
    std::vector<nlohmann::json> sent;
};

class TarnwellWatchdogTest : public ::testing::Test {
protected:
    std::unique_ptr<TarnwellController> make(const std::string& ws = "wss://relay.example/rtc")
    {
        TarnwellController::Dependencies deps;
        deps.clock = &clock;
        deps.notices = &notices;
        deps.log = [this](const std::string& l) { lines.push_back(l); };
        deps.messageOut = out;
        deps.gate = gate;
        deps.random01 = [] { return 0.5; };
        deps.quality = &quality;
        deps.defaults = platform::Defaults(support.filePath("defaults.ini").toStdString());
        deps.supportFolder = std::filesystem::path(support.path().toStdString());
        deps.portAnswers = [this](TarnwellReresolve::Endpoint e) -> QCoro::Task<bool> {
            probed.push_back(e.host);
            co_return portAnswers;
        };
        deps.hostLockEngaged = [this] { return lockEngaged; };
        deps.hostKeepaliveRunning = [this] { return keepaliveRunning; };
        deps.screenSharingInFront = [this] { return screenSharingInFront; };
        deps.rebuilds = &rebuilds;
        return std::make_unique<TarnwellController>(ws, "token", "Studio", deps);
    }
    double now() const { return clock.uptime(); }
    double wall() const { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); }
    bool logged(const std::string& start) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(start, 0) == 0; });
    }
    int count(const std::string& start) const
    {
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(start, 0) == 0; }));
    }
    /// The reason of the last scheduled rejoin, or empty.
    std::string scheduledReason() const
    {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind("tarnwell: reconnect attempt ", 0) == 0) {
                const auto open = it->rfind(" (");
                return it->substr(open + 2, it->size() - open - 3);
            }
        return {};
    }
    std::vector<std::string> posted(const std::string& name)
    {
        std::vector<std::string> names;
        for (const auto& n : notes)
            if (n.name == name)
                names.push_back(n.userInfo.dump());
        return names;
    }
    void listen(const std::string& name)
    {
        observations.push_back(notices.observe(
            name, std::nullopt, [this](const viewer::Notification& n) { notes.push_back(n); }));
    }

    viewer::ManualClock clock;
    viewer::NotificationCenter notices;
    RebuildLedger rebuilds;
    std::vector<viewer::Notification> notes;
    std::vector<viewer::NotificationCenter::Observation> observations;
    std::vector<std::string> lines;
    std::shared_ptr<SentPackets> out = std::make_shared<SentPackets>();
    std::shared_ptr<SettableGate> gate = std::make_shared<SettableGate>();
    QTemporaryDir support;
    viewer::QualityStore quality { platform::Defaults(support.filePath("quality.json").toStdString()) };
    bool portAnswers = true;
    std::vector<std::string> probed;
    bool lockEngaged = false, keepaliveRunning = false, screenSharingInFront = false;
};

TEST_F(TarnwellWatchdogTest, PictureLossAccounting)
{
    struct Case {
        const char* what;
        PhaseKind phase;
        std::optional<double> connectedAgo, regeneratingAgo, silentAgo, lastRejoinAgo;
        bool hidden;
        int attempts;
        // expected
        std::optional<double> regeneratingFromAgo;
        std::string rejoin; ///< the scheduled rejoin's reason, empty: none
        int troubleSeconds;
        int shownAttempt; ///< 0: no trouble shown
        std::optional<std::string> failedText;
    };
    const Case cases[] = {
        { "joined 21 s ago, no publisher", PhaseKind::connecting, 21.0, {}, {}, {}, false, 0, 21.0,
            "no new publisher 21s after track loss", 21, 1, {} },
        { "joined 20 s ago", PhaseKind::connecting, 20.0, {}, {}, {}, false, 0, {}, "", 0, 0, {} },
        { "the earlier of lost and silent", PhaseKind::live, 90.0, 5.0, 30.0, {}, false, 0, 5.0,
            "no new publisher 30s after track loss", 30, 1, {} },
        { "a fresh join 10 s ago", PhaseKind::live, 90.0, 30.0, {}, 10.0, false, 3, 30.0, "", 30, 3, {} },
        // The pill says the silence in the whole seconds its log line does.
        { "a host silent 5.6 s", PhaseKind::live, 90.0, {}, 5.6, {}, false, 0, {}, "", 6, 1, {} },
        { "a minute without a picture", PhaseKind::live, 90.0, 61.0, {}, 25.0, false, 0, 61.0,
            "no new publisher 61s after track loss", 61, 1, "no picture from Studio for 61s, still trying" },
        { "hidden: failed, no rebuild", PhaseKind::live, 90.0, 61.0, {}, {}, true, 0, 61.0, "", 61, 1,
            "no picture from Studio for 61s, still trying" },
    };
    for (const auto& c : cases) {
        lines.clear();
        auto ctl = make();
        ctl->phase.set({ c.phase, {} });
        const double t = now();
        auto ago = [t](std::optional<double> s) { return s ? std::optional<double>(t - *s) : std::nullopt; };
        ctl->connectedAt = ago(c.connectedAgo);
        ctl->regeneratingSince = ago(c.regeneratingAgo);
        ctl->hostSilentSince.set(ago(c.silentAgo));
        ctl->lastRejoinAt = ago(c.lastRejoinAgo);
        ctl->rejoinAttempts = c.attempts;
        if (c.hidden) {
            ctl->watch.visible = false;
            ctl->watch.unsureAfterRejoin = true;
        }
        ctl->linkTick();
        EXPECT_EQ(ctl->regeneratingSince, ago(c.regeneratingFromAgo)) << c.what;
        EXPECT_EQ(scheduledReason(), c.rejoin) << c.what;
        EXPECT_EQ(*ctl->linkTroubleSeconds, c.troubleSeconds) << c.what;
        EXPECT_EQ(ctl->linkTroubleAttempt->value_or(0), c.shownAttempt) << c.what;
        EXPECT_EQ(ctl->phase->kind == PhaseKind::failed, c.failedText.has_value()) << c.what;
        if (c.failedText) {
            EXPECT_EQ(ctl->phase->text, *c.failedText) << c.what;
        }
        EXPECT_EQ(logged("tarnwell: no publisher for Studio while its window is hidden"), c.hidden) << c.what;
    }
}

TEST_F(TarnwellWatchdogTest, WindowBackWithoutAPictureRebuildsAndTroubleEnds)
{
    auto ctl = make();
    ctl->phase.set({ PhaseKind::live, {} });
    ctl->markRegenerating();
    ctl->returnedFromAwayAt = now() - 1;
    ctl->linkTick(); // the room is not connected: no 3 s grace
    EXPECT_EQ(scheduledReason(), "the window is back and there is no picture");
    EXPECT_TRUE(logged("tarnwell: reconnect attempt 1 for Studio in 0.0s"));
    EXPECT_FALSE(ctl->returnedFromAwayAt);
    EXPECT_TRUE(*ctl->linkTroubleAttempt);

    ctl->regeneratingSince.reset();
    ctl->linkTick();
    EXPECT_FALSE(*ctl->linkTroubleAttempt);
    EXPECT_EQ(*ctl->linkTroubleSeconds, 0);
    ctl->stop("the test ended");
}

TEST_F(TarnwellWatchdogTest, NeverConnectedAndCableNoPublisherReports)
{
    listen("kovra.seatNeverConnected");
    listen("kovra.seatNoPublisher");
    auto ctl = make();
    ctl->deviceId = "kovra-abc";
    ctl->connectStartedAt = now();
    clock.advance(12.0);
    ctl->linkTick();
    EXPECT_TRUE(posted("kovra.seatNeverConnected").empty()) << "12 s is not more than 12 s";
    clock.advance(0.5);
    ctl->linkTick();
    clock.advance(17.5);
    ctl->linkTick();
    EXPECT_EQ(posted("kovra.seatNeverConnected").size(), 1u);
    EXPECT_TRUE(logged("tarnwell: NEVER CONNECTED — 12s connecting for Studio"));

    auto cable = make("ws://169.254.10.2:7890/rtc");
    cable->deviceId = "kovra-abc";
    cable->phase.set({ PhaseKind::live, {} });
    cable->connectedAt = now();
    cable->subscribedAt = now() - 100; // an earlier connection's track does not count
    clock.advance(16);
    cable->linkTick();
    clock.advance(10);
    cable->linkTick();
    EXPECT_EQ(posted("kovra.seatNoPublisher"), (std::vector<std::string> { R"({"deviceId":"kovra-abc"})" }));
    clock.advance(21); // more than 30 s after the report: made again
    cable->linkTick();
    EXPECT_EQ(posted("kovra.seatNoPublisher").size(), 2u);

    auto relay = make();
    relay->phase.set({ PhaseKind::live, {} });
    relay->connectedAt = now() - 40;
    relay->linkTick();
    EXPECT_EQ(posted("kovra.seatNoPublisher").size(), 2u) << "only the cable leg reports a missing publisher";

    // Where the settings move the cable server (two programs on one loopback), the cable leg is
    // the one on that port, and 7890 is an ordinary leg.
    platform::Defaults(support.filePath("defaults.ini").toStdString()).setInteger("cable.serverPort", 17890);
    for (const auto& [ws, reports] :
        { std::pair { "ws://127.0.0.1:17890", true }, { "ws://127.0.0.1:7890", false } }) {
        SCOPED_TRACE(ws);
        const size_t before = posted("kovra.seatNoPublisher").size();
        auto moved = make(ws);
        moved->phase.set({ PhaseKind::live, {} });
        moved->connectedAt = now() - 40;
        moved->linkTick();
        EXPECT_EQ(posted("kovra.seatNoPublisher").size(), before + (reports ? 1 : 0));
    }
}

TEST_F(TarnwellWatchdogTest, TheLinkTickReportsAHiddenWindowWhenItIsDue)
{
    struct Case {
        const char* what;
        bool hideWindow, lock, keepalive, screenSharing, hostTakesReport;
        double after; ///< seconds between the change and the tick
        const char* report; ///< the hidden report's line, empty: none
    };
    const char* const minute
        = "tarnwell: window hidden for 60s; telling Studio to idle capture (seat stays connected)";
    const Case cases[] = {
        { "hidden under a minute", true, false, false, false, true, 59, "" },
        { "hidden a minute", true, false, false, false, true, 60, minute },
        { "a host that does not take the report", true, false, false, false, false, 61, "" },
        { "screen sharing in front", true, false, false, true, true, 2,
            "tarnwell: window hidden for 2s with the desktop's VNC viewer in front; telling Studio to idle "
            "capture (seat stays connected)" },
        { "host lock up, nobody viewing this computer: at once", false, true, false, false, true, 0, minute },
        { "host lock up while viewed: still watched", false, true, true, false, true, 120, "" },
    };
    for (const auto& c : cases) {
        lines.clear();
        lockEngaged = c.lock;
        keepaliveRunning = c.keepalive;
        screenSharingInFront = c.screenSharing;
        auto ctl = make();
        ctl->phase.set({ PhaseKind::live, {} });
        ctl->hostHeardThisJoin = true;
        if (c.hostTakesReport)
            ctl->hostCaps = { "watching" };
        if (c.screenSharing)
            ctl->linkTick(); // the viewer comes to the front first
        if (c.hideWindow)
            ctl->windowVisibilityChanged(false);
        else
            ctl->linkTick(); // the lock step
        clock.advance(c.after);
        ctl->linkTick();
        EXPECT_EQ(logged("tarnwell: window hidden for "), *c.report != '\0') << c.what;
        if (*c.report) {
            EXPECT_TRUE(logged(c.report)) << c.what;
        }
        EXPECT_EQ(ctl->watch.reportedHidden, *c.report != '\0') << c.what;
        ctl->stop("the test ended");
    }

    // Visible again: the host resumes, the window-back check and a fresh frozen probe follow.
    lockEngaged = keepaliveRunning = screenSharingInFront = false;
    auto ctl = make();
    ctl->phase.set({ PhaseKind::live, {} });
    ctl->hostHeardThisJoin = true;
    ctl->hostCaps = { "watching" };
    ctl->windowVisibilityChanged(false);
    clock.advance(61);
    ctl->linkTick();
    ASSERT_TRUE(ctl->watch.reportedHidden);
    ctl->frozen.firstPingAt = now();
    ctl->windowVisibilityChanged(true);
    EXPECT_TRUE(logged("tarnwell: window visible again; telling Studio to resume capture"));
    EXPECT_EQ(ctl->returnedFromAwayAt, now());
    EXPECT_FALSE(ctl->frozen.firstPingAt);
    EXPECT_FALSE(ctl->watch.reportedHidden);
    ctl->stop("the test ended");
}

TEST_F(TarnwellWatchdogTest, TheCablePictureIsWantedOnlyWhenEverythingHolds)
{
    test::CableSysfs cableSysfs({ "bridge0" }); // the cable by its driver
    struct Case {
        const char* what;
        const char* link; ///< the local interface reaching the host
        bool switchOn, live, heard, revealed, cap, reportedHidden, shade;
        bool eligible;
    };
    const Case cases[] = {
        { "all hold", "bridge0", true, true, true, true, true, false, false, true },
        { "switch off", "bridge0", false, true, true, true, true, false, false, false },
        { "not over a bridge", "en0", true, true, true, true, true, false, false, false },
        { "not live", "bridge0", true, false, true, true, true, false, false, false },
        { "host not heard", "bridge0", true, true, false, true, true, false, false, false },
        { "not revealed", "bridge0", true, true, true, false, true, false, false, false },
        { "host without the cap", "bridge0", true, true, true, true, false, false, false, false },
        { "reported hidden", "bridge0", true, true, true, true, true, true, false, false },
        { "lease shade up", "bridge0", true, true, true, true, true, false, true, false },
    };
    for (const auto& c : cases) {
        auto ctl = make("ws://169.254.10.2:7890/rtc");
        int asked = 0;
        ctl->cableDisplay.settings.setBool("cable_display_enabled", c.switchOn);
        ctl->cableDisplay.addresses = [&] {
            ++asked;
            return std::vector<viewer::cablerules::NetAddress> { { c.link, 0xA9FE0A07, 0xFFFFFF00, true } };
        };
        ctl->connectedWs = ctl->ws;
        ctl->phase.set({ c.live ? PhaseKind::live : PhaseKind::connecting, {} });
        ctl->hostHeardThisJoin = c.heard;
        ctl->revealed.set(c.revealed);
        if (c.cap)
            ctl->hostCaps = { "cableDisplay" };
        ctl->watch.reportedHidden = c.reportedHidden;
        ctl->leaseShadeShown = [&] { return c.shade; };
        ctl->cableDisplayTick();
        EXPECT_EQ(ctl->cableDisplay.asked(), c.eligible) << c.what << ": the host is asked for the picture";
        clock.advance(4.9);
        ctl->cableDisplayTick();
        EXPECT_EQ(asked, 1) << c.what << ": the link is remembered for 5 s";
        clock.advance(0.1);
        ctl->cableDisplayTick();
        EXPECT_EQ(asked, 2) << c.what;
        ctl->stop("the test ended");
    }

    // The picture handler: the cable picture settles the link tick; its end restarts the frozen probe.
    auto ctl = make();
    ctl->cableDisplayTick();
    ASSERT_TRUE(ctl->cableDisplay.onPicture);
    QWidget view;
    QWidget* shown = nullptr;
    ctl->showCablePicture = [&](QWidget* v) { shown = v; };
    ctl->cableDisplay.onPicture(&view);
    EXPECT_EQ(shown, &view);
    EXPECT_TRUE(ctl->watch.cablePicture);
    ctl->frozen.firstPingAt = now();
    clock.advance(3);
    ctl->cableDisplay.onPicture(nullptr);
    EXPECT_EQ(shown, nullptr);
    EXPECT_FALSE(ctl->watch.cablePicture);
    EXPECT_EQ(ctl->watch.cableEndedAt, now());
    EXPECT_FALSE(ctl->frozen.firstPingAt);
}

TEST_F(TarnwellWatchdogTest, StopEndsWhatLivesBesideTheSessionOnce)
{
    viewer::control::test::ChannelRig rig;
    auto ctl = make();
    int ended = 0;
    ctl->stopWork.push_back([&] { rig.channel->stop(); });
    ctl->stopWork.push_back([&] { ++ended; });
    std::vector<bool> micSwitched;
    KovraMicrophoneSource::Dependencies mic;
    mic.defaults = platform::Defaults(support.filePath("mic.ini").toStdString());
    mic.log = [this](const std::string& l) { lines.push_back(l); };
    mic.microphone = [&]() -> std::optional<std::function<QCoro::Task<void>(bool)>> {
        return [&](bool on) -> QCoro::Task<void> {
            micSwitched.push_back(on);
            co_return;
        };
    };
    mic.access = []() -> QCoro::Task<bool> { co_return true; };
    ctl->micSource = std::make_unique<KovraMicrophoneSource>("Studio", std::move(mic));
    rig.channel->appSwitcherEvent(viewer::control::AppSwitcherHold::Event::press);
    rig.channel->requestShape(7, 800, 600, 2, "Studio");
    ASSERT_GT(rig.timers->pending(), 0u) << "the app switcher's tick and a shape ask wait";
    ctl->stop("the window closed");
    EXPECT_EQ(rig.timers->pending(), 0u) << "no timer of the channel outlives the session";
    EXPECT_FALSE(ctl->micSource);
    EXPECT_TRUE(micSwitched.empty()) << "a microphone that was off does not reach into the closing room";
    ctl->stop("closed again");
    EXPECT_EQ(ended, 1);
    rig.settle(); // the outbox drains what the switcher sent while the rig (and its clock) lives
}

TEST_F(TarnwellWatchdogTest, HostAwayEndsWhenTheHostShowsLife)
{
    auto ctl = make();
    // Announced, pictures keep flowing: the notice comes down 45 s later.
    ctl->hostAway.set(TarnwellController::HostAway { "restart", now() });
    clock.advance(44);
    gate->state.last = now() - 1;
    ctl->hostAwayTick();
    EXPECT_TRUE(*ctl->hostAway);
    clock.advance(1);
    gate->state.last = now() - 1;
    ctl->hostAwayTick();
    EXPECT_FALSE(*ctl->hostAway);
    EXPECT_TRUE(logged("tarnwell: Studio announced restart and is still sending pictures 45s later"));

    // Announced, the picture goes, a frame after that: back.
    ctl->hostAway.set(TarnwellController::HostAway { "sleep", now() });
    ctl->markRegenerating();
    clock.advance(1);
    ctl->hostAwayTick();
    ASSERT_TRUE(ctl->hostAwayInterruptedAt);
    clock.advance(5);
    ctl->hostAwayTick();
    EXPECT_TRUE(*ctl->hostAway) << "no sign of life after the interruption yet";
    gate->state.last = now();
    clock.advance(1);
    ctl->hostAwayTick();
    EXPECT_FALSE(*ctl->hostAway);
    EXPECT_TRUE(logged("tarnwell: Studio is back 7s after announcing sleep"));

    // Silence ends only with a frame newer than the mark.
    ctl->hostSilentSince.set(now());
    ctl->hostSilentFrameMark = gate->state.last;
    clock.advance(3);
    ctl->hostAwayTick();
    EXPECT_TRUE(*ctl->hostSilentSince);
    gate->state.last = now();
    ctl->hostAwayTick();
    EXPECT_FALSE(*ctl->hostSilentSince);
    EXPECT_TRUE(logged("tarnwell: Studio is answering again 3s after it went quiet (a new frame arrived)"));
    EXPECT_TRUE(out->sent.empty()) << "no ping while the room is not connected";
}

// A silence of the host while this computer had no route to it: once the route is back the
// silence reads as this computer's link back until the host has been asked and had its chance to
// answer (a room that is not connected asks nothing), and a word of the host ends it.
TEST_F(TarnwellWatchdogTest, ThisComputersLinkBackIsNotTheHostSilent)
{
    auto ctl = make();
    ctl->hostSilentSince.set(now());
    ctl->ownLinkDown.set(true);
    clock.advance(8);
    ctl->hostAwayTick();
    EXPECT_FALSE(*ctl->ownLinkDown);
    EXPECT_TRUE(logged("tarnwell: this computer has a route to Studio again (its own link is back)"));
    EXPECT_TRUE(*ctl->ownLinkBack) << "the host, never asked, was said to be silent";
    clock.advance(5);
    ctl->hostAwayTick();
    EXPECT_TRUE(*ctl->ownLinkBack) << "no ping could go, so the host has not had its chance";
    gate->state.last = now();
    ctl->hostAwayTick();
    EXPECT_FALSE(*ctl->hostSilentSince);
    EXPECT_FALSE(*ctl->ownLinkBack) << "the host's frame ends the link-back reading";
}

TEST_F(TarnwellWatchdogTest, HandedOverCredentialsRebuildOrBank)
{
    auto ctl = make();
    ctl->started = true;
    ctl->phase.set({ PhaseKind::live, {} });
    ctl->token = watchdogToken(wall() + 600);
    const std::string newer = watchdogToken(wall() + 3600);

    ctl->adoptCreds({ "wss://relay.example/rtc", ctl->token, "relay" }, false);
    EXPECT_TRUE(logged("tarnwell: a new open of Studio handed this seat credentials no newer than it holds"));

    ctl->adoptCreds({ "wss://other.example/rtc", newer, "relay" }, true);
    EXPECT_EQ(ctl->ws, "wss://other.example/rtc");
    EXPECT_EQ(scheduledReason(), "the session moved to the relay leg");
    ASSERT_TRUE(ctl->lastLegSwitchRejoin);

    // A second switch 30 s later while live (the first rebuild's picture is back) banks and defers.
    ctl->regeneratingSince.reset();
    clock.advance(30);
    ctl->adoptCreds({ "ws://192.168.4.20:7880", watchdogToken(wall() + 7200), "LAN" }, true);
    EXPECT_TRUE(logged(
        "tarnwell: banked those credentials for Studio: this seat moved legs 30s ago; one move per 60s"));
    EXPECT_EQ(ctl->ws, "ws://192.168.4.20:7880") << "the next join uses them";
    ctl->stop("the test ended");
}

TEST_F(TarnwellWatchdogTest, TokenRenewalRunsUnderFifteenMinutesAtMostEveryTwoMinutes)
{
    auto ctl = make();
    int asks = 0;
    std::optional<NativeSeatCreds> answer;
    ctl->reladder = [&]() -> QCoro::Task<std::optional<NativeSeatCreds>> {
        ++asks;
        const std::optional<NativeSeatCreds> given = answer;
        co_return given;
    };
    ctl->token = watchdogToken(wall() + 16 * 60);
    ctl->tokenTick();
    EXPECT_EQ(asks, 0) << "16 minutes left";
    clock.advance(2 * 60);
    ctl->tokenTick();
    EXPECT_EQ(asks, 1);
    EXPECT_TRUE(logged("tarnwell: token for Studio has 14 min left — re-minting in the background"));
    EXPECT_TRUE(logged("tarnwell: token refresh for Studio found no leg; asking again in 120 s"));
    clock.advance(119);
    ctl->tokenTick();
    EXPECT_EQ(asks, 1);
    answer = NativeSeatCreds { "wss://relay.example/rtc", watchdogToken(wall() + 3600), "relay" };
    clock.advance(1);
    ctl->tokenTick();
    EXPECT_EQ(asks, 2);
    EXPECT_EQ(ctl->token, answer->token);
    EXPECT_TRUE(logged("tarnwell: token for Studio refreshed on the relay leg, 59 min of life"));
}

TEST_F(TarnwellWatchdogTest, AddressWatchFollowsAHostThatMoved)
{
    auto ctl = make("ws://192.168.4.20:7880/rtc");
    ctl->phase.set({ PhaseKind::live, {} });
    gate->state.last = now();
    ctl->remint = [this]() -> QCoro::Task<std::optional<NativeSeatCreds>> {
        co_return NativeSeatCreds { "ws://192.168.4.31:7880/rtc", "fresh-token", "LAN" };
    };
    clock.advance(4);
    ctl->addressWatchTick(std::nullopt);
    EXPECT_TRUE(probed.empty()) << "the picture is younger than 5 s";
    clock.advance(1);
    portAnswers = true;
    ctl->addressWatchTick(std::nullopt);
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(ctl->ws, "ws://192.168.4.20:7880/rtc") << "the host answered where it was";
    clock.advance(5);
    portAnswers = false;
    ctl->addressWatchTick(std::nullopt);
    EXPECT_EQ(probed.size(), 1u) << "periodic checks are 10 s apart";
    clock.advance(5);
    ctl->addressWatchTick(std::nullopt);
    ASSERT_TRUE(test::pumpUntil([&] { return !ctl->addressWatchInFlight; }, 5s));
    EXPECT_EQ(ctl->ws, "ws://192.168.4.31:7880/rtc");
    EXPECT_EQ(ctl->token, "fresh-token");
    EXPECT_EQ(ctl->regeneratingSince, gate->state.last) << "the gap starts at the last frame";
    EXPECT_EQ(scheduledReason(), "the host moved to ws://192.168.4.31:7880/rtc");
    EXPECT_TRUE(
        logged("tarnwell: HOST MOVED for Studio: ws://192.168.4.20:7880/rtc no longer accepts a connection"));
    ctl->stop("the test ended");
}

// Session › Reconnect walks the connect ladder again before it joins (the LAN rung first, in the
// ladder), and the card says what the press waits for; the gap it opens counts from the last frame.
TEST_F(TarnwellWatchdogTest, AReconnectPressWalksTheLadderFirstAndTheCardSaysWhatItWaits)
{
    const std::string held = "ws://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/";
    const std::string found = "ws://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/";
    auto ctl = make(held);
    gate->state.last = now();
    clock.advance(12);
    int walks = 0;
    ctl->reladder = [&]() -> QCoro::Task<std::optional<NativeSeatCreds>> {
        ++walks;
        co_return NativeSeatCreds { found, watchdogToken(wall() + 3600), "LAN" };
    };
    std::vector<std::string> steps;
    auto watch = ctl->pressStep.subscribe([&](const std::string& step) { steps.push_back(step); });
    ctl->reconnectNow();
    EXPECT_EQ(*ctl->pressStep, "looking for Studio on this network first");
    EXPECT_EQ(ctl->regeneratingSince, gate->state.last) << "the gap starts at the last frame";
    ASSERT_TRUE(test::pumpUntil([&] { return logged("tarnwell: hard resubscribe #6 FAILED"); }, 10s));
    // The walk comes before the join (the failed join's own rungs may walk it again).
    EXPECT_GE(walks, 1);
    const auto at = [&](const std::string& start) {
        return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(start, 0) == 0; })
            - lines.begin();
    };
    const auto walked = at("tarnwell: Reconnect pressed for Studio: walking the connect ladder again, this "
                           "network first");
    const auto answered = at("tarnwell: the ladder answered for Studio on the LAN leg (" + found + ")");
    ASSERT_LT(answered, std::ssize(lines));
    EXPECT_LT(walked, answered);
    EXPECT_LT(answered, at("tarnwell: hard resubscribe #6 FAILED for Studio: "));
    EXPECT_TRUE(logged("tarnwell: hard resubscribe #6 FAILED for Studio: ")) << "the join went to " << found;
    EXPECT_EQ(steps,
        (std::vector<std::string> {
            "looking for Studio on this network first", "joining Studio on the LAN leg", "" }))
        << "the card said what the press waited for, and counts attempts again once it failed";
    ctl->stop("the test ended");

    // The card shows a press's step at once, in its foot.
    viewer::LinkTroubleFacts facts;
    facts.name = "Studio";
    facts.attempt = 6;
    facts.seconds = 1;
    facts.pressStep = "looking for Studio on this network first";
    const auto shown = viewer::LinkTrouble::overlay(facts, wall(), viewer::HostAwayWording::shared());
    ASSERT_TRUE(shown.card) << "a press waits for no pill";
    EXPECT_EQ(shown.card->footRight, "looking for Studio on this network first");
}

TEST_F(TarnwellWatchdogTest, FreshJoinStepsBeforeTheConnect)
{
    // A dead token the legs cannot replace stops the attempt before any connect.
    {
        auto ctl = make();
        ctl->token = watchdogToken(wall() - 120);
        ctl->reladder = [&]() -> QCoro::Task<std::optional<NativeSeatCreds>> {
            co_return NativeSeatCreds { "wss://relay.example/rtc", ctl->token, "relay" };
        };
        ctl->hardResubscribe("test");
        ASSERT_TRUE(test::pumpUntil([&] { return !ctl->rejoining; }, 5s));
        EXPECT_TRUE(
            logged("tarnwell: the token for Studio expired 2 min ago — re-minting before the attempt"));
        EXPECT_TRUE(
            logged("tarnwell: the pre-attempt mint for Studio was no newer than what the seat holds now"));
        EXPECT_TRUE(logged("tarnwell: hard resubscribe #1 for Studio not attempted: the token is dead"));
        EXPECT_EQ(scheduledReason(), "the token is dead and no leg re-minted");
        EXPECT_FALSE(logged("tarnwell: left the room for Studio")) << "a disconnected room does not pause";
        // The session bar counts the rebuild under the session's room name.
        ASSERT_EQ(rebuilds.byDevice->count("Studio"), 1u) << "no device id: the name";
        EXPECT_EQ(rebuilds.byDevice->at("Studio").summary(), "Rebuilt 1 time: 1 link trouble");
        ctl->stop("the test ended");
    }
    // The first connect's guard and a live picture decline.
    {
        lines.clear();
        auto ctl = make();
        ctl->firstConnectSince = now() - 44;
        ctl->hardResubscribe("early");
        EXPECT_TRUE(logged("tarnwell: hard resubscribe for Studio (early) not started: the first connect"));
        ctl->phase.set({ PhaseKind::live, {} });
        ctl->firstConnectSince = now() - 45;
        ctl->hardResubscribe("live");
        EXPECT_TRUE(
            logged("tarnwell: skipped a queued rejoin for Studio (live): the picture is already live"));
        EXPECT_EQ(ctl->rejoinAttempts, 0);
        EXPECT_EQ(rebuilds.byDevice->at("Studio").total(), 1) << "declined rebuilds are not counted";
    }
    // With a device id, bare or as a room name, the key is the room name.
    for (const std::string id : { "abc", "kovra-abc" }) {
        auto ctl = make();
        ctl->deviceId = id;
        EXPECT_EQ(ctl->rebuildKey(), "kovra-abc") << id;
    }
}

TEST_F(TarnwellWatchdogTest, FailedJoinsClimbTheRungsAndNeverStepBack)
{
    // Each fresh join is refused on a closed loopback port (a network-shaped failure on an
    // address that never showed a picture); the hooks' answers decide what the next attempt uses.
    const std::string held = "ws://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/";
    const std::string other = "ws://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/";
    const std::string heldToken = watchdogToken(wall() + 3600), newer = watchdogToken(wall() + 7200),
                      older = watchdogToken(wall() + 600), dead = watchdogToken(wall() - 60);
    using Creds = std::optional<NativeSeatCreds>;
    struct Case {
        const char* what;
        int attemptsBefore; // the fresh join makes it one more
        Creds door, reladder;
        std::string line; // logged by the rung
        std::string wantWs, wantToken;
        bool immediate;
    };
    const Case cases[] = {
        { "first failure: a plain retry", 0, Creds { { other, newer, "LAN" } }, std::nullopt,
            "tarnwell: hard resubscribe #1 FAILED for Studio: ", held, heldToken, false },
        { "the door names another address", 4, Creds { { other, newer, "LAN" } }, std::nullopt,
            "tarnwell: re-resolved Studio for the next attempt — " + held + " -> " + other + ", fresh token",
            other, newer, true },
        { "the reladder moves the seat", 4, std::nullopt, Creds { { other, newer, "relay" } },
            "tarnwell: RELADDER for Studio: the LAN leg declined on attempt 5", other, newer, true },
        { "a dead token is not taken", 4, std::nullopt, Creds { { other, dead, "relay" } },
            "tarnwell: reladder for Studio came back with a token that is already dead (relay leg)", held,
            heldToken, false },
        { "an older token for the same address is not taken", 4, std::nullopt,
            Creds { { held, older, "relay" } },
            "tarnwell: reladder for Studio came back with the same leg (relay)", held, heldToken, false },
        { "no leg at all", 4, std::nullopt, std::nullopt,
            "tarnwell: reladder for Studio found no leg at all (the LAN leg declined on attempt 5", held,
            heldToken, false },
    };
    for (const auto& c : cases) {
        lines.clear();
        auto ctl = make(held);
        ctl->token = heldToken;
        ctl->rejoinAttempts = c.attemptsBefore;
        int asked = 0;
        ctl->remint = [&]() -> QCoro::Task<Creds> {
            ++asked;
            co_return c.door;
        };
        ctl->reladder = [&]() -> QCoro::Task<Creds> {
            ++asked;
            co_return c.reladder;
        };
        ctl->hardResubscribe("test");
        const std::string failed
            = "tarnwell: hard resubscribe #" + std::to_string(c.attemptsBefore + 1) + " FAILED for Studio";
        ASSERT_TRUE(test::pumpUntil([&] { return logged(failed); }, 20s)) << c.what;
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.rfind("tarnwell: reconnect attempt " + std::to_string(c.attemptsBefore + 2), 0) == 0;
        });
        ASSERT_NE(at, lines.end()) << c.what;
        EXPECT_EQ(at->find(" in 0.0s ") != std::string::npos, c.immediate) << c.what << ": " << *at;
        ctl->stop("the test ended");
        EXPECT_TRUE(logged(c.line)) << c.what << "\n" << ::testing::PrintToString(lines);
        EXPECT_EQ(ctl->ws, c.wantWs) << c.what;
        EXPECT_EQ(ctl->token, c.wantToken) << c.what;
        EXPECT_EQ(asked > 0, c.attemptsBefore > 0) << c.what << ": the first failure asks no leg";
    }
}

TEST_F(TarnwellWatchdogTest, SharpnessFindingsAreKeptPerMacForTheLanLeg)
{
    auto ctl = make();
    EXPECT_FALSE(ctl->autoFindingKey("lan")) << "no device id";
    ctl->deviceId = "kovra-abc";
    EXPECT_EQ(ctl->autoFindingKey("lan"), "autosharp_finding_v1_abc_lan");
    EXPECT_FALSE(ctl->autoFindingKey("relay"));
    ctl->deviceId = "abc";
    EXPECT_EQ(ctl->autoFindingKey("lan"), "autosharp_finding_v1_abc_lan");

    const double t = wall();
    ctl->autoDriver.state.ineffectiveRounds = 2;
    ctl->autoDriver.state.lastIneffectiveAt = t - 600;
    ctl->saveAutoFindingIfChanged("lan");
    ASSERT_EQ(ctl->storedAutoFinding("autosharp_finding_v1_abc_lan"),
        (viewer::AutoSharpDriver::Finding { t - 600, 2 }));

    // A later session: the relay leg loads nothing; back on the LAN the finding comes back.
    auto next = make();
    next->deviceId = "kovra-abc";
    next->restoreAutoFindingIfNeeded("relay", t);
    EXPECT_EQ(next->autoDriver.state.ineffectiveRounds, 0);
    next->restoreAutoFindingIfNeeded("lan", t);
    EXPECT_EQ(next->autoDriver.state.ineffectiveRounds, 2);
    EXPECT_TRUE(
        logged("autoquality: remembered that smaller pictures did not stop the freezing on this link 10 min "
               "ago; freezes alone will not shrink the picture for 20 more min"));
    // Leaving the LAN forgets it again.
    next->restoreAutoFindingIfNeeded("relay", t);
    EXPECT_EQ(next->autoDriver.state.ineffectiveRounds, 0);
    EXPECT_FALSE(next->autoDriver.state.lastIneffectiveAt);

    // An older finding does not overwrite a newer stored one, but counts as saved.
    ctl->autoDriver.state.lastIneffectiveAt = t - 900;
    ctl->autoDriver.state.ineffectiveRounds = 3;
    ctl->saveAutoFindingIfChanged("lan");
    EXPECT_EQ(ctl->storedAutoFinding("autosharp_finding_v1_abc_lan")->rounds, 2);
    EXPECT_EQ(ctl->autoFindingSaved, (viewer::AutoSharpDriver::Finding { t - 900, 3 }));
}

TEST_F(TarnwellWatchdogTest, TheAutomaticQualityStepsALossyLinkDownOnlyWhenTheTierIsAutomatic)
{
    // The host said nobody else watches it: step-downs may be applied.
    SessionTelemetry::shared().hostData(R"({"t":"occupants","list":[]})");
    listen("kovraAutoQualityStep");
    viewer::DiagSample lossy;
    lossy.renderedFps = 8;
    lossy.srcFps = 30;
    lossy.lossPct = 15;
    lossy.packetsExpected = 400;
    const auto feed = [&](TarnwellController& session) {
        for (int round = 0; round < 6; ++round) {
            clock.advance(5);
            session.autoQualityTick(lossy);
        }
    };

    // A tier chosen by hand keeps the automatic quality out.
    quality.set("balanced", "abc");
    auto byHand = make();
    byHand->deviceId = "abc";
    feed(*byHand);
    EXPECT_TRUE(notes.empty());
    EXPECT_FALSE(logged("autoquality: "));

    quality.set("autoSharp", "abc");
    auto automatic = make();
    automatic->deviceId = "abc";
    feed(*automatic);
    ASSERT_FALSE(notes.empty()) << "no step announced";
    const viewer::Notification& step = notes.front();
    EXPECT_EQ(step.object, "Studio");
    EXPECT_EQ(step.userInfo.value("action", ""), "stepDown");
    for (const char* key : { "rung", "maxDim", "cropDim", "fps", "chroma444", "reason" })
        EXPECT_TRUE(step.userInfo.contains(key)) << key;
    EXPECT_NE(step.userInfo.value("rung", ""), "full@host");
    EXPECT_TRUE(logged("autoquality: stepDown full@host -> "));
}

QCoro::Task<std::optional<int>> answerAfter(std::chrono::milliseconds wait, std::optional<int> answer)
{
    co_await QCoro::sleepFor(wait);
    co_return answer;
}

TEST(TimedFetch, TheFirstOfTheAnswerAndTheLimitWinsAndALateAnswerIsDropped)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds work;
        std::optional<int> answer;
        double limit;
        std::optional<std::optional<int>> want;
        std::chrono::milliseconds atMost;
    };
    const Case cases[] = {
        { "nothing, early", 100ms, std::nullopt, 3.0, std::optional<int>(), 2000ms },
        { "an answer, early", 50ms, 7, 3.0, std::optional<int>(7), 2000ms },
        { "an answer, late", 2000ms, 7, 0.3, std::nullopt, 1500ms },
    };
    for (const auto& c : cases) {
        QElapsedTimer timer;
        timer.start();
        const auto got = test::await(TarnwellController::within(c.limit, answerAfter(c.work, c.answer)), 10s);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_LT(timer.elapsed(), c.atMost.count()) << c.what;
    }
    test::pumpUntil([] { return false; }, 2200ms); // the late answer lands on a claimed gate
}

} // namespace
} // namespace kovra
