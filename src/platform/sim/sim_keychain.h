// Simulated secret store for tests: items in memory, a lock state, a stall switch that holds every
// call until released, and a switch that makes the store absent.
#pragma once

#include "platform/keychain.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace kovra::platform {

class SimKeychain final : public Keychain {
public:
    std::string backendName() const override { return "sim"; }
    KeychainRead fetch(const std::string& service, const std::string& account) override;
    int put(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label) override;
    int add(const std::string& service, const std::string& account, const std::string& value) override;
    int remove(const std::string& service, const std::string& account) override;
    std::optional<bool> unlocked() override;

    /// Locked: item calls answer interactionNotAllowed and `unlocked()` false.
    void setLocked(bool locked);
    /// Absent: every call answers notAvailable and `unlocked()` none.
    void setAbsent(bool absent);
    /// Stalled: every item call waits until the stall is lifted (`unlocked()` does not).
    void setStalled(bool stalled);
    /// Calls that have entered the store (stalled ones included).
    int calls() const;
    /// The value held, seen from outside (no lock, stall or count).
    std::optional<std::string> peek(const std::string& service, const std::string& account) const;
    /// Makes the next put store `value` instead of the value given (a read-back that differs).
    void corruptNextPut(std::string value);

private:
    int enter(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable lifted_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    bool locked_ = false;
    bool absent_ = false;
    bool stalled_ = false;
    int calls_ = 0;
    std::optional<std::string> corruptNext_;
};

} // namespace kovra::platform
