// A host leg's control channel end to end: scripted viewers on the stand-in server drive a leg
// under Xvfb. Picture verbs from the floor holder change the frame rate and size the viewer
// decodes; the holder's click lands on the desktop while a view-only viewer's does not; the join
// burst arrives in order and tells the clipboard count, the front application and the session's
// state; a freed lease passes over a hidden window; a signalling drop and a room reconnect keep the capture
// live; sound on sends what the machine plays (the simulated system sound's tone) in the leg's audio track;
// More Space builds a (simulated) screen of the viewer's size and refuses a second device; a capture moved to
// one application's windows and back is announced to the viewer; a tone played into a PulseAudio null sink is
// heard at its frequency; view-all publishes the other display as its own track; the host's copies reach the
// viewer through the clipboard relay.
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

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using test::await;
using test::PublisherLegTest;
using test::pumpUntil;
using test::ScriptedViewer;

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

bool viewerGot(const ScriptedViewer& viewer, const std::string& type)
{
    const auto types = viewer.types();
    return std::find(types.begin(), types.end(), type) != types.end();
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

/// The first channel of the audio a viewer receives: frames, loudest sample and zero crossings.
class HeardSound : public parlane::AudioRenderer {
public:
    void render(const platform::AudioPcmBuffer& buffer) override
    {
        std::lock_guard lock(mutex_);
        rate_ = buffer.format().sampleRate;
        const auto* ints = buffer.int16ChannelData(0);
        const auto* floats = buffer.floatChannelData(0);
        for (uint32_t i = 0; i < buffer.frameLength() && (ints || floats); ++i) {
            const double v = ints ? ints[i] / 32768.0 : floats[i];
            peak_ = std::max(peak_, std::abs(v));
            if (std::abs(v) < 0.005) {
                ++quiet_;
            } else {
                // Signs of the sounding samples alone, across the quiet ones between them.
                if ((v >= 0) != (lastLoud_ >= 0))
                    ++loudCrossings_;
                lastLoud_ = v;
            }
            if ((v >= 0) != (last_ >= 0))
                ++crossings_;
            last_ = v;
        }
        frames_ += buffer.frameLength();
    }
    void restart()
    {
        std::lock_guard lock(mutex_);
        frames_ = crossings_ = quiet_ = loudCrossings_ = 0;
        peak_ = 0;
    }
    /// The frequency within the sounding stretches (a ring that ran short pads with silence).
    double loudToneHz() const
    {
        std::lock_guard lock(mutex_);
        const int64_t loud = frames_ - quiet_;
        return loud > 0 ? loudCrossings_ / 2.0 / (double(loud) / rate_) : 0;
    }
    /// The share of near-silent samples.
    double quietShare() const
    {
        std::lock_guard lock(mutex_);
        return frames_ > 0 ? double(quiet_) / double(frames_) : 0;
    }
    double seconds() const
    {
        std::lock_guard lock(mutex_);
        return rate_ > 0 ? double(frames_) / rate_ : 0;
    }
    double peak() const
    {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    double toneHz() const
    {
        std::lock_guard lock(mutex_);
        return frames_ > 0 ? crossings_ / 2.0 / (double(frames_) / rate_) : 0;
    }

private:
    mutable std::mutex mutex_;
    double rate_ = 0;
    int64_t frames_ = 0;
    int64_t crossings_ = 0;
    int64_t quiet_ = 0;
    int64_t loudCrossings_ = 0;
    double lastLoud_ = 0;
    double peak_ = 0;
    double last_ = 0;
};

/// The audio track `from` publishes to `viewer`, once subscribed.
std::shared_ptr<parlane::RemoteAudioTrack> audioFrom(const ScriptedViewer& viewer, const std::string& from)
{
    for (const auto& [identity, participant] : viewer.room()->remoteParticipants()) {
        if (identity.stringValue() != from)
            continue;
        for (const auto& publication : participant->audioTracks()) {
            if (auto track = std::dynamic_pointer_cast<parlane::RemoteAudioTrack>(publication->track()))
                return track;
        }
    }
    return nullptr;
}

TEST_F(PublisherLegTest, SoundOnSendsWhatTheMachinePlaysAndOffFreesTheSeat)
{
    // The machine plays a 1 kHz tone (the simulated system sound); the simulated microphone, which
    // the track would carry without the injector, hums at 440 Hz.
    ::setenv("KOVRA_AUDIO_BACKEND", "sim", 0);
    capture_->setSystemAudioMaker([](const platform::SystemAudioCaptureOptions& options) {
        auto tone = options;
        tone.simToneHz = 1000;
        return platform::makeSystemAudioCapture(platform::SystemAudioBackend::sim, tone);
    });
    parlane::LocalParticipant::setAudioEngineAvailability(
        parlane::AudioEngineAvailability::defaultAvailability());
    struct NoAudioAfter {
        ~NoAudioAfter()
        {
            parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        }
    } restore;

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));

    send({ { "t", "audio" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("audio: ON (system audio → phone)"); }, 20s))
        << lines("lan").dump();
    EXPECT_EQ(KovraAudioSeat::shared().holder(), KovraAudioClaim::systemAudioToViewer);
    std::shared_ptr<parlane::RemoteAudioTrack> track;
    ASSERT_TRUE(pumpUntil([&] { return (track = audioFrom(*watcher, "mac-host-lan")) != nullptr; }, 20s));
    auto heard = std::make_shared<HeardSound>();
    track->addAudioRenderer(heard);
    ASSERT_TRUE(pumpUntil([&] { return heard->seconds() > 1.5; }, 20s)) << heard->seconds();
    // The first moments may still be the ring filling up; judge a later stretch.
    heard->restart();
    ASSERT_TRUE(pumpUntil([&] { return heard->seconds() > 1.0; }, 20s));
    EXPECT_GT(heard->peak(), 0.05);
    EXPECT_NEAR(heard->toneHz(), 1000, 100);

    // A second on changes nothing; off mutes the track and gives the seat back.
    send({ { "t", "audio" }, { "on", true } });
    send({ { "t", "audio" } });
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("audio: OFF"); }, 20s)) << lines("lan").dump();
    EXPECT_EQ(lines("lan").count("audio: ON (system audio → phone)"), 1);
    EXPECT_EQ(KovraAudioSeat::shared().holder(), std::nullopt);
    pumpUntil([] { return false; }, 500ms);
    heard->restart();
    pumpUntil([] { return false; }, 1s);
    EXPECT_LT(heard->peak(), 0.05) << "sound after off: " << heard->toneHz() << " Hz";
}

// The machine's own sound server road: a tone played into a PulseAudio null sink is recorded from
// its monitor and heard by the viewer at the tone's frequency.
TEST_F(PublisherLegTest, SoundOnSendsAToneFromAPulseAudioNullSinkAtItsFrequency)
{
    test::PrivateSoundServer sound;
    if (!sound.start() || QStandardPaths::findExecutable("pacat").isEmpty())
        GTEST_SKIP() << "no pulseaudio daemon or pacat";
    ::setenv("KOVRA_AUDIO_BACKEND", "sim", 0);
    capture_->setSystemAudioMaker(
        [server = sound.server()](const platform::SystemAudioCaptureOptions& options) {
            auto pulse = options;
            pulse.server = server;
            return platform::makeSystemAudioCapture(platform::SystemAudioBackend::pulse, pulse);
        });
    parlane::LocalParticipant::setAudioEngineAvailability(
        parlane::AudioEngineAvailability::defaultAvailability());
    struct NoAudioAfter {
        ~NoAudioAfter()
        {
            parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        }
    } restore;

    // Eight seconds of a 700 Hz tone, played from the start so the monitor never falls silent.
    QTemporaryDir dir;
    constexpr int toneRate = 48000;
    QByteArray pcm(toneRate * 8 * 2 * static_cast<int>(sizeof(float)), 0);
    auto* out = reinterpret_cast<float*>(pcm.data());
    for (int i = 0; i < toneRate * 8; ++i)
        out[2 * i] = out[2 * i + 1]
            = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 700 * i / toneRate));
    QFile file(dir.filePath("tone.raw"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(pcm) == pcm.size());
    file.close();

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));

    // Started by fork and exec, like every child of these tests (see ZadivurServerChild).
    platform::ProcessSpec play;
    play.program = "pacat";
    play.arguments = { "--server=" + sound.server(), "--playback", "--device=speakers", "--format=float32le",
        "--rate=48000", "--channels=2", "--raw", dir.filePath("tone.raw").toStdString() };
    const std::unique_ptr<platform::ChildProcess> player = platform::ChildProcess::start(play);
    struct StopPlayer {
        platform::ChildProcess& p;
        ~StopPlayer() { p.stop(std::chrono::seconds(3)); }
    } stopPlayer { *player };

    send({ { "t", "audio" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("audio: ON (system audio → phone)"); }, 20s))
        << lines("lan").dump();
    std::shared_ptr<parlane::RemoteAudioTrack> track;
    ASSERT_TRUE(pumpUntil([&] { return (track = audioFrom(*watcher, "mac-host-lan")) != nullptr; }, 20s));
    auto heard = std::make_shared<HeardSound>();
    track->addAudioRenderer(heard);
    ASSERT_TRUE(pumpUntil([&] { return heard->seconds() > 1.5; }, 20s)) << heard->seconds();
    heard->restart();
    ASSERT_TRUE(pumpUntil([&] { return heard->seconds() > 1.0; }, 20s));
    EXPECT_GT(heard->peak(), 0.05);
    EXPECT_NEAR(heard->loudToneHz(), 700, 70) << "quiet share " << heard->quietShare();
    EXPECT_LT(heard->quietShare(), 0.5) << "mostly the tone, not silence";
    send({ { "t", "audio" } });
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("audio: OFF"); }, 20s)) << lines("lan").dump();
}

TEST_F(PublisherLegTest, MoreSpaceBuildsTheViewersSizeRemembersItsDisplayAndRefusesASecondDevice)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs() == std::vector<std::string> { "viewer-1" }; }, 20s));
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    auto shapes = [&] {
        std::vector<std::string> out;
        for (const auto& [id, shape] : displays->displays())
            out.push_back(std::to_string(shape.pixelW) + "x" + std::to_string(shape.pixelH));
        return out;
    };

    const auto displaysHeard = [](const ScriptedViewer& v) {
        const auto heard = v.messages();
        return std::count_if(heard.begin(), heard.end(), [](const auto& m) { return m.type == "displays"; });
    };
    const auto heardBefore = displaysHeard(*watcher);
    await(watcher->sendJson({ { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 }, { "scale", 2 },
                                { "disp", "studio-1" }, { "dev", "Studio" } },
              true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { "2560x1600" }; }, 20s))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("fitScreen: built the 2560x1600 fit screen for viewer-1"))
        << lines("lan").dump();
    // The build is timed from the ask and its size recorded under the declared device.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").contains(
                "device-studio has had 2560x1600 1 time(s); its display is new here");
        },
        10s))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("fitScreen: built in ")) << lines("lan").dump();
    EXPECT_TRUE(pumpUntil([&] { return displaysHeard(*watcher) > heardBefore; }, 10s))
        << "the leg's viewers hear of the new screen";

    await(watcher->sendJson({ { "t", "fitScreen" }, { "on", false } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes().empty(); }, 20s)) << lines("lan").dump();
    EXPECT_TRUE(
        lines("lan").has("fitScreen: put back the 2560x1600 fit screen of viewer-1 (the viewer turned More "
                         "Space off)"))
        << lines("lan").dump();

    auto lastRefusal = [&] {
        nlohmann::json reply;
        for (const auto& m : watcher->messages())
            if (m.type == "refused")
                reply = nlohmann::json::parse(m.data);
        return reply;
    };

    // The device as an extra screen instead: More Space waits until that is turned off.
    await(watcher->sendJson({ { "t", "extendScreen" }, { "pxW", 2732 }, { "pxH", 2048 }, { "model", "iPad" },
                                { "idiom", "pad" } },
              true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { "2732x2048" }; }, 20s))
        << lines("lan").dump();
    await(watcher->sendJson(
              { { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 } }, true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return viewerGot(*watcher, "refused"); }, 20s)) << lines("lan").dump();
    EXPECT_EQ(lastRefusal()["reason"], "extendScreen");
    await(watcher->sendJson({ { "t", "extendScreen" }, { "on", false } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes().empty(); }, 20s)) << lines("lan").dump();
    // The put-back is logged once the display operation has finished, just after the screen went;
    // an "off" that arrives while the build still moves the capture is the build's own release.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return lines("lan").contains("extendScreen: put back the 2732x2048 extra screen of viewer-1 (the "
                                         "viewer turned its extra screen off");
        },
        5s))
        << lines("lan").dump();

    // The display was remembered: naming it without a size builds its size at once.
    await(watcher->sendJson({ { "t", "fitScreen" }, { "disp", "studio-1" }, { "dev", "Studio" } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { "2560x1600" }; }, 20s))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("fitScreen: viewer-1 named a saved display (studio-1"))
        << lines("lan").dump();

    // With a second device watching, one display has one size: a new size is refused.
    auto other = viewer("viewer-2", R"({"device":"d2"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 2; }, 20s));
    await(watcher->sendJson(
              { { "t", "fitScreen" }, { "pxW", 1920 }, { "pxH", 1080 } }, true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return lastRefusal()["reason"] == "multipleViewers"; }, 20s))
        << lines("lan").dump();
    EXPECT_EQ(lastRefusal()["verb"], "fitScreen");
    EXPECT_EQ(shapes(), std::vector<std::string> { "2560x1600" });

    // Once the other device's person has been away five minutes, it no longer holds the shape.
    await(other->sendJson({ { "t", "hereIdle" }, { "idle", 400 } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").contains("hereIdle: viewer-2"); }, 10s))
        << lines("lan").dump();
    await(watcher->sendJson(
              { { "t", "fitScreen" }, { "pxW", 1920 }, { "pxH", 1080 } }, true, { "mac-host-lan" }),
        10s);
    EXPECT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { "1920x1080" }; }, 20s))
        << lines("lan").dump();
}

// Where the fit screen is a RandR monitor, the shared capture moves onto it: the viewer's picture
// is the fit screen until More Space is off, and the host's screen again after.
TEST_F(PublisherLegTest, MoreSpaceOnAMonitorMovesThePictureOntoItAndBack)
{
    auto monitors = platform::X11VirtualDisplays::open(display_->display());
    ASSERT_TRUE(monitors) << "this Xvfb has no room for a monitor";
    FitState::shared().useDisplays(monitors);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs() == std::vector<std::string> { "viewer-1" }; }, 20s));
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    const auto pictureIs = [&](int w, int h) {
        return pumpUntil(
            [&] {
                const auto p = watcher->pictures();
                return p.frames > 0 && p.width == w && p.height == h;
            },
            20s);
    };
    ASSERT_TRUE(pictureIs(640, 480)) << lines("lan").dump();
    const uint32_t own = streamer_->capturedDisplayID();

    await(watcher->sendJson({ { "t", "fitScreen" }, { "pxW", 1280 }, { "pxH", 800 }, { "scale", 1 } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(
        pumpUntil([&] { return lines("lan").contains("fitScreen: capture moved onto display "); }, 20s))
        << lines("lan").dump();
    EXPECT_NE(streamer_->capturedDisplayID(), own);
    EXPECT_TRUE(pictureIs(1280, 800)) << watcher->pictures().width << "x" << watcher->pictures().height;

    await(watcher->sendJson({ { "t", "fitScreen" }, { "on", false } }, true, { "mac-host-lan" }), 10s);
    EXPECT_TRUE(pumpUntil([&] { return streamer_->capturedDisplayID() == own; }, 20s)) << lines("lan").dump();
    EXPECT_TRUE(pictureIs(640, 480));
    EXPECT_EQ(monitors->current(), std::nullopt) << "the monitor is gone";
}

// The Mac that turned More Space on leaves: its fit screen waits for the same Mac's next seat,
// which takes it over without a rebuild; when that seat leaves and nobody comes, it is put back.
TEST_F(PublisherLegTest, AMacsFitScreenWaitsForItsNextSeatAndGoesWhenNobodyClaimsIt)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    FitState::shared().setSeatMoveGrace(3s);
    struct BackToDefault {
        ~BackToDefault()
        {
            FitState::shared().useDisplays(nullptr);
            FitState::shared().setSeatMoveGrace(12s);
        }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto first = viewer("mac-viewer-aa11-1", R"({"device":"aa11"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(first->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "mac-viewer-aa11-1"; }, 10s));
    await(first->sendJson({ { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 }, { "scale", 2 } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().size() == 1; }, 20s)) << lines("lan").dump();
    const auto built = displays->displays().begin()->first;

    await(first->leave(), 10s);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").has("fitScreen: mac-viewer-aa11-1 left; keeping the display up to 3s for the "
                                    "same Mac to claim on its next seat");
        },
        20s))
        << lines("lan").dump();
    auto second = viewer("mac-viewer-aa11-2", R"({"device":"aa11"})");
    // The join's claim hands the kept display over (admission logs it on its own line).
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto held = FitState::shared().holder();
            return held && held->owner == "mac-viewer-aa11-2";
        },
        20s))
        << lines("lan").dump();
    EXPECT_EQ(FitState::shared().transit(), std::nullopt);
    ASSERT_EQ(displays->displays().size(), 1u);
    EXPECT_EQ(displays->displays().begin()->first, built) << "nothing was rebuilt";

    await(second->leave(), 10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().empty(); }, 30s)) << lines("lan").dump();
    EXPECT_TRUE(lines("lan").has("fitScreen: no Mac claimed the display mac-viewer-aa11-2 left within 3s"))
        << lines("lan").dump();
    EXPECT_TRUE(
        lines("lan").contains("fit screen of mac-viewer-aa11-2 (the device that turned More Space on left)"))
        << lines("lan").dump();
}

// One display has one shape: a Mac of another device joining a Mac's fit screen gives the host
// its own screen back (the fit return watch), and the second viewer's own fit ask is refused.
TEST_F(PublisherLegTest, AnotherMacJoiningGivesTheHostItsOwnScreenBack)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto first = viewer("mac-viewer-aa11-1", R"({"device":"aa11"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(first->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "mac-viewer-aa11-1"; }, 10s));
    await(first->sendJson({ { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 }, { "scale", 2 } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().size() == 1; }, 20s)) << lines("lan").dump();

    auto other = viewer("lan-viewer-bb22-1", R"({"device":"bb22"})");
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().empty(); }, 20s)) << lines("lan").dump();
    EXPECT_TRUE(
        lines("lan").has("fitScreen: another viewer joined a Mac's fit screen — putting this Mac's own "
                         "screen back (one display has one shape)"))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("(another Mac viewer joined)")) << lines("lan").dump();
    EXPECT_FALSE(FitState::shared().holder().has_value());
}

TEST_F(PublisherLegTest, TheViewerHearsWhatTheCaptureShowsWhenItMovesToAnAppAndBack)
{
    // The leg's desktop: an editor with one window over the top-left quarter of the captured screen.
    auto desk = std::make_shared<platform::SimWorkspace>();
    platform::DisplayInfo screen;
    screen.displayId = streamer_->capturedDisplayID();
    screen.width = 640;
    screen.height = 480;
    screen.frame = { 0, 0, 640, 480 };
    desk->setDisplays({ screen });
    platform::WorkspaceApp editor;
    editor.processId = 41;
    editor.bundleId = "org.example.Editor";
    desk->setRunning({ editor });
    platform::WindowInfo window;
    window.frame = { 0, 0, 320, 240 };
    window.isOnScreen = true;
    window.owningApplication = platform::RunningApplicationInfo { 41, "editor", "Editor" };
    desk->setWindows({ window });
    tuneLeg_ = [desk](PublisherOptions& options) { options.workspace = desk; };

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    auto notices = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& m : watcher->messages()) {
            if (m.type == "captureTarget")
                out.push_back(nlohmann::json::parse(m.data));
        }
        return out;
    };

    send({ { "t", "captureApp" }, { "bundle", "org.example.Editor" } });
    ASSERT_TRUE(pumpUntil([&] { return notices().size() == 1; }, 20s)) << lines("lan").dump();
    const auto app = notices().front();
    EXPECT_EQ(app["mode"], "app");
    EXPECT_EQ(app["ok"], true);
    EXPECT_DOUBLE_EQ(app["w"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(app["h"].get<double>(), 0.5);
    EXPECT_EQ(streamer_->captureAppBundleID(), std::optional<std::string>("editor"));

    send({ { "t", "captureDisplay" } });
    ASSERT_TRUE(pumpUntil([&] { return notices().size() == 2; }, 20s)) << lines("lan").dump();
    EXPECT_EQ(notices().back(),
        (nlohmann::json {
            { "t", "captureTarget" }, { "mode", "display" }, { "bundle", "" }, { "ok", false } }));
    EXPECT_EQ(streamer_->captureAppBundleID(), std::nullopt);
    EXPECT_TRUE(lines("lan").has("capture: back to whole display")) << lines("lan").dump();
    EXPECT_TRUE(test::picturesFollowTheScreen(*watcher, 5, 2, 30s)) << "the picture goes on after both moves";
}

} // namespace
} // namespace kovra

namespace kovra {
namespace {

// View-all on a desktop of two monitors: the display the capture does not show gets its own
// "display:<id>" track after its second frame; the viewer receives it beside the screen track.
TEST_F(PublisherLegTest, ViewAllPublishesTheOtherDisplayAsItsOwnTrackOnce)
{
    auto xrandr = [&](const QStringList& arguments) {
        platform::ProcessSpec job;
        job.program = "xrandr";
        job.arguments = { "-d", display_->display() };
        for (const QString& argument : arguments)
            job.arguments.push_back(argument.toStdString());
        return platform::runProcess(job, std::chrono::seconds(10), 1 << 16).status.succeeded();
    };
    if (QStandardPaths::findExecutable("xrandr").isEmpty())
        GTEST_SKIP() << "no xrandr";
    ASSERT_TRUE(xrandr({ "--setmonitor", "SIDE", "320/100x240/75+320+240", "none" }));
    struct DropMonitor {
        std::function<bool(const QStringList&)> run;
        ~DropMonitor() { run({ "--delmonitor", "SIDE" }); }
    } dropMonitor { xrandr };
    const std::string x11 = display_->display();
    tuneLeg_ = [x11](PublisherOptions& options) {
        options.makeSecondaryStreamer = [x11] {
            ScreenStreamerOptions own;
            std::shared_ptr<platform::ScreenCapture> capture = platform::X11ScreenCapture::open(x11);
            own.capture = capture;
            own.displays = std::shared_ptr<platform::Displays>(platform::X11Displays::open(x11));
            own.contentCache = ShareableContentCache::make(capture, std::chrono::milliseconds(0));
            return ScreenStreamer::create(true, own);
        };
    };
    const uint32_t primary = streamer_->capturedDisplayID();
    const auto listed = await(streamer_->listDisplays(), 10s);
    ASSERT_EQ(listed.size(), 2u);
    const uint32_t side = listed[0].id == primary ? listed[1].id : listed[0].id;

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    send({ { "t", "viewAll" } });
    send({ { "t", "viewAll" } });
    const std::string trackName = "display:" + std::to_string(side);
    ASSERT_TRUE(
        pumpUntil([&] { return lines("lan").hasPrefix("viewAll: PUBLISHED " + trackName + " sid="); }, 20s))
        << lines("lan").dump();
    EXPECT_EQ(
        lines("lan").count("viewAll: 1 secondary stream(s) up (primary " + std::to_string(primary) + ")"), 1)
        << "a second viewAll does nothing\n"
        << lines("lan").dump();
    auto hasSideTrack = [&] {
        for (const auto& [identity, participant] : watcher->room()->remoteParticipants()) {
            for (const auto& publication : participant->videoTracks()) {
                if (identity.stringValue() == "mac-host-lan" && publication->name() == trackName)
                    return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(pumpUntil(hasSideTrack, 20s));

    // "display" ends view-all: the side track goes, the capture moves to that display and the
    // viewer is told the displays again.
    const auto displaysCount = [&] {
        const auto types = watcher->types();
        return std::count(types.begin(), types.end(), "displays");
    };
    const auto displaysBefore = displaysCount();
    send({ { "t", "display" }, { "id", side } });
    EXPECT_TRUE(pumpUntil([&] { return !hasSideTrack(); }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return streamer_->capturedDisplayID() == side; }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return displaysCount() > displaysBefore; }, 20s));
}

} // namespace
} // namespace kovra

namespace kovra {
namespace {

// The leg's injector as run wires it: "openApp" starts an application of the host's catalogue from
// its desktop entry and refuses any other; typed text and a Command-V leave paste notes that
// describe the text and the clipboard without their words.
TEST_F(PublisherLegTest, TheInjectorOpensCatalogueAppsAndLeavesPasteNotes)
{
    test::ClipboardRig clipboard;
    clipboard.board->setContent({ { "text/plain", "on the board" } });
    auto desk = std::make_shared<platform::SimWorkspace>();
    platform::DesktopEntry editor;
    editor.desktopId = "org.example.Editor";
    editor.name = "Editor";
    editor.file = "/usr/share/applications/org.example.Editor.desktop";
    editor.exec = "editor";
    desk->setInstalled({ editor });
    auto injected = std::make_shared<test::LegLines>();
    tuneLeg_ = [desk, &clipboard, injected](PublisherOptions& options) {
        options.workspace = desk;
        options.clipboardWatch = clipboard.watch.get();
        options.makeInjector = [injected] {
            InputInjector::Options o;
            o.poster = std::make_shared<platform::SimEventPoster>();
            o.log = injected->tap();
            return std::make_shared<InputInjector>(o);
        };
    };
    auto lan = leg("lan");
    struct ShutDownFirst {
        std::shared_ptr<Publisher> leg;
        ~ShutDownFirst()
        {
            try {
                await(leg->shutdown(), 15s);
            } catch (const std::exception&) {
            }
        }
    } shutDownFirst { lan };
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);

    lan->injector()->handleForTest(R"({"t":"openApp","app":"editor"})");
    lan->injector()->handleForTest(R"({"t":"openApp","app":"Terminal"})");
    EXPECT_EQ(desk->opened(), std::vector<std::filesystem::path> { editor.file });
    EXPECT_TRUE(injected->has("input: open app 'Editor'")) << injected->dump();
    EXPECT_TRUE(injected->has("input: open app 'Terminal' REFUSED (not in this host's app catalog)"));

    lan->injector()->handleForTest(R"({"t":"text","s":"Hi 42"})");
    lan->injector()->handleForTest(R"({"t":"key","code":9,"down":true,"flags":1048576})");
    const auto noted = [&](const std::string& part) {
        std::lock_guard lock(clipboard.mutex);
        return std::any_of(clipboard.noteLines.begin(), clipboard.noteLines.end(),
            [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(noted("host typing len=5 shape=Aa_##"));
    EXPECT_TRUE(
        pumpUntil([&] { return noted("host ⌘V arriving; pasteboard len=12 shape=aa_aaa_aaaaa"); }, 10s));
    EXPECT_FALSE(noted("Hi 42") || noted("on the board")) << "the notes carry no clipboard or typed words";
}

// A joining viewer learns the clipboard's change count, which application is in front (and again
// when another comes forward) and the session's state (and again when it changes); the leg logs
// whom it told about its occupants.
TEST_F(PublisherLegTest, TheJoinBurstTellsTheClipboardCountAndTheFrontApplication)
{
    test::ClipboardRig clipboard(std::chrono::milliseconds(100));
    clipboard.board->setContent({ { "text/plain", "first copy" } });
    clipboard.board->setContent({ { "text/plain", "second copy" } });
    auto front = FrontAppWatch::create([] { return std::optional<FrontAppWatch::Activation>(); });
    front->post({ 4321, "org.kovra.editor", "Editor" });
    std::optional<platform::SessionFacts> session = platform::SessionFacts {};
    HostStateWatch::Services sessionServices;
    sessionServices.facts = [&session] { return session; };
    sessionServices.secureInput = [] { return false; };
    sessionServices.pollInterval = std::chrono::hours(1);
    HostStateWatch hostState(sessionServices);
    tuneLeg_ = [&clipboard, front, &hostState](PublisherOptions& options) {
        options.clipboardWatch = clipboard.watch.get();
        options.frontApps = front;
        options.hostState = &hostState;
        options.admission.logTap = options.logTap;
    };
    auto lan = leg("lan");
    // The leg ends before the watches it reads go, whatever the test's outcome.
    struct ShutDownFirst {
        std::shared_ptr<Publisher> leg;
        ~ShutDownFirst()
        {
            try {
                await(leg->shutdown(), 15s);
            } catch (const std::exception&) {
            }
        }
    } shutDownFirst { lan };
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    // The burst may be written off the main thread, where the count is the one the watch last saw.
    ASSERT_TRUE(
        pumpUntil([&] { return clipboard.watch->lastChangeCount() == clipboard.board->changeCount(); }, 10s));
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto received = [&](const std::string& type) {
        std::vector<nlohmann::json> out;
        for (const auto& m : watcher->messages()) {
            if (m.type == type)
                out.push_back(nlohmann::json::parse(m.data));
        }
        return out;
    };
    ASSERT_TRUE(pumpUntil([&] { return !received("clipnote").empty() && !received("front").empty(); }, 20s))
        << lines("lan").dump();
    nlohmann::json note;
    for (const auto& n : received("clipnote"))
        if (n.value("snap", false) && note.is_null())
            note = n;
    ASSERT_FALSE(note.is_null()) << "no snapshot note";
    EXPECT_EQ(note.value("n", int64_t(-1)), clipboard.board->changeCount());
    EXPECT_GT(note.value("n", int64_t(0)), 0);
    EXPECT_EQ(received("front").front(),
        (nlohmann::json { { "t", "front" }, { "bundle", "org.kovra.editor" }, { "name", "Editor" } }));
    EXPECT_TRUE(lines("lan").hasPrefix("occupants: 1 viewer(s) on ")) << lines("lan").dump();

    front->post({ 4322, "org.kovra.terminal", "" });
    ASSERT_TRUE(
        pumpUntil([&] { return received("front").back().value("bundle", "") == "org.kovra.terminal"; }, 10s));
    EXPECT_EQ(received("front").back(),
        (nlohmann::json { { "t", "front" }, { "bundle", "org.kovra.terminal" }, { "name", "" } }));

    // The session's state: sent with the burst, and again when the session locks.
    const auto stateIs = [&](const std::string& state) {
        const auto states = received("hoststate");
        return !states.empty() && states.back().value("state", "") == state;
    };
    ASSERT_TRUE(pumpUntil([&] { return stateIs("active"); }, 10s)) << lines("lan").dump();
    session->screenLocked = true;
    hostState.refresh();
    ASSERT_TRUE(pumpUntil([&] { return stateIs("locked"); }, 10s));
    EXPECT_FALSE(received("hoststate").back().value("capturable", true));
}

// A person's copies on the host reach the leg's viewer: the notice and the text (found by the
// watch's own poll, which the leg's run starts), and an image too big for one packet as numbered
// parts in order that put the PNG back together. A coding agent's state change reaches it too.
TEST_F(PublisherLegTest, CopiedTextImagesAndAgentStatesReachTheViewerThroughTheRelays)
{
    test::ClipboardRig clipboard(std::chrono::milliseconds(100));
    AgentWatch agents;
    tuneLeg_ = [&clipboard, &agents](PublisherOptions& options) {
        options.clipboardWatch = clipboard.watch.get();
        options.agentWatch = &agents;
    };
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs() == std::vector<std::string> { "viewer-1" }; }, 20s));
    auto received = [&](const std::string& type) {
        std::vector<nlohmann::json> out;
        for (const auto& m : watcher->messages()) {
            if (m.type == type)
                out.push_back(nlohmann::json::parse(m.data));
        }
        return out;
    };

    EXPECT_EQ(clipboard.logCount("clipwatch: started"), 1);
    clipboard.board->setContent({ { "text/plain", "copied on the host" } });
    ASSERT_TRUE(pumpUntil([&] { return !received("clip").empty(); }, 10s));
    EXPECT_EQ(received("clip").front()["s"], "copied on the host");
    const auto notes = received("clipnote");
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const nlohmann::json& n) {
        return !n.contains("snap") && n["p"] == true;
    })) << "the copy notice beside the join's snapshot";

    const std::string png = test::noisyPng(160, 120);
    ASSERT_GT(png.size(), 9000u);
    clipboard.board->setContent({ { "image/png", png } });
    clipboard.tick();
    const size_t parts = (ClipBase64::encode(png).size() + 11'999) / 12'000;
    ASSERT_TRUE(pumpUntil([&] { return received("chunk").size() == parts; }, 15s))
        << received("chunk").size();
    std::string b64;
    const auto chunks = received("chunk");
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i]["i"], i) << "in order";
        EXPECT_EQ(chunks[i]["n"], parts);
        EXPECT_EQ(chunks[i]["id"], chunks[0]["id"]);
        b64 += chunks[i]["b64"].get<std::string>();
    }
    EXPECT_EQ(ClipBase64::decode(b64), png);
    EXPECT_TRUE(lines("lan").has("clip: image " + std::to_string(png.size()) + " bytes → "
        + std::to_string(parts) + " chunk packets id=" + chunks[0]["id"].get<std::string>()))
        << lines("lan").dump();

    AgentStateEvent waiting;
    waiting.state = AgentStateEvent::State::needsInput;
    waiting.app = "Terminal";
    waiting.detail = "approve the edit";
    agents.deliver(waiting);
    ASSERT_TRUE(pumpUntil([&] { return !received("agent").empty(); }, 10s));
    EXPECT_EQ(received("agent").front(), ClipRelay::agentMessage(waiting));
}

} // namespace
} // namespace kovra
