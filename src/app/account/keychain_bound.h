// Time-budgeted keychain calls: every keyring call runs on a lane (one worker thread) and its caller
// waits at most a budget, so a slow or locked keyring never hangs a caller or passes for a missing
// item.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::account {

/// What a lane call gave: the body's value, or none when the call was not answered (skipped on a
/// stuck lane, refused by a full queue, withdrawn, or still running when the budget lapsed).
template <typename T> struct Outcome {
    std::optional<T> value;
    bool answered() const { return value.has_value(); }
};

/// One lane: a worker thread without an event loop running bodies one at a time in arrival order,
/// with at most kMaxPending calls waiting. Callable from any thread, the lane's own included (a
/// body calling its own lane runs inline).
class KeychainBound {
public:
    static constexpr int kMaxPending = 16;
    static constexpr double kBackgroundBudget = 30.0;
    /// The app-wide notification posted when a stuck call returns.
    static constexpr const char* recovered = "KovraKeychainRecovered";

    KeychainBound(std::string label, double readBudget);
    ~KeychainBound();
    KeychainBound(const KeychainBound&) = delete;
    KeychainBound& operator=(const KeychainBound&) = delete;

    /// The shared lanes: "kovra.keychain.dp" (the keyring) and "kovra.keychain.legacy" (the file
    /// store and every multi-step store operation), 3 s read budget each.
    static KeychainBound& dataProtection();
    static KeychainBound& legacy();

    /// Called on the lane's thread once each time a stuck call returns; default: posts `recovered`
    /// on the app's NotificationCenter.
    void setOnRecovered(std::function<void()> action);
    /// Where the lane writes its lines; default: the diagnostics log.
    void setLog(std::function<void(const std::string&)> log);

    /// Runs `body` on the lane and waits at most `budget` seconds (none: readBudget).
    template <typename T>
    Outcome<T> run(const std::string& what, std::optional<double> budget, std::function<T()> body)
    {
        auto result = std::make_shared<std::optional<T>>();
        const bool answered = runErased(what, budget, [result, body = std::move(body)] { *result = body(); });
        Outcome<T> outcome;
        if (answered)
            outcome.value = std::move(*result);
        return outcome;
    }
    /// Queues `body` without waiting for it; dropped while the lane is stuck or its queue is full.
    void fireAndForget(const std::string& what, std::function<void()> body);

    /// Calls refused at once because kMaxPending calls were already waiting.
    std::int64_t refusedCalls() const;
    /// Whether a call that missed its budget is still running.
    bool stuck() const;

    /// The built-in self-test ("--keychain-bound-selftest"): prints its lines, returns the status.
    static int selftestCLI();

    struct Lane;

private:
    bool runErased(const std::string& what, std::optional<double> budget, std::function<void()> body);
    std::shared_ptr<Lane> lane_;
};

} // namespace kovra::account
