// The native session's small watches, run from its one-second ticks: the presence report
// ("hereIdle"), the host-presence watch, the input-deafness watch (pings on the reliable channel
// while the picture flows) and the host revive that asks a deaf host to restart its capture.
// Every time is seconds of monotonic uptime, so a wall-clock step neither fires nor hides a rule.
// Main thread.
#pragma once

#include "engine/admission/occupants.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kovra {

class SeatWatches {
public:
    /// What the watches do to the session; the controller wires these, tests record them.
    struct Effects {
        std::function<void(const nlohmann::json&)> send; ///< a reliable control message
        std::function<void(const std::string&)> log;
        std::function<void(const std::string&)> scheduleRejoin; ///< not immediate
        std::function<void()> markRegenerating; ///< sets `regeneratingSince` when absent
        std::function<void()> postInputDeaf; ///< "kovra.seatInputDeaf"
        std::function<void(const std::string& deviceId)> nudgeRestartCapture;
    };

    /// Facts of the input-deafness tick.
    struct DeafFacts {
        bool live = false;
        bool busy = false; ///< a rejoin is scheduled or in flight, or the picture is regenerating
        std::optional<double> lastFrameAt; ///< uptime of the last frame
    };

    /// Facts of the host-presence watch.
    struct PresenceFacts {
        bool hostPresent = false;
        bool live = false;
        int connectStage = 1;
        std::optional<double> connectedAt; ///< uptime
        double hostLastSeen = 0; ///< seconds since 1970; 0 unknown
        double wallNow = 0; ///< seconds since 1970
    };
    struct PresenceResult {
        bool hostInRoom = false;
        std::optional<int> waitedSeconds; ///< set while not live
    };

    SeatWatches(Effects effects, std::string deviceName, std::optional<std::string> deviceId, int firstNonce);

    void setDevice(std::string deviceName, std::optional<std::string> deviceId);

    /// The "hereIdle" pacing; true when the person came back by hand (the caller clears its fit
    /// ask). `eligible`: live, host heard this join, host caps hold "hereIdle".
    bool presenceTick(bool eligible, const std::optional<std::vector<double>>& idles, double now);
    /// An immediate "hereIdle" before a fit ask.
    void sayHandsNow(bool eligible, const std::optional<std::vector<double>>& idles, double now);

    PresenceResult measureHostPresence(const PresenceFacts& facts, double now);

    void inputDeafTick(const DeafFacts& facts, double now);
    void hostReviveTick(double now);

    /// The host answered a ping (the reader checks the nonce).
    void notePong(double now) { lastPongAt = now; }
    /// A "key", "click", "scroll" or "text" went out on the reliable channel.
    void noteReliableInput(double now) { lastReliableInputAt = now; }
    /// A new join connected (clears the probe and the last answer).
    void joinConnected();
    /// The connect card's Retry.
    bool clearAbsentLatch();

    /// Uptime of the last revive per host key, shared by every session of the process.
    static std::map<std::string, double>& lastReviveAt();

    // State, readable by the controller and tests.
    SeatPresence::ReportState presenceState;
    int deafNonce;
    std::optional<double> deafProbeAt, deafLastPingAt, deafLastActionAt, deafRejoinAt, reviveProbedAt,
        lastPongAt, lastReliableInputAt;
    int deafConsecutive = 0;
    bool hostAbsentLogged = false;

private:
    std::string hostKey() const;
    void bumpNonce();
    void closeProbe(bool answered);

    Effects fx_;
    std::string deviceName_;
    std::optional<std::string> deviceId_;
};

} // namespace kovra
