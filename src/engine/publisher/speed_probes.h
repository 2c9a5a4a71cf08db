// A leg's answers to the viewer's link probes: the upload burst ("speedprobe" parts, timed from
// the first part seen to the last and acknowledged once), the download burst ("speedprobeDown",
// answered with padded "speedprobeDn" parts on the control outbox) and the pong's facts.
// Download bursts are bounded: at most 240 parts of at most 12,000 bytes, one burst per sender
// in flight, and none while the outbox already holds a full burst's worth of messages.
#pragma once

#include "engine/publisher/control_outbox.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class SpeedProbes {
public:
    static constexpr int64_t defaultParts = 33;
    static constexpr int64_t maxParts = 240;
    static constexpr int64_t defaultPadBytes = 12000;
    static constexpr int64_t maxPadBytes = 12000;
    /// A download burst is refused while this many messages already wait on the outbox.
    static constexpr std::size_t backlogLimit = 240;

    struct DownRequest {
        std::string id;
        int64_t parts = 0;
        int64_t padBytes = 0;
        bool operator==(const DownRequest&) const = default;
    };
    /// A well-formed download request with its counts clamped; none otherwise.
    static std::optional<DownRequest> parseDown(const QByteArray& packet);
    /// Whether part `i` is the last of `n` (no overflow at the integer limits).
    static bool isLastPart(int64_t i, int64_t n);

    struct PongFacts {
        bool standby = false;
        double capFps = 0;
        bool stalled = false;
        int viewers = 0;
        /// Seconds since the capture's last frame; -1 before the first one.
        double sinceFrame = -1;
    };
    static nlohmann::json pong(const PongFacts& facts, std::optional<int64_t> nonce);

    /// `log` takes the leg's lines; `clock` gives wall seconds (default: the system clock).
    SpeedProbes(std::shared_ptr<ControlOutbox> outbox, std::function<void(const std::string&)> log,
        std::function<double()> clock = {});

    /// One upload part; the last part of a burst is acknowledged.
    void handleUp(const QByteArray& packet);
    /// One download request from `sender` (none: an unattributed packet).
    void handleDown(const QByteArray& packet, const std::optional<std::string>& sender);

private:
    struct UpBurst {
        std::string id;
        double first = 0;
        int64_t got = 0;
    };
    std::shared_ptr<ControlOutbox> outbox_;
    std::function<void(const std::string&)> log_;
    std::function<double()> clock_;
    std::mutex lock_;
    std::optional<UpBurst> up_;
    /// Each sender's burst still on the outbox: alive while any of its parts waits.
    std::map<std::string, std::weak_ptr<const void>> downInFlight_;
};

} // namespace kovra
