// The viewer end of the cable link: connects to the host's cable port, proves it holds the
// secret, takes the picture configuration and keeps three frame surfaces with exactly the host's
// row stride; applies frames strip by strip, acknowledges each one, asks for a keyframe when a
// frame cannot be applied, and estimates the host's clock from pings.
//
// For a presenter: after connect(), run readLoop() and pingLoop() on threads of their own; take
// the newest picture with retainFrontForDisplay() (the surface is not written while held), read
// surfaceData() with config().bytesPerRow as the stride, and give it back with releaseFromDisplay().
#pragma once

#include "cable/cable_sealing.h"
#include "cable/cable_wire.h"

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::cable {

class CableViewer {
public:
    struct Options {
        Options(std::string host, uint16_t port, std::string secret)
            : host(std::move(host))
            , port(port)
            , secret(std::move(secret))
        {
        }
        std::string host;
        uint16_t port = 0;
        std::string secret;
        std::optional<std::string> bindLocal;
        std::optional<std::string> bindInterface;
        int socketBufferBytes = 4 * 1024 * 1024;
        bool verify = false;
        /// The size the offer named: a configuration of another size is refused.
        std::optional<std::pair<uint32_t, uint32_t>> offeredSize;
        std::function<void(const std::string&)> log;
        int workers = 0; // strip opening (0: the machine's cores, at most 8)
    };

    struct FrameTiming {
        uint64_t frameId = 0;
        double captureTime = 0, arrivalTime = 0, sendTime = 0, recvStart = 0, recvDone = 0;
        uint64_t bytes = 0;
        int strips = 0;
        bool keyframe = false;
    };

    struct Counters {
        uint64_t frames = 0, keyframes = 0, resyncsAsked = 0, hashChecks = 0, hashMismatches = 0, bytes = 0;
        std::vector<FrameTiming> timings;
    };

    explicit CableViewer(Options options);
    ~CableViewer();
    CableViewer(const CableViewer&) = delete;
    CableViewer& operator=(const CableViewer&) = delete;

    /// The whole handshake; blocking, off the main thread, once.
    bool connect();
    /// Receives until the connection ends.
    void readLoop();
    /// A ping every `interval` seconds while running and sending works.
    void pingLoop(double interval);
    /// Ends the connection without blocking: "bye" goes out only if the socket takes it at once,
    /// then the socket is shut down.
    void stop();

    CableConfig config() const { return config_; }
    double clockOffset() const { return clockOffset_.load(); }
    double clockRttMs() const { return clockRttMs_.load(); }
    /// Told (surface index, timing) on the read thread after each applied frame.
    void setOnFrame(std::function<void(int, const FrameTiming&)> f) { onFrame_ = std::move(f); }

    Counters snapshot() const;
    uint64_t frameCount() const;
    std::vector<FrameTiming> drainTimings();
    int surfaceCount() const { return int(surfaces_.size()); }
    const unsigned char* surfaceData(int index) const;
    std::optional<int> retainFrontForDisplay();
    void releaseFromDisplay(int index);

private:
    struct Surface;
    class OpenPool;
    enum class FrameOutcome { applied, skipped, endLoop };
    FrameOutcome receiveFrame(uint32_t wireLength, std::optional<std::string>& endReason);
    void skipAndResync(uint32_t wireLength, uint64_t alreadyRead);
    void askResync();
    bool sendLocked(CableMsgType type, std::string_view payload);
    void log(const std::string& line) const;

    const Options opt_;
    int fd_ = -1;
    CableConfig config_;
    std::vector<std::unique_ptr<Surface>> surfaces_;
    std::vector<uint64_t> stale_;
    std::vector<int> onDisplay_;
    int front_ = -1;
    uint64_t lastApplied_ = 0;
    mutable std::mutex lock_;
    std::mutex writeLock_;
    Counters counters_;
    bool running_ = true;
    std::optional<CableChannel> outChan_;
    std::optional<CableChannel> inChan_;
    unsigned char* staging_ = nullptr;
    size_t stagingSlot_ = 0;
    std::unique_ptr<OpenPool> openPool_;
    double bestRtt_ = std::numeric_limits<double>::infinity();
    std::atomic<double> clockOffset_ { 0 };
    std::atomic<double> clockRttMs_ { std::numeric_limits<double>::quiet_NaN() };
    std::function<void(int, const FrameTiming&)> onFrame_;
};

} // namespace kovra::cable
