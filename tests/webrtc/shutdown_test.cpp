// Process shutdown with peer connections still about: the program runs a loopback pair with
// open data channels (and a video track), then ends in one of several orders. A hang at exit
// fails through the watchdog; every step that should work is checked on the way.
#include "peer_pair.h"
#include "platform/glib_criticals.h"
#include "webrtc/runtime.h"

#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace kovra::webrtc;
using namespace kovra::webrtc::test;

namespace {

struct Session {
    std::unique_ptr<PeerConnectionFactory> factory;
    std::unique_ptr<PeerPair> pair;
    std::shared_ptr<DataChannel> reliable, lossy;
    std::shared_ptr<VideoSource> source;
};

// Connected pair with both kinds of data channel open and a message through each; video when asked.
bool start(Session& s, bool video)
{
    s.factory = std::make_unique<PeerConnectionFactory>();
    s.pair = std::make_unique<PeerPair>(*s.factory);
    s.reliable = s.pair->a->createDataChannel("_reliable", {});
    DataChannelInit lossyInit;
    lossyInit.ordered = false;
    lossyInit.maxRetransmits = 0;
    s.lossy = s.pair->a->createDataChannel("_lossy", lossyInit);
    if (video) {
        s.source = s.factory->createVideoSource(false);
        s.pair->a->addTrack(s.factory->createVideoTrack(s.source), { "s" });
    }
    if (!s.pair->negotiate() || !s.pair->waitConnected())
        return false;
    if (!waitUntil([&] {
            return s.pair->db.channels.size() == 2 && s.reliable->readyState() == DataChannelState::open
                && s.lossy->readyState() == DataChannelState::open;
        }))
        return false;
    std::atomic<int> received { 0 };
    DataChannel::Observer observer;
    observer.messageReceived = [&](const DataBuffer&) { ++received; };
    for (auto& dc : s.pair->db.channels)
        dc->setObserver(observer);
    s.reliable->sendData({ { 1, 2, 3 }, true });
    s.lossy->sendData({ { 4, 5, 6 }, true });
    const bool got = waitUntil([&] { return received >= 2; });
    for (auto& dc : s.pair->db.channels)
        dc->setObserver({});
    if (video
        && !pushFramesUntil(
            *s.source, 320, 240, [&] { return !s.pair->db.receivers.empty(); }, 90))
        return false;
    return got;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    // G_DEBUG=fatal-criticals (the closing cases) lets the media stack's one known upstream
    // critical through; every other one still aborts.
    kovra::platform::tolerateKnownUpstreamCriticals();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A hang anywhere below ends the run with a clear message instead of the test time-out.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(45));
        std::fprintf(stderr, "shutdown hung\n");
        std::fflush(stderr);
        std::_Exit(3);
    }).detach();

    static Session leftover; // outlives the application, like a process-wide object would
    {
        QApplication app(argc, argv);
        Session s;
        if (!start(s, mode != "data-only-close-after-app")) {
            std::fprintf(stderr, "the pair did not come up\n");
            return 1;
        }
        if (mode == "close-before-app-ends") {
            // Closed just before the application goes: the teardown still pending must finish.
            s.pair->a->close();
            s.pair->b->close();
            leftover = std::move(s);
        } else if (mode == "close-after-app" || mode == "data-only-close-after-app" || mode == "left-open") {
            leftover = std::move(s);
        } else {
            std::fprintf(stderr, "unknown mode \"%s\"\n", mode.c_str());
            return 2;
        }
    }
    if (mode == "close-after-app" || mode == "data-only-close-after-app") {
        leftover.pair->a->close();
        leftover.pair->b->close();
        if (leftover.pair->a->connectionState() != PeerConnectionState::closed) {
            std::fprintf(stderr, "close after the application did not close\n");
            return 1;
        }
        leftover = Session {};
    }
    // "left-open" and "close-before-app-ends" leave the rest to process exit.
    return 0;
}
