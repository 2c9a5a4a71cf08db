// This machine's registration with the pairing service and its LAN hint. Both are fire-and-forget
// POSTs whose status-200 answers carry the nudges queued for this machine, so they are also the
// host's poll for nudges. Registrations carry the signed-in account's token (and then the LAN
// offer) from the account session.
#pragma once

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace DeviceRegistry {

/// What one registration says about this machine.
struct Facts {
    std::string deviceId;
    std::string installKey;
    std::string name; ///< the host name; empty: "Mac"
    std::string pairing; ///< LanHint::pairingID of the LAN secret
    std::optional<std::string> accountToken;
    std::optional<std::string> model;
    bool accountPairing = true;
    std::string lanSecret;
};

/// The "/register" body for `facts`.
nlohmann::json registerBody(const Facts& facts);
/// {"key": "kovrakey", "secret": …} only while signed in with account pairing on and a secret.
std::optional<nlohmann::json> lanOffer(bool accountPairing, bool signedIn, const std::string& secret);
/// The service's "lan" answer as it may be logged: any secret of `facts` it carries (the LAN
/// secret, the account token, the install key) is withheld.
std::string loggableShare(std::string share, const Facts& facts);
/// The facts of this machine now (settings, host name, product name, LAN secret).
Facts currentFacts();

/// Starts one registration on the main thread's network manager and returns at once; the answer
/// is logged, stamps lastRegisterAt() whatever it was, and a 200's body goes to the nudge reader.
void registerDevice();
/// The same registration, awaited: the HTTP status of the answer (-1 without one).
QCoro::Task<int> registerAwaiting();
/// When the last registration attempt completed in this process (none: never).
std::optional<std::chrono::steady_clock::time_point> lastRegisterAt();

} // namespace DeviceRegistry

namespace LanHint {

/// The first 16 characters of the lower-case hex SHA-256 of the LAN secret.
std::string pairingID(const std::string& secret);
/// POSTs {"pairing", "ips", "port"} to "/lanhint" (4 s; nothing without addresses) and hands a
/// 200's body to the nudge reader; logs the outcome when its summary changed, else every 30 min.
/// A hint sent before the service took a registration with its pairing id is sent again after it.
void publish(std::vector<std::string> ips, int port);
/// "<addresses sorted, comma-joined>|<port>|<pairing id>|<true or false>".
std::string summary(std::vector<std::string> ips, int port, const std::string& pairing, bool ok);
/// Whether to log `summary` now: not when it was the last one logged, less than 30 min ago.
bool shouldLog(
    const std::string& summary, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

} // namespace LanHint

} // namespace kovra
