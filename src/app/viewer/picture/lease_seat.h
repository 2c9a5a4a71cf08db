// The viewer's small lease pieces outside the session controller: the host's "lease" message read
// into a value, the words of a window paused because this Mac is driven from elsewhere, the memory
// of backbone sessions closed by hand, and the arrival rule that opens a backbone session cold.
#pragma once

#include "app/viewer/control/control_rules.h"
#include "app/viewer/control/lease_arrivals.h"
#include "platform/defaults.h"

#include <QMetaObject>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra {
class DiagLog;
}

namespace kovra::viewer {

namespace LeaseSeat {
using Lease = control::Lease;
using Arrival = control::Arrival;
using control::arrivalWord;
/// The host's "lease" message (the control channel's reading).
inline std::optional<Lease> parse(const nlohmann::json& message)
{
    return Lease::parse(message);
}
struct DrivenText {
    std::string title;
    std::string detail;
};
DrivenText drivenText(const std::string& host, const std::optional<std::string>& controller);
} // namespace LeaseSeat

/// Backbone sessions the person closed by hand here ("lease_hand_closed", lower-cased ids), so
/// arrivals do not reopen them.
class LeaseHandClose {
public:
    LeaseHandClose(platform::Defaults defaults, DiagLog& log);
    static LeaseHandClose& shared();
    bool isClosed(const std::string& id) const;
    void closed(const std::optional<std::string>& id);
    void opened(const std::optional<std::string>& id);
    /// Set when the app is about to quit: windows closing then were not closed by hand.
    bool terminating = false;

private:
    platform::Defaults defaults_;
    DiagLog& log_;
};

/// What the arrival rule needs of the rest of the app.
class ColdOpenFacts {
public:
    virtual ~ColdOpenFacts() = default;
    virtual bool sessionWindowOpen(const std::string& deviceID) const = 0;
    /// Somebody remote drives this Mac right now.
    virtual bool drivenRemotely() const = 0;
    /// Seconds since the person's last key press here; none when the input clock is not running.
    virtual std::optional<double> keyIdleSeconds() const = 0;
    virtual bool followHere() const = 0;
    virtual bool secureEventInput() const = 0;
    /// Any viewer is connected to this Mac's host side.
    virtual bool viewersConnected() const = 0;
    /// Opens "kovradesktop://focus?host=" + id.
    virtual void openFocusLink(const std::string& link) = 0;
};

/// The arrival rule's facts from this Mac's own sources (the hardware input clock, the
/// "lease_follow_here" setting, the keyboard grab); the app gives the window registry, the host
/// side's viewers and the link opener.
class SystemColdOpenFacts final : public ColdOpenFacts {
public:
    struct Hooks {
        std::function<bool(const std::string& deviceID)> sessionWindowOpen;
        std::function<bool()> viewersConnected;
        std::function<void(const std::string& link)> openFocusLink;
    };
    SystemColdOpenFacts(platform::Defaults defaults, Hooks hooks);
    bool sessionWindowOpen(const std::string& deviceID) const override;
    bool drivenRemotely() const override;
    std::optional<double> keyIdleSeconds() const override;
    /// On unless stored as a false flag.
    bool followHere() const override;
    bool secureEventInput() const override;
    bool viewersConnected() const override;
    void openFocusLink(const std::string& link) override;

private:
    platform::Defaults defaults_;
    Hooks hooks_;
};

/// Opens a session to the backbone host when the person arrives here and none is open.
class LeaseColdOpen {
public:
    struct Backbone {
        std::string id;
        std::string name;
    };
    LeaseColdOpen(platform::Defaults defaults, LeaseHandClose& handClose, ColdOpenFacts& facts, DiagLog& log);
    ~LeaseColdOpen();
    /// The app's own: the standard settings and hand-close memory, and as its facts the session
    /// windows' registry, the host side's viewers and the focus link handled in this process.
    static LeaseColdOpen& shared();
    /// Makes the watch of the person's arrivals (hands, wake, unlock) that feeds `arrived`.
    using ArrivalWatchMaker
        = std::function<std::unique_ptr<control::LeaseArrivalWatch>(control::LeaseArrivalWatch::Arrived)>;
    /// Once per process, at start: watches arrivals (by default the system's sources, starting the
    /// hardware input clock they come from) and marks the app's quit on the hand-close memory (as
    /// the quit is asked, before it closes the windows). Later calls do nothing. Main thread.
    void install(ArrivalWatchMaker makeWatch = {});
    bool installed() const { return installed_; }
    /// The backbone host while the multi-device lease is on.
    std::optional<Backbone> backbone() const { return backboneIn(defaults_); }
    /// The same rule over any settings ("multi_device_lease", "lease_backbone_host" and "_name").
    static std::optional<Backbone> backboneIn(const platform::Defaults& defaults);
    /// Returns whether it opened a session.
    bool arrived(LeaseSeat::Arrival how);

private:
    platform::Defaults defaults_;
    LeaseHandClose& handClose_;
    ColdOpenFacts& facts_;
    DiagLog& log_;
    bool installed_ = false;
    std::unique_ptr<control::LeaseArrivalWatch> arrivals_;
    QMetaObject::Connection quitting_;
    QPointer<QObject> quitWatch_;
};

} // namespace kovra::viewer
