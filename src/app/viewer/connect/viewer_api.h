// The viewer's calls to the pairing service and to hosts: the connect ladder (cable → LAN → rail
// → relay) with its per-leg token mints, viewer links, device listing, pairing by code, nudges,
// health and labels. Every call is a coroutine on the main loop; none throws: failures are folded
// into the results.
#pragma once

#include "app/viewer/connect/mint_retry.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_device.h"
#include "parlane/support/cancel_token.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kovra::ViewerAPI {

// ---- connect ladder ------------------------------------------------------------------------

struct ConnectResult {
    std::optional<QUrl> url;
    std::optional<MintRetry::Verdict> verdict; // exactly one of the two is present
};

/// Walks the legs once for the device and returns the session page URL, or why none opened.
/// `personOpen`: a person asked for this open (the gateway then marks the join manual).
/// Cancelling `cancel` ends the walk before its next rung and a relay mint under way (the verdict
/// it leaves is the mint's).
QCoro::Task<ConnectResult> connectURLWithVerdict(
    ViewerDevice device, bool personOpen = false, parlane::CancelToken cancel = {});
/// Fresh LAN credentials for a running native seat.
QCoro::Task<std::optional<NativeSeatCreds>> remintLAN(ViewerDevice device);
/// Fresh credentials on whatever leg answers now; `cancel` ends the walk at its next rung.
QCoro::Task<std::optional<NativeSeatCreds>> reresolveAnyLeg(
    ViewerDevice device, parlane::CancelToken cancel = {});
/// The room a relay mint asks for: the device's room, or "kovra-" + its id when the row names none.
std::string relayRoomOf(const ViewerDevice& device);
/// Fresh relay credentials for a running native seat whose join is marked automatic or not, minted
/// for `relayRoomOf(device)` with this install's grant.
QCoro::Task<std::optional<NativeSeatCreds>> remintRelay(
    ViewerDevice device, bool automatic, parlane::CancelToken cancel = {});

/// The cable or LAN leg through the host's gateway: finds the host, asks "/cable-token" or
/// "/lan-token", registers the credentials and returns the gateway's page URL.
QCoro::Task<std::optional<QUrl>> hostServedConnectURL(
    ViewerDevice device, bool requireWired, std::optional<std::string> grantHash, bool personOpen = false);

struct MintResult {
    std::optional<std::pair<std::string, std::string>> creds; // (relay url, token)
    std::optional<FailureShape> lastShape;
    bool attempted = false;
};
/// The relay token for a room from the pairing service: at most 3 attempts within 18 s. With this
/// install's grant hash for the room's device the token may also publish the viewer's microphone.
/// Cancelling `cancel` ends it at once, a request under way or a wait included: no creds, the
/// last failure's shape (none before a retry).
QCoro::Task<MintResult> mintViewerTokenWithShape(std::string room, bool automatic,
    std::optional<std::string> grantHash = std::nullopt, parlane::CancelToken cancel = {});

/// The relay session page: the cloud web viewer's "/connect" with the given items in order;
/// "name" and "platform" are left out when empty. None when the origin is unusable.
std::optional<QUrl> relayPageUrl(const std::string& wss, const std::string& room, const std::string& token,
    const std::string& name, const std::string& platform);

// ---- leg memories ----------------------------------------------------------------------------

namespace CableMemory {
inline constexpr const char* kNotesKey = "viewer.cable.neverConnectedAt";
/// Seconds (rounded up, at least 1) until the room's cable quiet time ends; none when over.
std::optional<int> quietRemaining(const std::string& room);
/// Sets the room's quiet time (the connection legs' no-publisher notice).
void setQuietFor(const std::string& room, double seconds);
void note(const std::string& room);
/// Age in whole seconds of the room's never-connected note when under 1800 s.
std::optional<int> recentNeverConnected(const std::string& room);
} // namespace CableMemory

namespace RailNeverConnected {
inline constexpr const char* kNotesKey = "viewer.rail.neverConnectedAt";
void note(const std::string& room);
std::optional<int> recentNeverConnected(const std::string& room);
} // namespace RailNeverConnected

namespace RailMemory {
inline constexpr const char* kFailuresKey = "viewer.rail.failedAt";
/// Age of the failure from this Mac's rail address to the room when under a day; none without
/// a rail address.
std::optional<int> recentFailure(const std::string& room);
void noteFailure(const std::string& room);
void clear(const std::string& room);
/// One GET of the rail token endpoint: 200 clears the failure, anything else renews it.
QCoro::Task<void> reprobe(std::string room);
} // namespace RailMemory

// ---- device listing --------------------------------------------------------------------------

struct FetchOutcome {
    bool listed = false;
    int count = 0; // rows listed
    FailureShape shape = FailureShape::other; // when unreachable
    std::string reason;
};

struct DevicesWithEvidence {
    std::vector<ViewerDevice> devices; // merged, without this Mac, newest first
    std::optional<std::set<std::string>> grantBacked;
    FetchOutcome outcome;
};

/// The grant-scoped and the account (or legacy) listings at once, merged. A failed, refused or
/// unreadable listing is reported as unreachable, never as an empty account.
QCoro::Task<DevicesWithEvidence> devicesWithEvidence();

// ---- pairing by code -------------------------------------------------------------------------

struct PairRequest {
    std::string rid;
    std::string deviceId;
    std::string deviceName;
};
struct IncomingPair {
    std::string id;
    std::string name;
    double ts = 0;
    bool operator==(const IncomingPair&) const = default;
};
struct PollResult {
    std::string status;
    std::optional<ViewerDevice> device;
};

/// The typed code upper-cased and kept to the pairing alphabet.
std::string normalizedPairCode(const std::string& typed);
QCoro::Task<std::optional<PairRequest>> requestPair(std::string code);
/// One look at a request; an approval stores its grant under the request's host id.
QCoro::Task<PollResult> pollPair(PairRequest request);
/// Withdraws a waiting request ("/pair/cancel"): the host stops offering it, and an answer after
/// this pairs nothing. False when the service did not take it (answered or gone already).
QCoro::Task<bool> cancelPair(PairRequest request);
/// Host side: the requests waiting for this Mac (empty on any failure).
QCoro::Task<std::vector<IncomingPair>> incomingPairRequests();
QCoro::Task<bool> respondPair(std::string rid, bool approve);

// ---- nudges, health, labels ------------------------------------------------------------------

struct NudgeState {
    std::string state;
    bool ok = false;
    std::string note;
};
QCoro::Task<std::optional<std::string>> nudge(std::string deviceId, std::string action);
QCoro::Task<std::optional<NudgeState>> nudgeState(std::string deviceId, std::string id);
QCoro::Task<std::optional<std::string>> health(std::string deviceId);
QCoro::Task<bool> setLabel(std::string deviceId, std::string label);

} // namespace kovra::ViewerAPI

namespace kovra {

/// Reads pasted or scheme links and turns them into relay session pages.
namespace ViewerLink {
struct Parsed {
    std::string room;
    std::optional<std::string> wss;
    std::optional<std::string> token;
    std::optional<std::string> pairingSecret;
};
std::optional<Parsed> parse(const std::string& text);
/// The session page for a link. A link's own relay URL and token are used only when that URL is
/// on the configured relay host; otherwise relay credentials are minted as for a bare room.
QCoro::Task<std::optional<QUrl>> connectURL(Parsed link);
} // namespace ViewerLink

namespace DeviceRename {
/// Saves the name as the account-wide label, else keeps it as this Mac's nickname. `refresh`
/// re-lists the devices after a saved label. Returns when done (the caller need not wait).
QCoro::Task<void> save(std::string name, ViewerDevice device, std::function<QCoro::Task<void>()> refresh);
} // namespace DeviceRename

} // namespace kovra
