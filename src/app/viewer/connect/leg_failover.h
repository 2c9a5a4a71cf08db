// The one place that changes the leg of a running session: a watch per open session on the leg
// it opened on, a 5 s evaluation round that moves a session off a cable that went silent or was
// unplugged, onto a cable that answers twice, and home from the relay or the tunnel once the home
// network answers twice; the native seat's notices (never connected, nobody publishing) move or
// quiet a leg, and a move's new credentials are handed to the running seat. Main thread.
#pragma once

#include "app/shell/notification_center.h"
#include "app/viewer/connect/mint_retry.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/peer_path_probe.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/published.h"
#include "app/viewer/support/viewer_clock.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace kovra {

/// Which legs a session URL is on: the host-served legs carry a "cable" or "lan" query item.
namespace LANReturn {
struct State {
    int hits = 0; // rounds in a row the host answered on its home network
    int quiet = 0; // rounds still to wait after a held move home
    bool operator==(const State&) const = default;
};
bool isLocalLeg(const QUrl& url);
bool isCableLeg(const QUrl& url);
} // namespace LANReturn

/// Notices between the native seat and the failover.
inline constexpr const char* kSeatNeverConnected = "kovra.seatNeverConnected";
inline constexpr const char* kSeatNoPublisher = "kovra.seatNoPublisher";
inline constexpr const char* kSeatAdoptCreds = "kovraSeatAdoptCreds";

class LegFailover {
public:
    /// What the failover calls of the rest of the viewer; `defaults()` wires the real ones.
    struct Services {
        /// The full connect ladder (only its URL is used).
        std::function<QCoro::Task<std::optional<QUrl>>(ViewerDevice)> connect;
        /// The host-served cable leg only.
        std::function<QCoro::Task<std::optional<QUrl>>(ViewerDevice)> cableLeg;
        std::function<void(const std::string& host)> watchHost; // a session watch on the gateway port
        std::function<void(const std::string& host)> unwatchHost;
        /// The published best path of a lower-cased host.
        std::function<std::optional<PeerPathChoice>(const std::string& hostKey)> bestPath;
        std::function<std::vector<LocalInterface>()> interfaces;
        std::function<std::optional<std::string>(const ViewerDevice&)> lanHostname;
        std::function<void()> pinLanBrowser;
        /// The session bar's rebuild tallies of a room are dropped with its watch.
        std::function<void(const std::string& room)> forgetRebuildTally;
        std::function<void(const std::string& room)> noteCableNeverConnected;
        std::function<void(const std::string& room)> noteRailNeverConnected;
        std::function<void(const std::string& room, double seconds)> quietCable;
        std::function<std::optional<NativeSeatCreds>(const std::string& pageUrl)> seatCreds;
        std::function<void(const std::string& line)> log;
        static Services defaults();
    };

    struct Watch {
        std::uint64_t gen = 0;
        ViewerDevice device;
        LegHome home = LegHome::lan;
        std::optional<std::string> peerHost;
        std::string viaInterface;
        std::string homeURL;
        bool displaced = false;
        int misses = 0;
        int hits = 0;
        bool switching = false;
        LANReturn::State lanReturn;
    };

    static LegFailover& shared();
    LegFailover(Services services, viewer::NotificationCenter& center, const viewer::Clock& clock);
    ~LegFailover();
    LegFailover(const LegFailover&) = delete;
    LegFailover& operator=(const LegFailover&) = delete;

    /// Device id → the URL a session was moved to (absent while on the URL it opened with).
    viewer::Published<std::map<std::string, std::string>> liveURL;
    viewer::Published<std::set<std::string>> switchingRooms;
    viewer::Published<std::map<std::string, std::string>> lastSwitchNote;

    void noteSession(const ViewerDevice& device, LegHome home, const std::optional<std::string>& peerHost,
        const std::string& via, const std::string& url);
    void sessionOpened(const std::string& deviceId);
    void sessionClosed(const std::string& deviceId);
    std::optional<std::string> watchID(const std::string& room) const;
    void setSwitching(const std::string& id, bool on);
    void startTicking();
    bool ticking() const;
    /// One evaluation round over all watches.
    void evaluate();
    void leave(const std::string& key, LegDecline::Leg leg, const std::string& why);
    void moveHome(const std::string& key, const std::string& reason);
    void moveToCable(const std::string& key, const std::string& reason, bool manual);
    void switchToCableNow(const std::string& room);
    bool canOfferCable(const std::string& room) const;
    bool wiredAnswering(const std::string& room) const;
    /// The URL the session lives on now.
    std::string url(const std::string& deviceId, const std::string& opened) const;
    const std::map<std::string, Watch>& watches() const { return watches_; }
    std::set<LegDecline::Leg> declinedLegs(const std::string& room) const;

    /// "cable", "lan" or "rail" by query item, else the host, else "unknown".
    static std::string legWord(const QUrl& url);
    /// http, port 7883 and a "cable" query item.
    static bool isCableURL(const QUrl& url);
    static const char* homeWord(LegHome home);

private:
    void armObservers();
    void onNeverConnected(const viewer::Notification& notice);
    void onNoPublisher(const viewer::Notification& notice);
    void evaluateLANReturn(const std::string& key, const Watch& watch);
    void handToSeat(const ViewerDevice& device, const std::string& url);
    std::optional<std::string> matchByName(const std::string& name) const;
    /// The watched session a seat's notice names: its "deviceId" when it sends one (two machines
    /// may share a label), else its display name.
    std::optional<std::string> sessionOfNotice(const viewer::Notification& notice) const;
    /// The completion rule of every move: false (and the abandoned line) when the watch is gone or
    /// was re-opened under another generation.
    bool stillOurs(const std::string& key, std::uint64_t gen, const std::string& room,
        const std::string& display, const std::string& what);
    void log(const std::string& line) const;
    Watch* find(const std::string& key);
    const Watch* find(const std::string& key) const;
    /// A move's answer from the ladder, with the live watch it belongs to.
    struct LegAnswer {
        Watch* watch = nullptr;
        std::optional<QUrl> url;
        std::string display;
    };
    /// Awaits a move's ladder answer; empty when the failover or that session went away meanwhile
    /// (the caller must then touch nothing).
    QCoro::Task<std::optional<LegAnswer>> awaitLegAnswer(
        QCoro::Task<std::optional<QUrl>> asking, std::string key, Watch carried, const char* what);
    /// Makes `url` the session's new home and hands it to the seat.
    void settleHome(const std::string& key, Watch& w, const ViewerDevice& device, LegHome home,
        const QUrl& url, const std::string& via, const char* note);
    QCoro::Task<void> runLeave(std::string key, Watch carried, LegDecline::Leg leg);
    QCoro::Task<void> runMoveHome(std::string key, Watch carried);
    QCoro::Task<void> runMoveToCable(std::string key, Watch carried, bool manual);
    std::optional<PeerPathChoice> bestPathFor(const std::optional<std::string>& host) const;

    Services services_;
    viewer::NotificationCenter& center_;
    const viewer::Clock& clock_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    std::map<std::string, Watch> watches_;
    std::map<std::string, std::set<LegDecline::Leg>> declinedLegs_;
    std::map<std::string, double> cableQuietUntil_; // uptime
    std::unique_ptr<QTimer> ticker_;
    viewer::NotificationCenter::Observation noPublisherObserver_;
    viewer::NotificationCenter::Observation neverConnectedObserver_;
    std::uint64_t nextGen_ = 1;
};

} // namespace kovra
