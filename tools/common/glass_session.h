// One glass-to-glass run of the client package in this process: a host room publishes an X display
// (X11 screen capture → buffer capturer → the client's encoder factory) through a media server; a
// viewer room subscribes and decodes. Each captured picture is stamped with a number before it
// enters the capturer, so the viewer measures capture → decoded latency per picture.
#pragma once

#include "glass_figures.h"
#include "platform/pixel_buffer.h"
#include "stamp_painter.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace parlane {
class Room;
}

namespace kovra::glass {

struct GlassOptions {
    std::string url; // the media server, ws://127.0.0.1:port
    std::string hostToken; // join tokens of the publishing and the subscribing room
    std::string viewerToken;
    std::string display; // X display to capture, e.g. ":7"
    int width = 1920; // of that display
    int height = 1080;
    int fps = 30;
    bool hevc = true; // H.265, else H.264
    bool chroma444 = false; // H.265 in full chroma from the own encoder (4:2:0 otherwise)
    bool tenBit = false; // H.265 at 10 bits from the own encoder
    int64_t bitrateBps = 8'000'000;
    bool host = true; // publish the display from this process
    bool viewer = true; // subscribe and decode in this process
    // Latency from stamps an X client paints on the screen (the screen itself is captured as it
    // is); without one each captured picture is stamped before it enters the capturer.
    std::shared_ptr<StampPainter> painter;
    bool loopbackOnly = true; // ICE on loopback alone; else on every interface of this process
};

/// Where the viewer's first picture came from, in steady-clock ns (0: not reached).
struct JoinTimeline {
    int64_t openNs = 0; // open() began: the signalling socket is asked for
    int64_t joinedNs = 0; // the viewer's room connected (join answer, ICE and DTLS of its transport)
    int64_t subscribedNs = 0; // the first video track was subscribed
    int64_t firstUnitNs = 0; // the first access unit reached the viewer's decoder
    int64_t firstPictureNs = 0; // the first picture was decoded
};

/// One decoded picture's grey levels: 8-bit samples `step` bytes apart in rows `stride` bytes apart
/// (a luma plane, or the green of BGRA).
struct GreyPicture {
    const uint8_t* data = nullptr;
    int stride = 0;
    int step = 1;
    int width = 0;
    int height = 0;
    int at(int x, int y) const { return data[size_t(y) * size_t(stride) + size_t(x) * size_t(step)]; }
};
/// Sees every decoded picture on the rendering thread, with its arrival (steady-clock ns).
using PictureWatch = std::function<void(const GreyPicture& picture, int64_t atNs)>;

/// Lives on the main thread; its capture and rendering run on their own threads.
class GlassSession {
public:
    explicit GlassSession(GlassOptions options);
    /// Stops the capture; call close() first for a clean leave of both rooms.
    ~GlassSession();
    GlassSession(const GlassSession&) = delete;
    GlassSession& operator=(const GlassSession&) = delete;

    /// Connects both rooms, starts the capture and publishes. Throws std::exception on failure.
    QCoro::Task<void> open();
    /// Stops the capture and leaves both rooms; never throws.
    QCoro::Task<void> close();

    /// Starts the figures anew (to leave a warm-up out).
    void restartFigures();
    /// The encoder's latest target (bits per second; 0 before the first) and when it was set.
    int64_t targetBps() const;
    GlassFigures figures() const;
    JoinTimeline joinTimeline() const;
    /// The last decoded picture in BGRA, or null before the first one.
    platform::PixelBuffer::Ptr lastPicture() const;
    /// The subscribing room once open() joined it (null without a viewer), to send and hear
    /// control packets beside the picture.
    std::shared_ptr<parlane::Room> viewerRoom() const;
    /// Hands every decoded picture to `watch` from now on (none: stops); pictures it cannot read
    /// as 8-bit grey (10-bit ones) are left out.
    void watchPictures(PictureWatch watch);
    /// What the encoder reported it produced ("H.265 4:4:4 8-bit", "H.264"), for the printout.
    std::string encoderDescription() const;

private:
    struct Impl;
    // Shared with a running open() or close(), so a run given up on never outlives its state.
    std::shared_ptr<Impl> impl_;
};

} // namespace kovra::glass
