// The window protocol on one publisher leg: the switch that turns it on, the responder that
// reads "coh." packets, keeps which viewer attached which window under which track name and
// passes requests to the window host, and the attachment that joins it to the leg's window
// tracks. The leg makes the attachment at its first window packet.
#pragma once

#include "engine/coherence/coherence_host.h"
#include "engine/coherence/window_tracks.h"

#include <QByteArray>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace parlane {
class Room;
}

namespace kovra::coherence {

struct CoherencePolicy {
    /// KOVRA_COHERENCE_ENABLED ("1", "true" or "yes" in any case) when set, else the setting
    /// "kovra.coherence.enabled" (off when never set). Read anew on every call.
    static bool isEnabled();
    static bool enabledFrom(const char* environmentValue, bool setting);
};

class CoherenceResponder : public std::enable_shared_from_this<CoherenceResponder> {
public:
    using Send = std::function<void(const QByteArray&)>;
    using PublishFrame = std::function<void(const std::string& trackName, const platform::PixelBuffer::Ptr&)>;
    /// The verbs the floor gate admits only for the participant driving this host.
    static const std::set<std::string>& gatedVerbs();

    static std::shared_ptr<CoherenceResponder> create(Send send, PublishFrame publishFrame,
        std::optional<std::set<std::string>> bundleFilter, CoherencePlatform platform);

    void setOnAudit(std::function<void(const std::string&)> audit);
    /// True when the packet belongs to the window protocol (taken, whatever came of it).
    bool handle(const QByteArray& packet, const std::optional<std::string>& sender);
    void start();
    void stop();
    void releaseOwned(const std::string& identity);
    void releaseAll(const std::string& reason);
    std::vector<uint32_t> ownedWindowIDs(const std::string& identity) const;
    std::set<std::string> activeTrackNames() const;
    CoherenceHost& host() { return *host_; }
    /// A double quote followed by "coh." anywhere in the text.
    static bool owns(std::string_view text);

private:
    CoherenceResponder(Send send, PublishFrame publishFrame);
    void emitMessage(const CoherenceMessage& message);
    void log(const std::string& line);
    /// Starts the window host the first time (at start, or at the first packet after the switch
    /// came on while running); never after stop(). `line` is logged when it starts it.
    void startHostOnce(const std::string& line);

    Send send_;
    PublishFrame publishFrame_;
    std::shared_ptr<CoherenceHost> host_;
    mutable std::mutex lock_;
    std::map<uint32_t, std::string> trackNames_;
    std::map<uint32_t, std::string> owners_;
    std::function<void(const std::string&)> onAudit_;
    bool hostStarted_ = false;
    bool stopped_ = false;
};

class CoherenceAttachment {
public:
    struct Options {
        std::weak_ptr<parlane::Room> room;
        CoherenceResponder::Send send;
        std::function<void(const std::string&)> audit;
        parlane::DegradationPreference degradation = parlane::DegradationPreference::automatic;
        /// Default: the live platform of this desktop.
        std::function<CoherencePlatform()> platform;
    };
    explicit CoherenceAttachment(Options options);
    ~CoherenceAttachment();

    bool handle(const QByteArray& packet, const std::optional<std::string>& sender);
    void participantLeft(const std::string& identity);
    void releaseAllTeleports(const std::string& reason);
    /// At the leg's shutdown: stops the responder and unpublishes every window track (main loop).
    QCoro::Task<void> shutdown();
    CoherenceResponder& responder() { return *responder_; }
    WindowTrackRegistry& tracks() { return *tracks_; }

private:
    void prune();
    std::shared_ptr<WindowTrackRegistry> tracks_;
    std::shared_ptr<CoherenceResponder> responder_;
};

} // namespace kovra::coherence
