// The fleet update nudge: a program of this login session emits the D-Bus signal
// "com.kovradesktop.fleet-update-now" (no arguments) and the app asks every computer of the
// signed-in account to look for the published build now, by listing them at the pairing service
// and sending each the nudge "update-now". Its whole answer is two lines in the diagnostics log.
#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::FleetUpdateNudge {

inline constexpr const char* kRequest = "com.kovradesktop.fleet-update-now";
inline constexpr const char* kStampKey = "kmm.fleetUpdateNudge.lastSentAt";
inline constexpr double kWindow = 180;

/// One computer to nudge: the pairing service's device id and its listed name.
struct Mac {
    std::string id;
    std::string name;
    bool operator==(const Mac&) const = default;
};

struct Verdict {
    enum class Kind { refuse, accept };
    Kind kind = Kind::accept;
    std::string reason; ///< refuse: the words after "REFUSED: "
    bool operator==(const Verdict&) const = default;
};

/// The request's rules: parameters, then the account, then the 180-second window (seconds since 1970).
Verdict decide(bool hasParameters, bool signedIn, std::optional<double> stamp, double now);
/// The devices that pass the filter ("platform" exactly "mac", a non-empty "deviceId"), in order.
std::vector<Mac> macs(const nlohmann::json& devices);
/// A usable listing answer (status 200, {"devices": [objects…]}) as its computers; else none.
std::optional<std::vector<Mac>> macsFromReply(int status, const QByteArray& body);
/// GET "/devices?user=velko" at the pairing service with the bearer and the account token.
QCoro::Task<std::optional<std::vector<Mac>>> accountMacs(std::string token);

/// What one request reads and does; the listener's are the app's, the self-test's are fixed.
struct World {
    std::function<std::optional<double>()> stamp;
    std::function<void(double)> recordStamp;
    std::function<std::optional<std::string>()> token;
    std::function<double()> now; ///< seconds since 1970
    std::function<QCoro::Task<std::optional<std::vector<Mac>>>(std::string token)> listing;
    std::function<QCoro::Task<std::optional<std::string>>(std::string deviceId)> nudge;
    std::function<void(const std::string&)> log;
    /// This computer's device id ("" when unknown): the listing includes it, and it is not nudged.
    std::function<std::string()> ownDevice;
};
/// Handles one request to its end: the RECEIVED line, then one REFUSED or DONE line. The sending
/// computer itself is left out of the nudges (it needs no round trip through the pairing service
/// to be told what it asked for); the DONE line names it.
QCoro::Task<Verdict> handle(bool hasParameters, World world);

/// Once, on the main thread: listens for the request on the session bus.
void startListening();
/// "--fleet-nudge-selftest": 0 passed, 1 failed, 2 not measured.
int selftestCLI();

} // namespace kovra::FleetUpdateNudge
