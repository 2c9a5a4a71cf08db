// What a leg tells its viewers about the host: the displays list (with its retries and
// fallbacks), the host name, the host state, the front application, the watcher count, the
// cable-display offer, the update and going-away notices, and the leg's share of the join burst.
// Also the handler the leg installs for a rebind of the shared capture to another display.
#pragma once

#include "engine/publisher/control_outbox.h"
#include "engine/publisher/publisher_leg.h"
#include "engine/publisher/viewer_tracker.h"
#include "engine/streamer/screen_streamer.h"

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class HostAnnouncements : public std::enable_shared_from_this<HostAnnouncements> {
public:
    struct Options {
        /// Reads the display list (default: the shared streamer's listDisplays); may throw.
        std::function<QCoro::Task<std::vector<DisplayInfo>>()> readDisplays;
        /// The record of one display by id, for the "captured display alone" fallback (default:
        /// looked up in the streamer's display layer; none when unknown).
        std::function<std::optional<DisplayInfo>(uint32_t)> displayRecord;
        /// The Mac's name (default: the machine's host name, "My Mac" when it has none).
        std::function<std::string()> hostName;
        int displayReads = 4;
        double readPause = 0.3;
        double publishDeadline = 4.0;
        double retryAfter = 0.5;
    };

    /// The application in front.
    struct FrontApp {
        std::string bundle;
        std::string name;
    };

    /// The list a "displays" message carries and, for a fallback, where it came from.
    struct DisplayChoice {
        std::vector<DisplayInfo> list;
        std::optional<std::string> fallback; // "last known list", "captured display alone", "no list at all"
        bool operator==(const DisplayChoice&) const = default;
    };
    static DisplayChoice chooseDisplays(const std::optional<std::vector<DisplayInfo>>& fresh,
        const std::vector<DisplayInfo>& lastKnown, const std::optional<DisplayInfo>& captured);
    static nlohmann::json displaysMessage(
        uint32_t current, const std::vector<std::string>& caps, const std::vector<DisplayInfo>& list);
    static nlohmann::json cableOfferPayload(
        int port, const std::string& keyHex, int width, int height, int hz);

    static std::shared_ptr<HostAnnouncements> create(std::weak_ptr<PublisherLeg> leg,
        std::shared_ptr<ControlOutbox> outbox, std::shared_ptr<ViewerTracker> viewers);
    static std::shared_ptr<HostAnnouncements> create(std::weak_ptr<PublisherLeg> leg,
        std::shared_ptr<ControlOutbox> outbox, std::shared_ptr<ViewerTracker> viewers, Options options);

    /// Reads the displays (up to displayReads times) and publishes them directly to every
    /// participant through DisplaysHandshake: one more try after a failed or late publish.
    QCoro::Task<void> sendDisplays(std::string reason);
    /// With viewers present: drops the cached content, then sendDisplays.
    QCoro::Task<void> resendDisplays(std::string reason);
    QCoro::Task<void> sendHostInfo();
    /// The given state, or the leg's current one when none.
    QCoro::Task<void> sendHostState(std::optional<nlohmann::json> state = std::nullopt);
    /// Queues "front" when the leg has viewers and the app has a bundle identifier.
    void sendFrontApp(const std::optional<FrontApp>& app);
    /// Tells the leg how many viewers watch (one per device under the lease), hidden ones left out.
    void announceWatchers(const std::optional<std::string>& excluding);
    /// The leg's steps of the join burst after admission queued the floor, lease, occupants and
    /// clipboard note: the count to the host controller, the capture out of standby, the
    /// congestion audience, the watchers, the recorded count, a refit and the codec.
    void roomStateAnnounced();
    /// The offer to the asking viewer alone; its key is never logged.
    void sendCableDisplay(const std::string& to, const nlohmann::json& message);
    void announceHostUpdate(const std::string& version, int inSeconds);
    void announceHostAway(const std::string& kind);

    /// A viewer asked for display `display`: extra display streams end; the capture switches to it
    /// (already shown: only input follows it again), then the viewers get the displays anew.
    QCoro::Task<void> displayAsked(uint32_t display);
    /// The shared capture now shows display `display`: input follows it again and the viewers
    /// get the displays and the host state anew.
    void capturedDisplayChanged(uint32_t display);
    /// The handler to register on the shared streamer; it holds this leg weakly.
    std::function<void(uint32_t)> rebindHandler();

    std::vector<DisplayInfo> lastKnownDisplays() const;

private:
    HostAnnouncements(std::weak_ptr<PublisherLeg> leg, std::shared_ptr<ControlOutbox> outbox,
        std::shared_ptr<ViewerTracker> viewers, Options options);
    /// Publishes directly (not through the outbox), reliable, topic "control"; false on failure.
    QCoro::Task<bool> publishDirect(QByteArray data, std::vector<std::string> to);
    /// One displays publish to every participant; throws when the room does not take it.
    static QCoro::Task<void> publishOrThrow(std::shared_ptr<HostAnnouncements> self, QByteArray data);
    void plog(const std::string& text);

    std::weak_ptr<PublisherLeg> leg_;
    std::shared_ptr<ControlOutbox> outbox_;
    std::shared_ptr<ViewerTracker> viewers_;
    Options o_;
    mutable std::mutex displaysLock_;
    std::vector<DisplayInfo> lastKnownDisplays_;
};

} // namespace kovra
