// The host end of the cable link: one object per offered picture. Captures one X11 display at
// its pixel size (BGRA), listens on a port pinned to the cable interface, reads hellos of several
// connections at once (each within one deadline), serves one viewer at a time on a stream thread
// (config, then changed strips with one frame in flight) and keeps counters.
#pragma once

#include "cable/cable_audit.h"
#include "cable/cable_sealing.h"
#include "cable/cable_wire.h"
#include "platform/pixel_buffer.h"
#include "platform/power.h"
#include "platform/screen_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra::platform {
class SliceWorkers;
}

namespace kovra::cable {

class CableHost {
public:
    struct Options {
        Options(std::string bindAddress, uint16_t port, std::string secret)
            : bindAddress(std::move(bindAddress))
            , port(port)
            , secret(std::move(secret))
        {
        }
        std::string bindAddress;
        uint16_t port = 0;
        std::string secret;
        int stripRows = 64;
        int socketBufferBytes = 4 * 1024 * 1024;
        bool showsCursor = true;
        /// A whole-frame hash every so many frame ids besides every keyframe; ≤ 0: never.
        int verifyEvery = 0;
        /// Build deltas from the capture's change reports alone instead of comparing pixels.
        bool trustReports = false;
        /// Keep a shadow of what was sent and add strips the change reports missed (CableAudit).
        bool auditDirty = false;
        std::function<void(const std::string&)> log;
        std::function<void(bool)> onViewerLive;
        std::function<void(const std::string&)> onCaptureStopped;
        /// The capture facility and the power facility (display kept awake while capturing).
        std::shared_ptr<platform::ScreenCapture> capture;
        std::shared_ptr<platform::Power> power;
        /// Workers for strip comparison and sealing (0: the machine's cores, at most 8).
        int workers = 0;
    };

    struct Counters {
        uint64_t captured = 0, sent = 0, keyframes = 0, resyncs = 0, coalesced = 0;
        uint64_t reportMissedStrips = 0, reportSparedStrips = 0, unchanged = 0, bytesSent = 0, stripsSent = 0;
        uint64_t refused = 0;
        std::vector<double> sealMs, writeMs, captureToSendMs;
    };

    explicit CableHost(Options options);
    ~CableHost();
    CableHost(const CableHost&) = delete;
    CableHost& operator=(const CableHost&) = delete;

    /// The bound port, or none (with the log line why). A second call returns the same port.
    std::optional<uint16_t> openListener();
    /// Starts capturing `displayID`; throws std::runtime_error ("display N is not shareable", or
    /// the capture's own error).
    void startCapture(uint32_t displayID, int pixelsWide, int pixelsHigh, int refreshHz);
    void setShowsCursor(bool show);
    /// Accept loop on the calling thread until stop().
    void serve();
    /// Ends everything; does not wait for serve() to return (it does within 250 ms).
    void stop();
    Counters snapshot() const;
    /// The audit's counts (zeros without "auditDirty").
    CableAudit::Counts auditCounts() const;
    uint16_t boundPort() const { return boundPort_.load(); }
    std::string cableInterface() const;
    std::string listenerPinnedTo() const;
    CableConfig config() const;

    /// The capture's sample handler (public so a test can feed pictures without a display).
    void deliver(const platform::CaptureSample& sample);
    /// The capture's stop notice.
    void captureStopped(const std::string& reason);

    /// Strips whose pixels differ (row padding ignored), compared in parallel.
    static uint64_t changedStrips(const unsigned char* a, const unsigned char* b, const CableConfig& c,
        platform::SliceWorkers* workers);
    /// The strip mask of a frame's change reports: every strip when there are none.
    static uint64_t dirtyMask(const std::vector<platform::CaptureRect>& rects, int height, int stripRows);
    /// Rows per strip: `asked` raised by 8 until the picture has at most 64 strips.
    static int stripRowsFor(int asked, int height);

    /// The whole hello may take this long (however its bytes trickle in); this many connections
    /// may be saying theirs at once (the oldest gives way).
    static constexpr std::chrono::milliseconds helloLimit { 3000 };
    static constexpr size_t pendingHellos = 8;
    /// A viewer whose hello came while another is served waits this long from its hello (its
    /// own wait for the config is 5 s) and at most this many wait.
    static constexpr int viewerWaitLimit = 4500;
    static constexpr size_t waitingViewers = 2;

private:
    using Clock = std::chrono::steady_clock;
    struct Conn;
    /// One viewer whose hello was valid, on the stream thread: served, closed, "viewer gone".
    void serveViewer(int fd, const std::string& viewerNonce);
    void serveOne(int fd, const std::string& viewerNonce);
    /// Wakes the accept loop (a stream ended, or the object stops).
    void wake() const;
    void readLoop(const std::shared_ptr<Conn>& conn);
    void sendLoop(const std::shared_ptr<Conn>& conn, const CableConfig& c);
    bool sendFrame(const std::shared_ptr<Conn>& conn, const CableConfig& c, const platform::PixelBuffer& pb,
        CableFrameHeader& header, uint64_t mask, std::vector<unsigned char>& buffer, uint64_t& bodyLength,
        double& sealedAt);
    void dropConnection(const std::shared_ptr<Conn>& conn);
    void log(const std::string& line) const;

    const Options opt_;
    std::unique_ptr<platform::SliceWorkers> workers_;

    mutable std::mutex lock_; // "cond"'s lock
    std::condition_variable cond_;
    CableConfig cfg_;
    std::unique_ptr<platform::ScreenCaptureStream> stream_;
    platform::StreamConfiguration captureCfg_;
    bool haveCaptureCfg_ = false;
    platform::PixelBuffer::Ptr newest_;
    double newestCaptureTime_ = 0;
    double newestArrival_ = 0;
    uint64_t dirtyMask_ = 0;
    bool hasUnsentChange_ = false;
    // With the audit: the change reports since the last frame went out (at most 12).
    std::vector<std::string> auditRects_;
    platform::PowerAssertionId sleepAssertion_ = 0;
    bool inFlight_ = false;
    bool needKeyframe_ = true;
    double inFlightSince_ = 0;
    uint64_t frameId_ = 0;
    uint64_t lastSentId_ = 0;
    platform::PixelBuffer::Ptr lastSentFrame_; // serving thread only
    // Made with the host; audits on the serving thread, counts statuses from the capture (its lock).
    std::unique_ptr<CableAudit> audit_;
    std::shared_ptr<Conn> conn_;
    bool running_ = true;
    bool serving_ = false;
    bool viewerLive_ = false;
    Counters counters_;

    std::atomic<int> listenFd_ { -1 };
    std::atomic<uint16_t> boundPort_ { 0 };
    std::string cableInterface_; // under lock_
    std::string listenerPinnedTo_;
    std::optional<std::string> servedEnd_; // the stream thread's
    int wakeFd_ = -1;
    std::mutex writeLock_;
};

} // namespace kovra::cable
