// One leg's reader of viewer data packets: attributes the sender, wakes an idle capture, answers
// the probes, hands command, tunnel and window packets to their responders, applies floor
// messages, decodes control verbs and routes them, and hands everything else to the input
// injector behind the lease and floor gates. Verbs served elsewhere (app lists, screens, sound,
// agent relay…) plug in through registerVerb without touching the dispatcher. Only the identity
// the room stamped on a packet authorises anything; a "who" a message declares for itself names
// a viewer in logs and size keys only.
#pragma once

#include "engine/admission/admission_gate.h"
#include "engine/control/control_msg.h"
#include "engine/control/viewer_text.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kovra {

class ControlHost;
class InputInjector;
class LatencyProbe;
class LegRoster;
class ClickMemory;

/// One decoded verb as a handler receives it.
struct ControlRequest {
    const ControlMsg& msg;
    const ControlSender& sender;
    const QByteArray& packet;
};
using VerbHandler = std::function<void(const ControlRequest&)>;

/// A responder that reads whole packets of its own family ("exec.", "tunnel.", "coh." verbs);
/// answers true when it consumed the packet.
using PacketResponder = std::function<bool(const QByteArray& packet, const ControlSender& sender)>;

class ControlDispatcher {
public:
    struct Parts {
        /// Held weakly: the leg owns its dispatcher.
        std::weak_ptr<ControlHost> host;
        /// The leg's lease and floor gates.
        AdmissionGate* gate = nullptr;
        Floor* floor = nullptr;
        HostLease* lease = nullptr;
        MacSeatRegistry* seats = nullptr;
        /// The leg's injector; null drops input after the gates (nothing to post to).
        std::shared_ptr<InputInjector> injector;
        /// Null: the process's probe.
        LatencyProbe* latencyProbe = nullptr;
        /// Null: the process's click memory.
        ClickMemory* clicks = nullptr;
        /// Whether the multi-device lease is on (default: the setting, read per packet).
        std::function<bool()> leaseEnabled;
        /// Clocks: monotonic uptime seconds and Unix seconds (defaults: the system's).
        std::function<double()> uptime;
        std::function<double()> wallClock;
        /// Media clock in milliseconds for the clock probe (default: monotonic).
        std::function<double()> mediaClockMs;
        /// Posted when a seat first shows it knows the lease.
        std::function<void()> leaseChanged;
    };

    explicit ControlDispatcher(Parts parts);
    ~ControlDispatcher();
    ControlDispatcher(const ControlDispatcher&) = delete;
    ControlDispatcher& operator=(const ControlDispatcher&) = delete;

    /// Adds (or replaces) the handler of one control verb; runs after the floor gate when the
    /// verb is gated. Register before packets flow.
    void registerVerb(const std::string& verb, VerbHandler handler);
    enum class ResponderFamily { exec, tunnel, coherence };
    /// Installs the responder of a family. Without one, "exec." and "tunnel." verbs are refused.
    void registerResponder(ResponderFamily family, PacketResponder responder);
    /// Whether the leg serves an assist session (no exec, tunnel or window responders).
    void setAssistMode(bool on) { assistMode_ = on; }

    /// One data packet of the leg's room, whatever its topic; `participant` identity none when
    /// the room could not attribute it.
    void handlePacket(const ControlSender& sender, const QByteArray& packet);

    /// Who drove last and when (uptime seconds), for the focus watcher.
    std::optional<std::pair<std::string, double>> focusAttribution() const;

    /// The words that make a packet worth a full decode.
    static bool isControlCandidate(std::string_view text);
    /// Whether the verb changes this machine beyond the picture it sends (opens applications,
    /// covers, locks or unlocks the screens, reshapes displays or windows, disconnects a device):
    /// while the leg withholds input such verbs are withheld too. The forms that put a screen
    /// back ("on": false, a mode restore or list) are not.
    static bool actsOnMachine(const ControlMsg& msg);

private:
    using Host = std::shared_ptr<ControlHost>;
    // Steps of one packet.
    void wakeForSender(ControlHost& host, const std::string& identity, const QByteArray& packet);
    bool probes(
        const Host& host, const ControlSender& sender, const QByteArray& packet, std::string_view text);
    bool responders(
        ControlHost& host, const ControlSender& sender, const QByteArray& packet, std::string_view text);
    bool controlVerb(
        const Host& host, const ControlSender& sender, const QByteArray& packet, std::string_view text);
    void input(const Host& host, const ControlSender& sender, const QByteArray& packet);

    // Probes.
    void ping(
        ControlHost& host, const ControlSender& sender, const QByteArray& packet, std::string_view text);
    void clockProbe(ControlHost& host, const ControlSender& sender, const QByteArray& packet, double h1);
    void latencyProbe(const Host& host, const ControlSender& sender, const QByteArray& packet);
    void latencyStats(ControlHost& host, const ControlSender& sender, const QByteArray& packet);

    // Verbs served here.
    bool builtInVerb(const Host& host, const ControlRequest& request);
    void cap(ControlHost& host, const ControlRequest& r);
    void cursor(ControlHost& host, const ControlRequest& r);
    void calibrate(ControlHost& host, const ControlRequest& r);
    void viewport(ControlHost& host, const ControlRequest& r);
    void budget(ControlHost& host, const ControlRequest& r);
    void constantFps(ControlHost& host, const ControlRequest& r);
    void fps(ControlHost& host, const ControlRequest& r);
    void viewSize(ControlHost& host, const ControlRequest& r);
    void quality(ControlHost& host, const ControlRequest& r);
    void roadMode(ControlHost& host, const ControlRequest& r);
    void claim(ControlHost& host, const ControlRequest& r);
    void leaseYield(ControlHost& host, const ControlRequest& r);
    void leaseStatus(ControlHost& host, const ControlRequest& r);
    void hereIdle(ControlHost& host, const ControlRequest& r);
    void watching(ControlHost& host, const ControlRequest& r);
    void refuseUnsupported(
        ControlHost& host, const ControlSender& sender, const std::string& verb, const std::string& message);

    bool leaseOn() const;
    double uptime() const;
    int64_t epoch() const;
    /// A log line carrying viewer text: escaped, bounded, and throttled per identity.
    void logViewerLine(ControlHost& host, const std::string& identity, const std::string& line);

    Parts p_;
    bool assistMode_ = false;
    std::map<std::string, VerbHandler, std::less<>> verbs_;
    std::map<ResponderFamily, PacketResponder> responders_;
    ViewerLineThrottle viewerLines_;
    LeaseDropCount claimDrops_;

    // The input gate's bookkeeping (the leg's packets arrive one at a time).
    std::optional<std::string> lastInputSender_;
    double lastInputAt_ = 0;
    std::unordered_map<std::string, double> seatInputNotedAt_;
    mutable std::mutex focusAttrLock_;
    std::optional<std::pair<std::string, double>> focusAttr_;
};

} // namespace kovra
