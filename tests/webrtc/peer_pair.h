// Two peer connections in one process, joined over 127.0.0.1 with trickled candidates.
#pragma once

#include "support/event_pump.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc::test {

/// Runs the event loop until `done()` or `timeoutMs`; returns done().
template <typename Pred> bool waitUntil(Pred done, int timeoutMs = 30000)
{
    kovra::test::pumpUntilUnscaled([&] { return bool(done()); }, std::chrono::milliseconds(timeoutMs));
    return done();
}

// Waits until `count` stops changing for `quietMs` (frames still in flight have landed).
template <typename Count> void waitUntilSettled(Count count, int quietMs = 400, int timeoutMs = 8000)
{
    QElapsedTimer quiet;
    quiet.start();
    auto last = count();
    kovra::test::pumpUntilUnscaled(
        [&] {
            if (auto now = count(); now != last) {
                last = now;
                quiet.restart();
            }
            return quiet.elapsed() >= quietMs;
        },
        std::chrono::milliseconds(timeoutMs));
}

// What the media stack logs while it lives (info and above).
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogLines()
    {
        setLogSink(
            [this](LogSeverity, const std::string& line) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            },
            LogSeverity::info);
    }
    ~LogLines() { setLogSink({}); }
    int count(const std::string& part)
    {
        std::lock_guard lock(mutex);
        return int(std::count_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

struct CountingRenderer : VideoRenderer {
    std::atomic<int> frames { 0 };
    std::atomic<int> width { 0 }, height { 0 };
    void renderFrame(const VideoFrame& f) override
    {
        width = f.width();
        height = f.height();
        ++frames;
    }
};

// Counts the sound played out to it: frames, the loudest sample and the last sample rate.
struct PcmSink : AudioSink {
    std::atomic<int> samples { 0 };
    std::atomic<int> rate { 0 };
    std::atomic<int> peak { 0 };
    void onData(const int16_t* s, int frames, int sampleRate, int channels) override
    {
        rate = sampleRate;
        for (int i = 0; i < frames * channels; ++i)
            peak = std::max<int>(peak, std::abs(s[i]));
        samples += frames;
    }
};

// The frames of 30 s at the ~30 fps pushFramesUntil keeps: the bound (waitUntil's) for a step of
// the media stack to show, such as a new receiver or a first picture. Idle it takes a few frames; a
// loaded machine has needed more than the 120 (four seconds) once used for it.
inline constexpr int kStepFrames = 30000 / 33;

// Pushes moving test frames at ~30 fps while the event loop runs, until `done()` or the limit.
template <typename Pred>
bool pushFramesUntil(VideoSource& source, int w, int h, Pred done, int maxFrames = 300)
{
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; n < maxFrames; ++n) {
        auto buffer = PlanarBuffer::create(w, h);
        std::fill_n(buffer->mutablePlaneData(0), size_t(w) * (h / 4), uint8_t(n * 8));
        source.pushFrame(VideoFrame(buffer, VideoRotation::rotation0, clock.nsecsElapsed()));
        const qint64 due = (n + 1) * 33;
        kovra::test::pumpUntilUnscaled(
            [&] { return clock.elapsed() >= due; }, std::chrono::milliseconds(100));
        if (done())
            return true;
    }
    return done();
}

inline StatisticsReport fetch(PeerConnection& pc)
{
    std::optional<StatisticsReport> out;
    pc.statistics([&](StatisticsReport r) { out = std::move(r); });
    waitUntil([&] { return out.has_value(); });
    return out.value_or(StatisticsReport {});
}

struct RecordingDelegate : PeerConnectionDelegate {
    PeerConnection* peer = nullptr; // where candidates go
    std::deque<IceCandidate> early; // candidates before the peer's remote description
    std::vector<PeerConnectionState> states;
    std::vector<std::shared_ptr<DataChannel>> channels;
    std::vector<std::shared_ptr<RtpReceiver>> receivers;
    std::vector<std::vector<std::string>> receiverStreams; // as announced with each receiver
    std::vector<std::shared_ptr<RtpReceiver>> removedReceivers;
    int negotiationRequests = 0;
    int candidatesGathered = 0;
    std::vector<IceGatheringState> gatheringStates;

    void didGenerateIceCandidate(const IceCandidate& c) override
    {
        ++candidatesGathered;
        early.push_back(c);
        flush();
    }
    void flush()
    {
        while (peer && peer->remoteDescription() && !early.empty()) {
            peer->addIceCandidate(
                early.front(), [](std::optional<WebRtcError> e) { EXPECT_FALSE(e) << e->what(); });
            early.pop_front();
        }
    }
    void didChangeConnectionState(PeerConnectionState s) override { states.push_back(s); }
    void didChangeIceGatheringState(IceGatheringState s) override { gatheringStates.push_back(s); }
    void didOpenDataChannel(std::shared_ptr<DataChannel> dc) override { channels.push_back(dc); }
    void didAddReceiver(std::shared_ptr<RtpReceiver> r, const std::vector<std::string>& streams) override
    {
        receivers.push_back(r);
        receiverStreams.push_back(streams);
    }
    void didRemoveReceiver(std::shared_ptr<RtpReceiver> r) override { removedReceivers.push_back(r); }
    void shouldNegotiate() override { ++negotiationRequests; }
};

class PeerPair {
public:
    explicit PeerPair(PeerConnectionFactory& factory, Configuration config = loopbackConfig())
        : PeerPair(factory, config, config)
    {
    }
    PeerPair(PeerConnectionFactory& factory, const Configuration& configA, const Configuration& configB)
    {
        a = factory.createPeerConnection(configA, {}, &da);
        b = factory.createPeerConnection(configB, {}, &db);
        da.peer = b.get();
        db.peer = a.get();
    }

    static Configuration loopbackConfig()
    {
        Configuration c;
        c.loopbackOnly = true;
        return c;
    }

    /// Offer from a, answer from b; true when both descriptions were applied.
    bool negotiate(int timeoutMs = 30000)
    {
        bool done = false, failed = false;
        auto fail = [&](const std::optional<WebRtcError>& e) {
            if (e) {
                ADD_FAILURE() << e->what();
                failed = true;
            }
            return bool(e);
        };
        a->createOffer({}, [&](std::optional<SessionDescription> offer, std::optional<WebRtcError> e) {
            if (fail(e))
                return;
            a->setLocalDescription(*offer, [&, offer](std::optional<WebRtcError> e) {
                if (fail(e))
                    return;
                b->setRemoteDescription(*offer, [&](std::optional<WebRtcError> e) {
                    if (fail(e))
                        return;
                    db.flush();
                    b->createAnswer(
                        {}, [&](std::optional<SessionDescription> answer, std::optional<WebRtcError> e) {
                            if (fail(e))
                                return;
                            b->setLocalDescription(*answer, [&, answer](std::optional<WebRtcError> e) {
                                if (fail(e))
                                    return;
                                a->setRemoteDescription(*answer, [&](std::optional<WebRtcError> e) {
                                    if (fail(e))
                                        return;
                                    da.flush();
                                    db.flush();
                                    done = true;
                                });
                            });
                        });
                });
            });
        });
        waitUntil([&] { return done || failed; }, timeoutMs);
        return done;
    }

    bool waitConnected(int timeoutMs = 30000)
    {
        return waitUntil(
            [&] {
                return a->connectionState() == PeerConnectionState::connected
                    && b->connectionState() == PeerConnectionState::connected;
            },
            timeoutMs);
    }

    RecordingDelegate da, db;
    std::unique_ptr<PeerConnection> a, b;
};

} // namespace kovra::webrtc::test
