// Pairing by code in the cloud stand-in: codes a host offers, requests viewers make with them,
// and the host's answers. Held in memory (a restart forgets pending requests, as codes lapse).
// A code is six characters, so code lookups are limited per caller and overall, and what the
// requests hold is bounded.
#pragma once

#include "app/host/attempt_window.h"

#include <QHostAddress>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::cloud {

struct PairingLimits {
    /// Code lookups per caller (an address; an IPv6 /64) and from everyone, in one window.
    int triesPerCaller = 10;
    int triesOverall = 120;
    std::chrono::seconds tryWindow { 60 };
    /// Requests waiting for one host, and requests held in all (waiting or answered).
    size_t waitingPerHost = 16;
    size_t requestsHeld = 1024;
    /// A waiting request expires after this; any request is forgotten after twice this.
    std::chrono::seconds requestLife { 300 };
    /// A viewer's name is cut to this many bytes.
    size_t nameBytes = 64;
    /// The clock request lives are counted on (a test drives its own to step past a life).
    std::function<std::chrono::steady_clock::time_point()> clock
        = [] { return std::chrono::steady_clock::now(); };
};

struct PairRequestRecord {
    std::string rid;
    std::string deviceId; // the host that owns the code
    std::string viewerName;
    int64_t ts = 0; // Unix seconds
    std::chrono::steady_clock::time_point made; // what its life is counted from
    std::string status = "waiting"; // waiting → approved | declined | expired
    std::string grant; // made on approval
};

/// The key a caller's tries are counted under: the IPv4 address (also for an IPv4-mapped IPv6
/// peer), or the IPv6 /64, which one machine can fill with addresses at will.
std::string callerKey(const QHostAddress& peer);

/// Attempts per caller (by `callerKey`) and from everyone in one sliding window: what stands
/// between a holder of the public bearer and whatever a route looks up or keeps.
class CallerLimit {
public:
    CallerLimit(int perCaller, int overall, std::chrono::seconds window);
    /// Counts an attempt by `peer`; false (not counted) when the caller or everyone is past the
    /// limit. One caller past its own limit does not use up everyone's.
    bool allow(const QHostAddress& peer);
    std::chrono::seconds window() const { return window_; }

private:
    std::chrono::seconds window_;
    AttemptWindow perCaller_;
    AttemptWindow overall_;
};

class PairingBook {
public:
    explicit PairingBook(PairingLimits limits = {});

    /// The host's current code (six characters of the pairing alphabet) → its device id.
    void offerCode(const std::string& code, const std::string& deviceId);
    std::optional<std::string> deviceForCode(const std::string& code) const;

    /// Counts a lookup of a code or a host's pairing id by `peer`; false (not counted) when the
    /// caller or everyone is past the limit.
    bool allowTry(const QHostAddress& peer) { return tries_.allow(peer); }
    const PairingLimits& limits() const { return limits_; }

    /// A new waiting request; its id, or none when the host has too many waiting or the book is
    /// full of live requests.
    std::optional<std::string> addRequest(
        const std::string& deviceId, const std::string& viewerName, int64_t now);
    PairRequestRecord* request(const std::string& rid);
    /// The waiting requests of a host, oldest first.
    std::vector<PairRequestRecord> waiting(const std::string& deviceId) const;
    /// Marks lapsed waiting requests "expired" and forgets requests past twice their life, as of
    /// the limits' clock.
    void expire();
    size_t requestsHeld() const { return requests_.size(); }

private:
    PairingLimits limits_;
    CallerLimit tries_;
    std::map<std::string, std::string> codes_;
    std::map<std::string, PairRequestRecord> requests_;
    std::vector<std::string> order_;
};

} // namespace kovra::cloud
