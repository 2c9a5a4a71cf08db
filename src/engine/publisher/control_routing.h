// The data handler's cheap classifiers of incoming packets (control pre-filter, verb peek,
// "watching" test, routing key), the look-again and wake decision for packets from a viewer whose
// picture was hidden, the clock reply, and the process-wide chain that runs display operations of
// every leg one after another.
#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace parlane {
class Room;
} // namespace parlane

namespace kovra {

class PublisherLeg;

namespace ControlRouting {

/// True when the text holds one of the words that only control messages carry.
bool isControlCandidate(std::string_view text);
/// The "t" of a packet of at most 511 bytes that is a JSON object with a text "t"; else none.
std::optional<std::string> verbOf(const QByteArray& data);
/// Same limits as verbOf: true when "t" is exactly "watching".
bool isWatchingVerb(const QByteArray& data);

struct Route {
    std::string verb;
    std::optional<std::string> vid;
    bool operator==(const Route&) const = default;
};
/// UTF-8, the pre-filter, then a JSON object with a text "t" (and "vid" when it is text).
std::optional<Route> controlRouting(const QByteArray& data);

/// "click", "key", "text", "scroll": packets that prove their sender looks at the picture.
const std::set<std::string, std::less<>>& drivingVerbs();

/// What one packet means for the capture's idle state.
struct PacketWake {
    /// The sender was marked as not watching and drove the Mac: it looks again.
    bool looksAgain = false;
    /// The capture idles for no viewer and a viewer's packet arrived: restart it.
    bool wakeCapture = false;
    bool operator==(const PacketWake&) const = default;
};
PacketWake packetWake(const std::optional<std::string>& sender, bool senderNotWatching,
    const QByteArray& packet, bool captureStandby, bool cableParked);

/// The host media clock in milliseconds (monotonic seconds since boot × 1000).
double mediaClockMs();
/// Whether the packet is a clock request: at most 4,095 bytes, starts with "{", holds "t":"clk".
bool isClockRequest(const QByteArray& packet);
/// The reply to a clock request taken in at `h1`: "t", "h1" and the request's "n" and "d"
/// copied unchanged; none when the packet is not a JSON object.
std::optional<nlohmann::json> clockReply(const QByteArray& packet, double h1);
/// Stamps "h2" and publishes the reply to `requester` alone, lossy, on topic "control" (in a
/// task; failures are dropped).
void sendClockReply(std::shared_ptr<parlane::Room> room, std::string requester, nlohmann::json reply);

} // namespace ControlRouting

/// Display operations (fit, extend, client screen, mode changes) of every leg run one at a time,
/// in the order they were queued. Process-wide.
namespace DisplayOps {
/// Queues the operation and returns at once; it starts when the one queued before has finished.
void displayOp(std::function<QCoro::Task<void>()> operation);
} // namespace DisplayOps

} // namespace kovra
