// The neighbours the viewer's connection code calls: the path measurement, the per-network leg
// verdict, the failover watch, the session bar's transport record, the usage journal, the account
// token and this Mac's name. Each has a working default; the parts that own them later replace
// the defaults, and tests replace them with fakes.
#pragma once

#include "app/host/peer_path.h"
#include "app/viewer/connect/grant_store.h"
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/connect/peer_path_probe.h"
#include "app/viewer/connect/viewer_device.h"
#include "platform/bonjour.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// What a path measurement found: the best path (fresh: measured just now), every candidate and how.
struct PathVerdict {
    std::optional<PeerPathChoice> choice;
    bool fresh = false;
    std::vector<PeerCandidate> table;
    std::string note;
};

/// "<path name> · <rtt with one decimal> ms".
std::string describeChoice(const PeerPathChoice& choice);

/// Whether the LAN leg goes ahead on this network for a host, and why.
struct LegDecision {
    bool declineLan = false;
    std::string reason;
};

/// The leg a session started on, as the failover watch records it.
enum class LegHome { cable, lan, relay, anywhere };
/// How the session bar shows a leg.
enum class TransportTone { best, good, far };

struct ViewerConnectServices {
    std::function<std::vector<LocalInterface>()> interfaces = PeerPath::pathInterfaces;
    /// The path measurement to a host name and port within `timeout` seconds (default: the peer
    /// path monitor's bestNow).
    std::function<QCoro::Task<PathVerdict>(std::string host, uint16_t port, double timeout)> bestNow;
    /// One TCP probe (default: PeerPath::probeOnceRaw).
    std::function<QCoro::Task<platform::ProbeOutcome>(
        std::string address, uint16_t port, std::string boundTo, int timeoutMs)>
        probe;
    /// The per-network LAN verdict (default: LegVerdicts::decide).
    std::function<LegDecision(
        const std::string& signature, const std::string& room, const std::string& alternativeLeg, double now)>
        decideLeg;
    /// The failover watch of a new session (default: LegFailover::shared().noteSession).
    std::function<void(const ViewerDevice& device, LegHome home, const std::optional<std::string>& peerHost,
        const std::string& via, const std::string& pageUrl)>
        noteSession;
    /// The session bar's leg record (default: nothing).
    std::function<void(
        const std::string& room, const std::string& word, const std::string& detail, TransportTone)>
        recordTransport;
    /// The usage journal's leg.chosen event (default: nothing).
    std::function<void(const std::string& room, const std::string& word)> legChosen;
    /// The signed-in account's stored token (default: none, signed out, until the account layer
    /// replaces it).
    std::function<std::optional<std::string>()> accountToken;
    /// This Mac's name as the system reports it ("" when none).
    std::function<std::string()> thisMacName;
    /// The host gateway's port and the rail's fixed host address.
    uint16_t gatewayPort = 7883;
    std::string railHost = "10.77.0.2";
    /// The wait of one cold round while the Bonjour browser has resolved nothing.
    std::chrono::milliseconds coldRoundWait { 300 };
};

/// The process's services (main thread). Tests assign their own.
ViewerConnectServices& viewerConnectServices();
/// The defaults, for tests that change only a few.
ViewerConnectServices defaultViewerConnectServices();

/// This Mac's rail address now (10.77.0.5, else the first 10.77.0.x), from the services' interfaces.
std::optional<std::string> currentRailAddress();

/// The picture fit word of the next page URL ("fit", "fill" or "actual"; setting "kovra.pictureFit").
std::string pictureFitWord();
/// Whether the pointer afterimage shows ("viewer.pointer.afterimage", else "viewer_pointer" = "host").
bool pointerAfterimageShows();

} // namespace kovra
