// Registers a per-user background service with the system (the watchdog of the host lock): a
// systemd user unit written under ~/.config/systemd/user and enabled there. SimServiceRegistry
// records the calls instead, for tests and for machines without a user systemd.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::platform {

enum class ServiceStatus { notRegistered, enabled, requiresApproval, notFound, unknown };

class ServiceRegistry {
public:
    virtual ~ServiceRegistry() = default;
    /// Blocking (a systemctl call): use off the main thread.
    virtual ServiceStatus status(const std::string& unit) = 0;
    /// Writes the unit's text and enables and starts it; false with `error` set when not.
    virtual bool registerUnit(const std::string& unit, const std::string& text, std::string* error) = 0;
    virtual bool unregisterUnit(const std::string& unit, std::string* error) = 0;
};

/// The user's systemd (systemctl --user).
std::unique_ptr<ServiceRegistry> createSystemdUserRegistry();

/// Keeps registrations in memory and records every call ("status x", "register x", "unregister x").
class SimServiceRegistry final : public ServiceRegistry {
public:
    ServiceStatus status(const std::string& unit) override;
    bool registerUnit(const std::string& unit, const std::string& text, std::string* error) override;
    bool unregisterUnit(const std::string& unit, std::string* error) override;

    std::vector<std::string> calls() const;
    std::string text(const std::string& unit) const;
    void setStatus(ServiceStatus status);
    void failRegistration(std::string error);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::string>> units_;
    ServiceStatus forced_ = ServiceStatus::unknown;
    std::string failure_;
};

} // namespace kovra::platform
