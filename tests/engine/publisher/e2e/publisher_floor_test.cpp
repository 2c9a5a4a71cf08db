// A host leg's control channel end to end, the floor and the picture: scripted viewers on the
// stand-in server drive a leg under Xvfb. Picture verbs from the floor holder change the frame rate
// and size the viewer decodes; the holder's click lands on the desktop while a view-only viewer's
// does not; a freed lease passes over a hidden window; a lease move recounts watchers and codec;
// the join burst arrives in order; a signalling drop and a room reconnect keep the capture live.
#include "engine/access/host_state_watch.h"
#include "engine/admission/admission_leg.h"
#include "engine/admission/host_lease.h"
#include "engine/control/sound_verb.h"
#include "engine/displays/fit_state.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_test_support.h"
#include "engine/input/clipboard_watch.h"
#include "engine/input/input_injector.h"
#include "engine/publisher/agent_watch.h"
#include "engine/publisher/front_app_watch.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "leg_fixture.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/track_publication.h"
#include "parlane/track/remote_audio_track.h"
#include "platform/event_poster.h"
#include "platform/private_sound_server.h"
#include "platform/process_runner.h"
#include "platform/sim/sim_event_poster.h"
#include "platform/system_audio_capture.h"
#include "platform/workspace.h"
#include "platform/x11/x11_virtual_displays.h"
#include "publisher_leg_checks.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using test::await;
using test::PublisherLegTest;
using test::pumpUntil;
using test::ScriptedViewer;
using test::viewerGot;

/// Button presses anywhere on the screen, read through an input-only window (it draws nothing, so
/// the captured picture stays the pattern's).
class ScreenButtonPresses {
public:
    explicit ScreenButtonPresses(const std::string& display)
    {
        conn_ = xcb_connect(display.c_str(), nullptr);
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const xcb_window_t window = xcb_generate_id(conn_);
        const uint32_t values[] = { 1, XCB_EVENT_MASK_BUTTON_PRESS };
        xcb_create_window(conn_, 0, window, screen->root, 0, 0, screen->width_in_pixels,
            screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
            XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    ~ScreenButtonPresses() { xcb_disconnect(conn_); }
    std::vector<std::pair<int, int>> presses()
    {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            if ((ev->response_type & 0x7f) == XCB_BUTTON_PRESS) {
                const auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
                presses_.emplace_back(b->root_x, b->root_y);
            }
            free(ev);
        }
        return presses_;
    }

private:
    xcb_connection_t* conn_ = nullptr;
    std::vector<std::pair<int, int>> presses_;
};

/// Pictures the viewer decoded per second over `window`.
// Frames decoded per second over about `window` (stretched with every test wait under the
// sanitizers, so the rate is taken over the time that really passed).
double decodedRate(const ScriptedViewer& viewer, std::chrono::milliseconds window)
{
    const int before = viewer.pictures().frames;
    QElapsedTimer timer;
    timer.start();
    pumpUntil([] { return false; }, window);
    return (viewer.pictures().frames - before) * 1000.0 / double(std::max<qint64>(timer.elapsed(), 1));
}

TEST_F(PublisherLegTest, PictureVerbsFromTheFloorHolderChangeWhatTheViewerReceives)
{
    // Which room callback the deaf watch sees while a verb is handled (read in the verb's own line).
    auto handling = std::make_shared<std::weak_ptr<Publisher>>();
    auto heldBy = std::make_shared<std::optional<std::string>>();
    tuneLeg_ = [handling, heldBy](PublisherOptions& options) {
        options.logTap = [tap = options.logTap, handling, heldBy](const std::string& line) {
            if (line.rfind("budget: requested", 0) == 0) {
                auto leg = handling->lock();
                auto admission = leg ? leg->admission() : nullptr;
                if (auto callback = admission ? admission->deafCallback() : std::nullopt)
                    *heldBy = callback->second;
            }
            tap(line);
        };
    };
    auto lan = leg("lan");
    *handling = lan;
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(test::picturesFollowTheScreen(*watcher, 10, 3, 45s)) << lines("lan").dump();
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));

    auto sizeIs = [&](int w, int h) {
        return pumpUntil(
            [&] {
                const auto p = watcher->pictures();
                return p.width == w && p.height == h;
            },
            20s);
    };
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };

    // Size: the long edge, then a crop of the top-left quarter, then the whole picture again. A
    // crop is captured at its own pixels under the crop ceiling (cropDim), not the picture's edge.
    ASSERT_TRUE(sizeIs(640, 480)) << watcher->pictures().width << "x" << watcher->pictures().height;
    send({ { "t", "quality" }, { "maxDim", 320 }, { "cropDim", 160 } });
    EXPECT_TRUE(sizeIs(320, 240)) << watcher->pictures().width << "x" << watcher->pictures().height;
    send({ { "t", "viewport" }, { "x", 0 }, { "y", 0 }, { "w", 0.5 }, { "h", 0.5 }, { "v", 1 } });
    EXPECT_TRUE(sizeIs(160, 120)) << watcher->pictures().width << "x" << watcher->pictures().height;
    send({ { "t", "viewport" }, { "x", 0 }, { "y", 0 }, { "w", 1 }, { "h", 1 }, { "v", 2 } });
    send({ { "t", "quality" }, { "maxDim", 0 } });
    EXPECT_TRUE(sizeIs(640, 480)) << watcher->pictures().width << "x" << watcher->pictures().height;

    // Rate: the pattern draws 30 frames a second; a viewer's 5 holds the picture near 5, and
    // withdrawing it (0) lets the rate come back. Bounds are wide for a loaded machine.
    send({ { "t", "fps" }, { "target", 5 } });
    pumpUntil([] { return false; }, 1s);
    const double slow = decodedRate(*watcher, 3s);
    EXPECT_LE(slow, 8.0);
    EXPECT_GT(slow, 0.0);
    send({ { "t", "fps" }, { "target", 0 } });
    double fast = 0;
    EXPECT_TRUE(pumpUntil(
        [&] {
            fast = decodedRate(*watcher, 1s);
            return fast > 12.0;
        },
        20s))
        << "rate after the viewer's rate was withdrawn: " << fast;

    // Bit rate: the live sender takes the viewer's ceiling and the viewer hears what was applied.
    send({ { "t", "budget" }, { "mbps", 10 } });
    ASSERT_TRUE(pumpUntil([&] { return viewerGot(*watcher, "budget"); }, 10s));
    for (const auto& m : watcher->messages()) {
        if (m.type != "budget")
            continue;
        const auto reply = nlohmann::json::parse(m.data);
        EXPECT_EQ(reply["mbps"], 10);
        EXPECT_EQ(reply["applied"], 10);
        EXPECT_EQ(m.from, "mac-host-lan");
    }
    EXPECT_EQ(lan->screenEncodeBudget(), 10'000'000);
    EXPECT_TRUE(lines("lan").has("budget: requested 10 → applied 10Mbps on the live sender"))
        << lines("lan").dump();
    EXPECT_EQ(*heldBy, "didReceiveData") << "the verb ran inside the bracketed data callback";
    // The room's bandwidth estimate moves to the new ceiling with it (the LAN opening rate, capped).
    EXPECT_TRUE(
        pumpUntil([&] { return lines("lan").has("bwe: budget seeds 10000kbps (ceiling 10000kbps)"); }, 10s))
        << lines("lan").dump();
}

// A viewer that zoomed in clicks in fractions of the part it sees ("f":1): the click lands inside
// the crop the shared capture applies, while an unframed position still spans the whole display.
TEST_F(PublisherLegTest, AFramedClickLandsInsideTheCropTheViewerSees)
{
    auto poster = platform::EventPoster::openX11(display_->display());
    ASSERT_NE(poster, nullptr);
    ScreenButtonPresses presses(display_->display());
    tuneLeg_ = [poster](PublisherOptions& options) {
        options.makeInjector = [poster] {
            return std::make_shared<InputInjector>(
                InputInjector::Options { poster, nullptr, [](const std::string&) {} });
        };
    };
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto alice = viewer("alice-viewer-a");
    ASSERT_TRUE(test::picturesFollowTheScreen(*alice, 5, 3, 45s)) << lines("lan").dump();
    auto send = [&](const nlohmann::json& verb) { await(alice->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "alice-viewer-a"; }, 10s));

    // The bottom-right quarter of the 640x480 display.
    send({ { "t", "viewport" }, { "x", 0.5 }, { "y", 0.5 }, { "w", 0.5 }, { "h", 0.5 }, { "v", 1 } });
    ASSERT_TRUE(pumpUntil([&] { return lan->captureStreamer()->appliedCrop().width == 0.5; }, 20s))
        << lines("lan").dump();

    struct Case {
        nlohmann::json click;
        std::pair<int, int> lands;
    };
    const Case cases[] = {
        { { { "t", "click" }, { "x", 0.5 }, { "y", 0.5 }, { "f", 1 } }, { 480, 360 } },
        { { { "t", "click" }, { "x", 0.25 }, { "y", 0.25 } }, { 160, 120 } },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        send(cases[i].click);
        ASSERT_TRUE(pumpUntil([&] { return presses.presses().size() > i; }, 10s)) << lines("lan").dump();
        EXPECT_EQ(presses.presses()[i], cases[i].lands) << cases[i].click.dump();
    }
}

TEST_F(PublisherLegTest, TheFloorHoldersClickLandsAViewOnlyViewersDoesNotAndShuttingDownDisarmsTheFloor)
{
    auto poster = platform::EventPoster::openX11(display_->display());
    ASSERT_NE(poster, nullptr);
    ScreenButtonPresses presses(display_->display());
    tuneLeg_ = [poster](PublisherOptions& options) {
        options.makeInjector = [poster] {
            return std::make_shared<InputInjector>(
                InputInjector::Options { poster, nullptr, [](const std::string&) {} });
        };
    };
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto alice = viewer("alice-viewer-a");
    auto bob = viewer("qa-viewer-b");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 2; }, 15s));

    await(alice->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "alice-viewer-a"; }, 10s));

    await(alice->sendJson({ { "t", "click" }, { "x", 0.25 }, { "y", 0.25 } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return !presses.presses().empty(); }, 10s)) << lines("lan").dump();
    EXPECT_EQ(presses.presses().front(), std::make_pair(160, 120));

    await(bob->sendJson({ { "t", "click" }, { "x", 0.75 }, { "y", 0.75 } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return viewerGot(*bob, "refused"); }, 10s)) << lines("lan").dump();
    // The clock probe after the click: once its answer is in, the click had its chance to land.
    await(bob->sendJson({ { "t", "clk" }, { "n", 5 }, { "d", "x" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return viewerGot(*bob, "clk"); }, 10s));
    lan->injector()->waitIdleForTest();
    pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(presses.presses().size(), 1u) << "the view-only viewer's click must not land";
    EXPECT_FALSE(viewerGot(*alice, "refused"));
    EXPECT_FALSE(viewerGot(*alice, "clk")) << "the clock answer goes to the asker alone";
    for (const auto& m : bob->messages()) {
        if (m.type == "clk") {
            EXPECT_FALSE(m.reliable) << "the clock answer is lossy";
        }
    }

    // The leg shuts down under its holder: the floor is free and no longer gates anyone, so the
    // next session's viewers are not held to a gate the ended one armed.
    ASSERT_TRUE(Publisher::hostFloor().armed());
    await(lan->shutdown(), 15s);
    EXPECT_TRUE(lines("lan").has("floor: released alice-viewer-a's control as this leg shut down"))
        << lines("lan").dump();
    EXPECT_EQ(Publisher::hostFloor().holder(), std::nullopt);
    EXPECT_FALSE(Publisher::hostFloor().armed());
}

// Under the multi-device lease a freed lease goes by itself only to a device still showing this
// machine: a viewer whose window is hidden is passed over, and the lease waits for a claim.
TEST_F(PublisherLegTest, AFreedLeaseIsNotHandedToAViewerWhoseWindowIsHidden)
{
    tuneLeg_ = [](PublisherOptions& options) {
        options.admission.leaseEnabled = [] { return true; };
        options.admission.multiViewer = [] { return true; };
        options.admission.loneSeatSettle = 0.3;
        options.admission.logTap = options.logTap;
    };
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto holder = viewer("holder-viewer-a");
    auto away = viewer("away-viewer-b");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 2; }, 15s));

    await(away->sendJson({ { "t", "watching" }, { "on", false } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").contains("watching: away-viewer-b is connected but its window is hidden");
        },
        10s))
        << lines("lan").dump();
    await(holder->sendJson({ { "t", "move" }, { "x", 0.5 }, { "y", 0.5 } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return HostLease::shared().state().seat == "holder-viewer-a"; }, 10s))
        << lines("lan").dump();

    await(holder->leave(), 10s);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").contains("devices with a visible window; waiting for a claim (C8)")
                || HostLease::shared().state().seat == "away-viewer-b";
        },
        15s))
        << lines("lan").dump();
    EXPECT_NE(HostLease::shared().state().seat, "away-viewer-b");
    EXPECT_TRUE(lines("lan").contains("lease: free and 0 devices with a visible window"))
        << lines("lan").dump();
}

// Under the lease, of the seats that know it only the holder's device counts: a seat learning the
// lease and the lease moving from one viewer to the other recount the leg's watchers and decide
// its codec again at once (here: H.265 only while the viewer that declared it counts alone).
TEST_F(PublisherLegTest, ALeaseMoveRecountsTheWatchersAndDecidesTheCodecAgain)
{
    tuneLeg_ = [](PublisherOptions& options) {
        options.admission.leaseEnabled = [] { return true; };
        options.admission.multiViewer = [] { return true; };
        options.admission.logTap = options.logTap;
    };
    auto lan = leg("lan");
    auto watching = std::make_shared<std::vector<int>>();
    auto watchingLock = std::make_shared<std::mutex>();
    lan->setOnWatchersChanged([watching, watchingLock](int count) {
        std::lock_guard guard(*watchingLock);
        watching->push_back(count);
    });
    const auto announced = [&] {
        std::lock_guard guard(*watchingLock);
        return *watching;
    };
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s));
    auto ana = viewer("ana-viewer-a");
    auto bo = viewer("bo-viewer-b");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 2; }, 15s));
    ASSERT_TRUE(pumpUntil([&] { return !announced().empty() && announced().back() == 2; }, 15s));
    lan->codecDeclarations().declare("ana-viewer-a", true, std::nullopt);
    lan->reconcileCodec(std::nullopt);
    EXPECT_EQ(lan->videoCodec(), "h264"); // bo declared nothing and counts

    // Ana drives with a generation: she knows the lease and holds it. Bo does not know it yet.
    const auto gen = [] { return HostLease::shared().state().gen; };
    await(ana->sendJson({ { "t", "move" }, { "x", 0.5 }, { "y", 0.5 }, { "g", gen() } }, true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return HostLease::shared().state().seat == "ana-viewer-a"; }, 10s))
        << lines("lan").dump();
    // Bo asks for the lease: now he knows it without holding it, and only Ana counts.
    await(bo->sendJson({ { "t", "leaseStatus" } }, true, { "mac-host-lan" }), 10s);
    EXPECT_TRUE(pumpUntil([&] { return lan->videoCodec() == "h265" && lan->published(); }, 30s))
        << lines("lan").dump();
    EXPECT_TRUE(pumpUntil([&] { return announced().back() == 1; }, 10s)) << announced().size();

    // Bo drives with the current generation: the lease moves to him, and H.265 goes with Ana.
    const std::size_t before = announced().size();
    await(bo->sendJson({ { "t", "move" }, { "x", 0.4 }, { "y", 0.4 }, { "g", gen() } }, true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return HostLease::shared().state().seat == "bo-viewer-b"; }, 10s))
        << lines("lan").dump();
    EXPECT_TRUE(pumpUntil([&] { return lan->videoCodec() == "h264" && lan->published(); }, 30s))
        << lines("lan").dump();
    EXPECT_TRUE(pumpUntil([&] { return announced().size() > before; }, 10s)) << "no watchers after the move";
    EXPECT_EQ(announced().back(), 1);
}

TEST_F(PublisherLegTest, TheJoinBurstReachesTheViewerInOrder)
{
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto typesText = [&] {
        std::string all;
        for (const auto& t : watcher->types())
            all += t + " ";
        return all;
    };
    // The leg's own messages from the floor on, in arrival order (other viewers send none here).
    // The burst opens with the floor. The host's name and state the leg sends to the room as it
    // starts may reach a viewer that joined during the start, anywhere in its burst; the burst's
    // own name follows its displays.
    const auto burstTypes = [&] {
        std::vector<std::string> types;
        bool opened = false;
        for (const auto& m : watcher->messages()) {
            opened = opened || m.type == "floor";
            if (opened)
                types.push_back(m.type);
        }
        return types;
    };
    const auto first = [](const std::vector<std::string>& types, const std::string& type, size_t from = 0) {
        const auto start = types.begin() + static_cast<long>(std::min(from, types.size()));
        return static_cast<size_t>(std::find(start, types.end(), type) - types.begin());
    };
    const auto nameAfterDisplays = [&](const std::vector<std::string>& types) {
        const size_t displays = first(types, "displays");
        return displays < types.size() && first(types, "host", displays + 1) < types.size();
    };
    // The outbox's messages and the directly published ones travel apart: wait for both.
    const auto complete = [&] {
        const auto types = burstTypes();
        return nameAfterDisplays(types) && first(types, "clipnote") < types.size();
    };
    ASSERT_TRUE(pumpUntil(complete, 20s)) << typesText();
    for (const auto& m : watcher->messages()) {
        EXPECT_EQ(m.from, "mac-host-lan");
        EXPECT_EQ(m.topic, "control");
        EXPECT_TRUE(m.reliable) << m.type;
    }
    const std::vector<std::string> burst = burstTypes();
    std::string seen;
    for (const auto& t : burst)
        seen += t + " ";
    // Admission's floor, occupants and clipboard note go out through the outbox in that order; the
    // displays and the host's name follow.
    for (const auto* type : { "floor", "occupants", "clipnote", "displays", "host" })
        EXPECT_LT(first(burst, type), burst.size()) << type << " missing: " << seen;
    EXPECT_LT(first(burst, "occupants"), first(burst, "clipnote")) << seen;
}

// A viewer that lost the join burst asks "listDisplays" until it hears the host's displays: the
// leg answers with its displays, its name and its state, in that order.
TEST_F(PublisherLegTest, AViewerThatMissedTheJoinBurstAsksForItAndHearsItAgain)
{
    test::UnlockedHostState unlocked;
    HostStateWatch& hostState = unlocked.watch;
    tuneLeg_ = [&hostState](PublisherOptions& options) { options.hostState = &hostState; };
    auto lan = leg("lan");
    // The leg ends before the watch it reads goes, whatever the test's outcome.
    test::ShutDownFirst shutDownFirst { lan };
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    const auto typesText = [&] {
        std::string all;
        for (const auto& t : watcher->types())
            all += t + " ";
        return all;
    };
    const auto count = [&](const std::string& type) {
        const auto types = watcher->types();
        return std::count(types.begin(), types.end(), type);
    };
    // The burst and its displays again 2 s later have come and gone.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").hasPrefix("displays: sent (2 s after a viewer joined)")
                && count("hoststate") >= 1;
        },
        20s))
        << typesText() << "\n"
        << lines("lan").dump();

    const size_t before = watcher->messages().size();
    await(watcher->sendJson({ { "t", "listDisplays" } }, true, { "mac-host-lan" }), 10s);
    const auto handshakeAfterTheAsk = [&] {
        const std::vector<std::string> wanted { "displays", "host", "hoststate" };
        size_t next = 0;
        for (const auto& m : watcher->messagesFrom(before))
            if (next < wanted.size() && m.type == wanted[next])
                ++next;
        return next == wanted.size();
    };
    // The answer's displays are logged once written; its name and state follow them.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return lines("lan").hasPrefix("displays: sent (asked by viewer-1) to 1 viewer(s)")
                && handshakeAfterTheAsk();
        },
        20s))
        << typesText() << "\n"
        << lines("lan").dump();
    EXPECT_TRUE(
        lines("lan").has("displays: viewer-1 asked for the handshake again (no caps yet on its side)"))
        << lines("lan").dump();
    for (const auto& m : watcher->messagesFrom(before)) {
        if (m.type == "hoststate") {
            EXPECT_EQ(nlohmann::json::parse(m.data).value("kovraLocked", true), false) << m.data;
        }
    }
}

TEST_F(PublisherLegTest, ASignallingDropAndARoomReconnectKeepTheCaptureLive)
{
    auto lan = leg("lan");
    const std::string url = server_.url();
    await(lan->run(url, server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(test::picturesFollowTheScreen(*watcher, 10, 3, 45s)) << lines("lan").dump();

    // The signalling socket dies under the leg: the room resumes by itself, the capture runs on.
    ASSERT_EQ(server_.control("drop_socket", "mac-host-lan"), 200);
    int64_t frames = streamer_->frameCount();
    EXPECT_TRUE(pumpUntil([&] { return streamer_->frameCount() > frames + 10; }, 10s));
    EXPECT_TRUE(test::picturesFollowTheScreen(*watcher, 10, 3, 45s)) << lines("lan").dump();

    // A reconnect in place: the same room object, the capture never stops, the track comes back.
    frames = streamer_->frameCount();
    await(lan->reconnectRoom(url, server_.token("mac-host-lan")), 30s);
    EXPECT_TRUE(lines("lan").has("reconnectRoom → " + url + " (capture stays live)")) << lines("lan").dump();
    EXPECT_TRUE(lines("lan").has("reconnected room 'desk'")) << lines("lan").dump();
    EXPECT_TRUE(streamer_->wantCapture());
    EXPECT_TRUE(pumpUntil([&] { return lan->published(); }, 30s)) << lines("lan").dump();
    EXPECT_GT(streamer_->frameCount(), frames);
    // The capture fed the leg throughout: the new publication's encoder gets frames at once.
    frames = streamer_->frameCount();
    EXPECT_TRUE(pumpUntil([&] { return streamer_->frameCount() > frames + 10; }, 10s));
    EXPECT_EQ(lines("lan").count("capture: released, 1 leg(s) still watching — capture stays up"), 0);
}

// A viewer's first H.265 declaration is answered with the occupants, whether or not the codec
// changes for it: with the codec held at H.264 nothing republishes, and the declaration's answer
// is the viewer's only word that it was counted (and, after a lost greeting, who else watches).
TEST_F(PublisherLegTest, AFirstH265DeclarationIsAnsweredWithTheOccupantsWhenTheCodecStays)
{
    tuneLeg_ = [](PublisherOptions& options) {
        auto env = platform::currentEnvironment();
        env["KOVRA_CODEC"] = "h264";
        options.env = env;
    };
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s));
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    const auto greeted = [&] {
        const auto types = watcher->types();
        return std::count(types.begin(), types.end(), "occupants") > 0;
    };
    ASSERT_TRUE(pumpUntil(greeted, 20s)) << lines("lan").dump();

    const size_t before = watcher->messages().size();
    await(watcher->sendJson({ { "t", "cap" }, { "h265", true } }, true, { "mac-host-lan" }), 10s);
    const auto declaredOccupants = [&] {
        for (const auto& m : watcher->messagesFrom(before)) {
            if (m.type != "occupants")
                continue;
            const auto list = nlohmann::json::parse(m.data).value("list", nlohmann::json::array());
            for (const auto& entry : list)
                if (entry.value("id", "") == "viewer-1" && entry.value("h265", false))
                    return true;
        }
        return false;
    };
    EXPECT_TRUE(pumpUntil(declaredOccupants, 20s)) << lines("lan").dump();
    EXPECT_EQ(lan->videoCodec(), "h264");
}

} // namespace
} // namespace kovra
