// Which leg each session uses (cable, LAN, private tunnel, relay): the word, a sentence and a tone
// per room, recorded by the connect ladder or worked out from the session URL, and the words of
// the transport chip that shows it. Main thread only.
#pragma once

#include "app/host/peer_path.h"
#include "app/viewer/connect/peer_path_probe.h"
#include "app/viewer/connect/session_stats.h"
#include "app/viewer/support/published.h"

#include <QUrl>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kovra {

/// The interface a direct link to a host runs on, as far as it is known.
struct DirectLink {
    std::string interface; ///< kernel name; empty when only the medium is known
    PathMedium medium = PathMedium::unknown;
    std::string pathName; ///< "Ethernet", "Wi-Fi", the interface's own name…
    bool operator==(const DirectLink&) const = default;
};

/// The chip's word for a direct link, the way the desktop's network indicator names it: the
/// cable link "Cable", a wireless interface "Wi-Fi", any other interface "Wired"; "Network" when
/// nothing is known of it. Both seats name a LAN session by this one rule.
std::string directLinkWord(const std::optional<DirectLink>& link);
/// The link the kernel's route to `host` (an IPv4 literal) takes; none without a route. Any thread.
std::optional<DirectLink> routedLinkTo(const std::string& host);

/// True for an address of this computer itself ("localhost", 127.0.0.0/8, ::1): a link with no
/// network in its path, which the transport chip calls "Local".
bool isLoopbackHost(const std::string& host);

class SessionTransport {
public:
    enum class Tone { best, good, far };
    struct Leg {
        std::string word;
        std::string detail;
        Tone tone = Tone::good;
        bool operator==(const Leg&) const = default;
    };
    struct Dependencies {
        /// The relay service's own domain (hosts "relay.<domain>" or "relay-….<domain>").
        std::string relayDomain = "kovradesktop.net";
        /// The path monitor's best path to a host on the gateway port.
        std::function<std::optional<PeerPathChoice>(const std::string& host)> monitoredPath;
        /// The monitor's stored path to a host, without starting a measurement.
        std::function<std::optional<PeerPathChoice>(const std::string& host)> knownPath;
        /// The link the route to the host takes.
        std::function<std::optional<DirectLink>(const std::string& host)> routedLink;
        std::function<double()> now; ///< steady seconds
    };

    static SessionTransport& shared();
    explicit SessionTransport(Dependencies deps);

    /// Records a room's leg on the main thread (from any thread; returns at once).
    static void record(
        const std::string& room, const std::string& word, const std::string& detail, Tone tone);
    void set(const std::string& room, Leg leg);

    /// The first "room" item with a value, else "cable", "rail", "lan"; none without one.
    static std::optional<std::string> roomID(const std::optional<QUrl>& url);
    /// How this machine reaches a host on its own network, for naming a direct leg.
    struct HostFacts {
        std::function<std::optional<DirectLink>(const std::string& host)> link;
    };
    /// The recorded leg of the URL's room, else the one its media server address implies, with
    /// `facts` asked only for a direct leg on the local network. No lookup of its own.
    static std::optional<Leg> nameLeg(const std::optional<QUrl>& url,
        const std::map<std::string, Leg>& recorded, const std::string& relayDomain, const HostFacts& facts);
    /// nameLeg() with this record and the host's medium looked up (monitor, memo, interfaces).
    std::optional<Leg> leg(const std::optional<QUrl>& url);
    /// nameLeg() with this record and the host's medium as far as it is already known (the
    /// monitor's stored path, else the memo at any age): no measurement, no interface lookup.
    std::optional<Leg> knownLeg(const std::optional<QUrl>& url);
    /// The direct leg's words for a host reached over `link`.
    static Leg directLeg(const std::string& host, const std::optional<DirectLink>& link);
    /// The leg's key in the leg scores: every word of a direct LAN link is the LAN leg ("Wi-Fi").
    static std::string scoreKey(const std::string& word);
    /// How this machine reaches a host on its own network (a 5-second memo below the monitor).
    std::optional<DirectLink> localLink(const std::string& host);

    viewer::Published<std::map<std::string, Leg>> byRoom;

private:
    Dependencies deps_;
    std::map<std::string, std::pair<DirectLink, double>> linkMemo_;
};

/// What the transport chip shows for a leg.
struct TransportChipFacts {
    SessionTransport::Leg leg;
    std::optional<std::string> room;
    bool switching = false;
    std::optional<std::string> lastSwitchNote;
    std::optional<std::string> rebuildSummary; ///< only when the room's tally is at least 1
    bool wiredAnswering = false;
    bool canOfferCable = false;
    std::string statsRtt = "–";
    std::string statsFull; ///< the live figures' full text
    std::optional<std::string> statsGlance;
};

struct TransportChipView {
    std::string symbol;
    std::string label; ///< empty when compact
    enum class ActionRow { none, onCable, switching, button };
    ActionRow action = ActionRow::none;
    std::string buttonTitle; ///< the row's text, or the button's title
    bool buttonEnabled = false; ///< the switch is open and a cable answers
    std::vector<std::string> menuTexts; ///< switch note and rebuild summary, then the detail
    std::string help;
    std::string accessibility;
};

/// What the leg failover says of a room: a switch under way, its last note, the cable offer.
struct LegSwitchFacts {
    bool switching = false;
    std::optional<std::string> lastSwitchNote;
    bool wiredAnswering = false;
    bool canOfferCable = false;
};

namespace TransportChip {
TransportChipView view(const TransportChipFacts& facts, bool compact);
/// The chip's facts of a live session: its leg (none: no chip), its room, the failover's word on
/// that room, the room's rebuilds (only from the first one on) and the session's live figures.
std::optional<TransportChipFacts> facts(const std::optional<SessionTransport::Leg>& leg,
    const std::optional<std::string>& room, const LegSwitchFacts& legs,
    const std::optional<std::string>& rebuildSummary, const viewer::SessionStats::Figures& stats);
} // namespace TransportChip

} // namespace kovra
