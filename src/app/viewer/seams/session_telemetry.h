// The one shared record of the front viewer session: what its host said on the control channel
// (displays, apps and icons, other viewers, floor, lock and budget), when the last picture arrived,
// and the session's name and device. Both seats feed it; the ribbon, launcher, session window and
// picture chip read it. Main thread.
#pragma once

#include "app/viewer/ribbon/ribbon_actions.h"
#include "app/viewer/ribbon/ribbon_items.h"
#include "app/viewer/ribbon/room_company.h"
#include "app/viewer/support/published.h"

#include <QImage>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::viewer {
class Clock;
}

namespace kovra {

/// Names of the in-process notices between the web viewer session and the front session screen.
namespace SessionNotice {
inline constexpr const char* openLink = "kovraOpenLink";
inline constexpr const char* menuSendClipboard = "kovraMenuSendClipboard";
inline constexpr const char* menuSwitchApple = "kovraMenuSwitchApple";
inline constexpr const char* menuReconnect = "kovraMenuReconnect";
inline constexpr const char* seatRejoined = "kovraSeatRejoined";
inline constexpr const char* seatAdoptCreds = "kovraSeatAdoptCreds";
inline constexpr const char* roadStep = "kovraRoadStep";
inline constexpr const char* autoQualityStep = "kovraAutoQualityStep";
inline constexpr const char* menuInject = "kovraMenuInject";
inline constexpr const char* floorGained = "kovraFloorGained";
} // namespace SessionNotice

class SessionTelemetry {
public:
    /// What a host may send is bounded: running apps, installed names and ranked apps, icons.
    static constexpr std::size_t kMaxApps = 60;
    static constexpr std::size_t kMaxListed = 2000;
    static constexpr std::size_t kMaxIconBytes = 256 * 1024;
    static constexpr long long kMaxIconPixels = 1024 * 1024;

    static SessionTelemetry& shared();
    /// A record on its own clock (tests); the shared one uses the system clock.
    explicit SessionTelemetry(const viewer::Clock* clock = nullptr);

    /// Applies one control message from the host (JSON text); anything unreadable is ignored.
    void hostData(const std::string& json);
    /// What a seat knows of the picture behind a stats sample, in seconds before it: whether the
    /// host's screen track is subscribed, since when, and its last frame. A seat that says nothing
    /// has one track all along, its last frame at the sample.
    struct PictureSample {
        bool trackSubscribed = true;
        std::optional<double> trackAge;
        std::optional<double> frameAge;
        bool shown = true; ///< the seat shows its picture (its connect card has gone)
    };
    /// One stats sample (JSON text): the shared stats take its texts, and a positive frame rate
    /// of a picture shown moves the picture clock (first picture, picture back after Reconnect or
    /// a gap). A gap, and the wait after a press, closes as the seat's own does
    /// (PictureBackRules): on a frame of the track still subscribed that held.
    void update(const std::string& json, const PictureSample& picture);
    /// A sample of a seat that says nothing of its track (the web seat's page).
    void update(const std::string& json);
    /// The picture arrives over the cable link: keeps a started picture clock fresh.
    void pictureCarriedByCable(const std::optional<std::string>& deviceId);
    void sessionOpened(const std::string& name, const std::optional<std::string>& appleHost,
        const std::optional<std::string>& deviceId);
    void sessionClosed();
    /// The front session's quality word ("auto", a tier); a change counts in `revision`.
    void setQuality(const std::string& tier);
    /// Gives the floor back when this seat holds it.
    void releaseFloor();
    /// The person pressed `press` ("Reconnect from the Session menu", "Reconnect on the seat's
    /// card"): the next picture is logged as back after it.
    void reconnectRequested(std::string press = "Reconnect from the Session menu");
    /// The host left the room: what it said of its lock, its secure input, its curtain and its
    /// floor no longer holds (a host that comes back says them again).
    void hostLeft();

    /// The host said something on its control channel (an answer to a ping, a link report);
    /// `sendingPicture` when it said it is sending frames.
    void hostHeard(bool sendingPicture);

    /// A session is named and its picture is missing (PictureGapRules), not merely still.
    bool linkLooksDead() const;
    std::optional<int> otherViewerCount() const;
    /// Empty unless someone holds the floor; then the holder's name, or "Someone else".
    std::string floorHolderLabel() const;
    std::vector<viewer::HostInstalledApp> launcherApps() const;
    /// The icon under the app's name, whatever its letter case.
    std::optional<QImage> icon(const std::string& app) const;

    std::optional<std::string> sessionName;
    std::optional<std::string> appleHost;
    std::vector<viewer::HostDisplay> displays;
    int currentDisplay = 0;
    std::vector<viewer::HostApp> apps;
    std::vector<std::string> installedNames;
    std::vector<viewer::HostInstalledApp> installedRanked;
    std::map<std::string, QImage> appIcons; ///< by lower-cased app name
    std::set<std::string> iconRequested;
    std::optional<std::string> focusedAppBundle;
    bool roadMode = false;
    std::string quality = "full";
    std::string autoRung;
    std::optional<std::string> activeDeviceId;
    std::int64_t budgetMbps = 0;
    bool constantFPS = false;
    nlohmann::json health = nlohmann::json::object();
    std::vector<viewer::RoomOccupant> occupants;
    bool occupantsKnown = false;
    std::optional<std::string> negotiatedCodec;
    bool floorKnown = false;
    bool holdsFloor = false;
    std::string floorHolderName;
    std::optional<bool> hostKovraLocked;
    std::optional<bool> hostSecureInput;
    /// Whether the host's curtain is up, as its last host state said (older hosts never say).
    std::optional<bool> hostCurtain;
    bool floorHeldBySomeone = false;
    /// Uptime seconds of the last picture seen.
    std::optional<double> lastFrameAt;
    std::optional<double> reconnectRequestedAt;
    /// Uptime seconds of the last word of the host, and of its last saying it sends frames.
    std::optional<double> lastHeardAt;
    std::optional<double> sendingSaidAt;

    /// Counts every change, so views can watch one value.
    viewer::Published<std::uint64_t> revision;

private:
    void changed() { revision.set(revision.get() + 1); }
    void takeIcon(const nlohmann::json& message, const std::string& app);
    void capped(const char* what);

    const viewer::Clock* clock_;
    std::optional<double> sessionOpenedAt_;
    std::string reconnectPress_;
    bool capLogged_ = false;
    std::optional<double> gapFrom_; ///< the last frame before the open picture gap
    std::optional<double> backFrameAt_; ///< the frame after that gap kept toward closing it
};

} // namespace kovra
