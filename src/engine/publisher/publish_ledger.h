// The publish state of one leg's screen track: the feed gate, the holds and their rate-limited log,
// the numbered attempts with their success and failure handling, the stall watchdog and the
// failure window. Every field lives under one lock, so the frame thread, the attempt tasks and
// the watchdog see one consistent state; the caller logs the lines handed back and acts outside
// the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace parlane {
class LocalTrackPublication;
}

namespace kovra {

/// The name of the wait a publish time-out came from, from the error's text.
namespace PublishWait {
std::string name(const std::string& errorText);
}

/// What maybePublish checks, read by the caller just before.
struct PublishConditions {
    bool stopped = false;
    bool swappingCodec = false;
    /// Empty when connected, else the state's name ("reconnecting").
    std::string roomNotConnected;
    int64_t frameCount = 0;
    bool hasTrack = false;
    bool capturerSized = false;
};

class PublishLedger {
public:
    static constexpr double failureWindow = 60.0;
    static constexpr double stallAfter = 20.0;
    static constexpr double minAttemptGap = 1.0;
    static constexpr double stalledWithoutSuccess = 25.0;

    /// `now`: monotonic seconds (default the steady clock); `log`: receives the leg's lines.
    PublishLedger(std::function<double()> now, std::function<void(const std::string&)> log);

    /// The feed gate for one frame: true when the frame goes to the capturer. Closes only after
    /// the first publish and never during a codec swap; logs each change once.
    bool admitFrame(bool hasViewers, bool swappingCodec, bool ungated);
    bool feedGateClosed() const;

    /// Starts an attempt when nothing holds it (the holds are logged, rate-limited); returns its
    /// number. At most one attempt starts per second.
    std::optional<int64_t> maybeStart(const PublishConditions& c);

    enum class Result { current, stale };
    /// An attempt's publication arrived. A stale one must be unpublished by the caller.
    Result succeeded(int64_t attempt, std::shared_ptr<parlane::LocalTrackPublication> publication);

    struct Failure {
        bool stale = false;
        /// 104 "already been published": the track is live after a resume; counts as success.
        bool alreadyLive = false;
        /// The server refused this leg permission to publish; retries stop.
        bool permissionDenied = false;
        int recentFailures = 0;
        double secondsSinceStart = 0;
    };
    /// An attempt failed with the client's error code and text.
    Failure failed(int64_t attempt, int code, const std::string& text);

    struct Reaped {
        int64_t attempt = 0;
        int64_t seconds = 0;
    };
    /// The watchdog: an attempt in flight over 20 s without a publication is reset and counted as
    /// a failure; the next frame publishes again.
    std::optional<Reaped> reapStalled();

    /// Back to not published (codec swap, connection change, fresh token); keeps the failures.
    void withdraw();
    /// A codec swap takes the publication to unpublish it; the track stays marked published
    /// until withdrawForSwap.
    std::shared_ptr<parlane::LocalTrackPublication> takePublication();
    /// The swapped-in track may publish at the next frame, without the gap between attempts.
    void withdrawForSwap();
    /// An attempt is marked published and still waits for its publication.
    bool publishInFlight() const;
    /// A reconnect with a fresh token: clears the refusal and the failures.
    void clearPermissionDenied();

    /// The failures within the last 60 s (a failed attempt and a reaped one each count one).
    int recentPublishFailures() const;
    /// Connected, two or more failures in the window, and no success within 25 s (or never).
    bool publishStalled(bool connected) const;

    bool published() const;
    bool permissionDenied() const;
    std::shared_ptr<parlane::LocalTrackPublication> publication() const;
    std::optional<std::string> publishBlockReason() const;

private:
    void recordFailureLocked(double now);
    int recentLocked(double now) const;
    std::optional<std::string> blockLocked(const std::string& reason, double now);

    std::function<double()> now_;
    std::function<void(const std::string&)> log_;

    mutable std::mutex lock_;
    bool published_ = false;
    std::shared_ptr<parlane::LocalTrackPublication> publication_;
    int64_t attemptID_ = 0;
    // Attempts up to this number were reset by the watchdog: their late results are stale even
    // before the next attempt starts.
    int64_t reapedThrough_ = 0;
    std::optional<double> inFlightSince_;
    std::optional<double> lastAttempt_;
    std::optional<double> lastOK_;
    std::vector<double> failureTimes_;
    bool permissionDenied_ = false;
    bool feedGateClosed_ = false;
    std::optional<std::string> blockReason_;
    std::optional<double> blockSince_;
    std::optional<double> blockLoggedAt_;
    std::optional<double> blockedLegSince_;
};

} // namespace kovra
