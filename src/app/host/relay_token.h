// The relay leg's access token, minted by the pairing service's "/token"; the ICE wish both the
// host and the viewer send; the ICE entry of the answer. Failures come back as nothing and are
// logged at a bounded rate.
#pragma once

#include "parlane/types/ice_types.h"

#include <QNetworkReply>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct RelayIceSpec {
    std::vector<std::string> urls; // only "stun:", "turn:" and "turns:" entries, never empty
    std::string username;
    std::string credential;

    /// The entry of a token answer, or none when it is not a usable ICE server.
    static std::optional<RelayIceSpec> parse(const nlohmann::json* value);
};

namespace RelayToken {

struct Minted {
    std::string url; // empty when the answer named none
    std::string token;
    std::vector<parlane::IceServerRef> iceServers; // zero or one
};

/// POST "/token" {"room","role","identity","installKey"[,"ice":true]} (3 s). Never throws, never
/// retries; nothing on any failure.
QCoro::Task<std::optional<Minted>> fetch(std::string role, std::string room, std::string identity);

/// "KOVRA_RELAY_ICE" from the environment, else the setting of that name, else true.
bool wantsIce();
/// on/1/true/yes → true, off/0/false/no → false (lower-cased, not trimmed), else none.
std::optional<bool> interpretIceWish(const std::optional<std::string>& value);

/// The failure log: a first failure when the last line is 30 s old, a run of the same failure at
/// most every 600 s, one recovery line on the next success. Monotonic clock; thread-safe.
void noteFailure(const std::optional<std::string>& failure,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
/// Forgets the failure-log state (tests).
void resetFailureLog();
/// The failure text of a transport error.
std::string describe(
    QNetworkReply::NetworkError error, const QString& description, const std::string& pairingHost);

} // namespace RelayToken
} // namespace kovra
