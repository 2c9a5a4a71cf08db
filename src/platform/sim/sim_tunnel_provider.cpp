#include "platform/sim/sim_tunnel_provider.h"

#include <QCoreApplication>

#include <algorithm>

namespace kovra::platform {

namespace {

void later(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

} // namespace

void SimTunnelProvider::loadAll(
    std::function<void(std::vector<TunnelManager>, std::optional<TunnelError>)> done)
{
    std::lock_guard lock(mutex_);
    if (loadError)
        later([done, e = *loadError] { done({}, e); });
    else
        later([done, all = saved_] { done(all, std::nullopt); });
}

void SimTunnelProvider::save(
    const TunnelManager& manager, std::function<void(TunnelManager, std::optional<TunnelError>)> done)
{
    std::lock_guard lock(mutex_);
    ++saves_;
    if (!saveErrors.empty()) {
        auto error = saveErrors.front();
        saveErrors.pop_front();
        later([done, manager, error] { done(manager, error); });
        return;
    }
    TunnelManager stored = manager;
    auto it = std::find_if(saved_.begin(), saved_.end(), [&](const auto& m) { return m.id == manager.id; });
    if (manager.id == 0 || it == saved_.end()) {
        stored.id = nextId_++;
        saved_.push_back(stored);
    } else {
        *it = stored;
    }
    later([done, stored] { done(stored, std::nullopt); });
}

void SimTunnelProvider::reload(
    const TunnelManager& manager, std::function<void(TunnelManager, std::optional<TunnelError>)> done)
{
    std::lock_guard lock(mutex_);
    if (reloadError) {
        later([done, manager, e = *reloadError] { done(manager, e); });
        return;
    }
    auto it = std::find_if(saved_.begin(), saved_.end(), [&](const auto& m) { return m.id == manager.id; });
    const TunnelManager found = it == saved_.end() ? manager : *it;
    later([done, found] { done(found, std::nullopt); });
}

std::optional<TunnelError> SimTunnelProvider::startTunnel(const TunnelManager&)
{
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++starts_;
        if (startError)
            return startError;
        hook = onStart;
    }
    if (hook)
        hook();
    return std::nullopt;
}

void SimTunnelProvider::stopTunnel(const TunnelManager&)
{
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++stops_;
        hook = onStop;
    }
    if (hook)
        hook();
}

std::vector<TunnelManager> SimTunnelProvider::saved() const
{
    std::lock_guard lock(mutex_);
    return saved_;
}

int SimTunnelProvider::saves() const
{
    std::lock_guard lock(mutex_);
    return saves_;
}

int SimTunnelProvider::starts() const
{
    std::lock_guard lock(mutex_);
    return starts_;
}

int SimTunnelProvider::stops() const
{
    std::lock_guard lock(mutex_);
    return stops_;
}

void SimSystemExtensions::submitActivation(const std::string& identifier, SystemExtensionAnswers answers)
{
    std::lock_guard lock(mutex_);
    requests_.push_back({ identifier, std::move(answers) });
}

std::vector<SimSystemExtensions::Request> SimSystemExtensions::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

SystemExtensionAnswers SimSystemExtensions::last() const
{
    std::lock_guard lock(mutex_);
    return requests_.empty() ? SystemExtensionAnswers {} : requests_.back().answers;
}

} // namespace kovra::platform
