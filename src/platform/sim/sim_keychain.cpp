#include "platform/sim/sim_keychain.h"

namespace kovra::platform {

int SimKeychain::enter(std::unique_lock<std::mutex>& lock)
{
    ++calls_;
    lifted_.wait(lock, [this] { return !stalled_; });
    if (absent_)
        return KeychainStatus::notAvailable;
    if (locked_)
        return KeychainStatus::interactionNotAllowed;
    return KeychainStatus::success;
}

KeychainRead SimKeychain::fetch(const std::string& service, const std::string& account)
{
    std::unique_lock lock(mutex_);
    if (const int status = enter(lock); status != KeychainStatus::success)
        return { std::nullopt, status };
    const auto it = items_.find({ service, account });
    if (it == items_.end())
        return { std::nullopt, KeychainStatus::itemNotFound };
    return { it->second, KeychainStatus::success };
}

int SimKeychain::put(
    const std::string& service, const std::string& account, const std::string& value, const std::string&)
{
    std::unique_lock lock(mutex_);
    if (const int status = enter(lock); status != KeychainStatus::success)
        return status;
    items_[{ service, account }] = corruptNext_ ? *corruptNext_ : value;
    corruptNext_.reset();
    return KeychainStatus::success;
}

int SimKeychain::add(const std::string& service, const std::string& account, const std::string& value)
{
    std::unique_lock lock(mutex_);
    if (const int status = enter(lock); status != KeychainStatus::success)
        return status;
    const auto [it, inserted] = items_.emplace(std::pair { service, account }, value);
    return inserted ? KeychainStatus::success : KeychainStatus::duplicateItem;
}

int SimKeychain::remove(const std::string& service, const std::string& account)
{
    std::unique_lock lock(mutex_);
    if (const int status = enter(lock); status != KeychainStatus::success)
        return status;
    return items_.erase({ service, account }) ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

std::optional<bool> SimKeychain::unlocked()
{
    std::lock_guard lock(mutex_);
    if (absent_)
        return std::nullopt;
    return !locked_;
}

void SimKeychain::setLocked(bool locked)
{
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void SimKeychain::setAbsent(bool absent)
{
    std::lock_guard lock(mutex_);
    absent_ = absent;
}

void SimKeychain::setStalled(bool stalled)
{
    {
        std::lock_guard lock(mutex_);
        stalled_ = stalled;
    }
    lifted_.notify_all();
}

int SimKeychain::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<std::string> SimKeychain::peek(const std::string& service, const std::string& account) const
{
    std::lock_guard lock(mutex_);
    const auto it = items_.find({ service, account });
    if (it == items_.end())
        return std::nullopt;
    return it->second;
}

void SimKeychain::corruptNextPut(std::string value)
{
    std::lock_guard lock(mutex_);
    corruptNext_ = std::move(value);
}

} // namespace kovra::platform
