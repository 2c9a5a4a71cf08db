#pragma once

// The publication of a track another participant sends: the subscription wish, the
// subscriber settings (manual or adaptive), the server's mute and permission flags.

#include "parlane/publications/track_publication.h"
#include "parlane/support/async_timer.h"
#include "parlane/types/connection_state.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace parlane {

class VideoRenderer;

enum class SubscriptionState : int { subscribed = 0, notAllowed = 1, unsubscribed = 2 };

class RemoteTrackPublication : public TrackPublication {
public:
    static std::shared_ptr<RemoteTrackPublication> create(
        const zadivur::TrackInfo& info, const std::shared_ptr<Participant>& participant);
    ~RemoteTrackPublication() override;

    bool isSubscriptionAllowed() const;
    bool isEnabled() const;
    /// The attached track's flag; without a track, the server's.
    bool isMuted() const override;
    /// Allowed, wished (or no wish) and a track attached.
    bool isSubscribed() const override;
    /// No wish, or a wish to subscribe.
    bool isDesired() const;
    SubscriptionState subscriptionState() const;
    TrackSettings trackSettings() const;

    /// The application's subscription wish, sent to the server when it changes.
    QCoro::Task<void> setSubscribed(bool subscribed);
    // Manual subscriber settings: only with adaptive stream off and a track subscribed.
    QCoro::Task<void> setEnabled(bool enabled);
    QCoro::Task<void> setPreferredFPS(std::uint64_t preferredFPS);
    QCoro::Task<void> setPreferredDimensions(Dimensions dimensions);
    QCoro::Task<void> setVideoQuality(VideoQuality videoQuality);

    QCoro::Task<std::shared_ptr<Track>> set(std::shared_ptr<Track> track) override;

    /// The server's mute flag (announced here only while no track is attached).
    void setMetadataMuted(bool muted);
    /// The server's permission flag.
    void setSubscriptionAllowed(bool allowed);
    /// Settings back to: enabled = !adaptive stream, zero size, lowest quality, no fps. Sends nothing.
    void resetTrackSettings();
    /// The one path that sends settings; at most one send in flight.
    QCoro::Task<void> send(TrackSettings trackSettings);

    /// One adaptive-stream tick (main thread).
    QCoro::Task<void> onAdaptiveStreamTimer();
    bool isAdaptiveStreamEnabled() const;
    ConnectionState engineConnectionState() const;
    std::shared_ptr<AsyncTimer> adaptiveStreamTimer() const { return m_asTimer; }

private:
    RemoteTrackPublication(const zadivur::TrackInfo& info, std::weak_ptr<Participant> participant);
    QCoro::Task<void> setManual(TrackSettings changed, bool unchanged);

    std::shared_ptr<AsyncTimer> m_asTimer;
};

/// Adaptive-stream facts of one renderer.
struct AdaptiveRendererInfo {
    bool isAdaptiveStreamEnabled = false;
    double width = 0;
    double height = 0;
};
/// At least one renderer takes part in adaptive stream.
bool containsOneOrMoreAdaptiveStreamEnabledRenderers(const std::vector<AdaptiveRendererInfo>& renderers);
/// Largest width and largest height among enabled renderers with a non-zero size; none when there is none.
std::optional<std::pair<double, double>> largestSize(const std::vector<AdaptiveRendererInfo>& renderers);

} // namespace parlane
