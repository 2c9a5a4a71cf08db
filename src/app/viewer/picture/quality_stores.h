// Per-device picture settings a viewer last used: the quality tier with its two one-step undo
// slots (a bad road, the faster toggle), the bandwidth budget and the constant frame rate switch.
// They only read and write the defaults; callers turn the answers into control messages. An empty
// device id reads the defaults and writes nothing.
#pragma once

#include "platform/defaults.h"

#include <optional>
#include <string>

namespace kovra::viewer {

class QualityStore {
public:
    /// The app's store; the one-time move of manual choices to automatic quality runs on first use.
    static QualityStore& shared();
    /// A store over `defaults`; runs the one-time move too.
    explicit QualityStore(platform::Defaults defaults);

    std::string resolve(const std::string& device) const;
    void set(const std::string& quality, const std::string& device) const;
    /// A fresh session opens at the start quality, forgetting any road memory.
    std::string beginSession(const std::string& device) const;
    void clearRoad(const std::string& device) const;
    std::optional<std::string> roadBefore(const std::string& device) const;
    void roadStepDown(const std::string& device, const std::string& current) const;
    std::string toggleFaster(const std::string& current) const;

private:
    void migrateToAutoSharpIfNeeded() const;
    platform::Defaults defaults_;
};

class BudgetStore {
public:
    static BudgetStore& shared();
    explicit BudgetStore(platform::Defaults defaults);
    /// Mbps; 0 = no budget.
    int resolve(const std::string& device) const;
    int defaultBudget() const;
    void set(int mbps, const std::string& device) const;

private:
    platform::Defaults defaults_;
};

class ConstantFPSStore {
public:
    static ConstantFPSStore& shared();
    explicit ConstantFPSStore(platform::Defaults defaults);
    bool resolve(const std::string& device) const;
    bool defaultOn() const;

private:
    platform::Defaults defaults_;
};

} // namespace kovra::viewer
