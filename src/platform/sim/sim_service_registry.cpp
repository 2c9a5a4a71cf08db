#include "platform/service_registry.h"

#include <algorithm>

namespace kovra::platform {

ServiceStatus SimServiceRegistry::status(const std::string& unit)
{
    std::lock_guard lock(mutex_);
    calls_.push_back("status " + unit);
    if (forced_ != ServiceStatus::unknown)
        return forced_;
    const bool known
        = std::any_of(units_.begin(), units_.end(), [&](const auto& u) { return u.first == unit; });
    return known ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

bool SimServiceRegistry::registerUnit(const std::string& unit, const std::string& text, std::string* error)
{
    std::lock_guard lock(mutex_);
    calls_.push_back("register " + unit);
    if (!failure_.empty()) {
        *error = failure_;
        return false;
    }
    std::erase_if(units_, [&](const auto& u) { return u.first == unit; });
    units_.emplace_back(unit, text);
    return true;
}

bool SimServiceRegistry::unregisterUnit(const std::string& unit, std::string*)
{
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister " + unit);
    std::erase_if(units_, [&](const auto& u) { return u.first == unit; });
    return true;
}

std::vector<std::string> SimServiceRegistry::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::string SimServiceRegistry::text(const std::string& unit) const
{
    std::lock_guard lock(mutex_);
    for (const auto& u : units_) {
        if (u.first == unit)
            return u.second;
    }
    return {};
}

void SimServiceRegistry::setStatus(ServiceStatus status)
{
    std::lock_guard lock(mutex_);
    forced_ = status;
}

void SimServiceRegistry::failRegistration(std::string error)
{
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

} // namespace kovra::platform
