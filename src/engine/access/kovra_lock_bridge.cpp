#include "engine/access/kovra_lock_bridge.h"

#include "engine/input/input_clocks.h"
#include "parlane/support/continuation.h"

#include <mutex>
#include <vector>

namespace kovra {

namespace {

struct Bridge {
    std::mutex mutex;
    KovraLockBridge::Setter setter;
    KovraLockBridge::Engaged engaged;
    std::vector<std::weak_ptr<std::function<void()>>> observers;
    uint64_t toldNumber = 0;
    std::string told;
};

Bridge& bridge()
{
    static Bridge* shared = new Bridge; // process-wide, never destroyed
    return *shared;
}

} // namespace

void KovraLockBridge::install(Setter set, Engaged engaged)
{
    auto& b = bridge();
    Setter oldSetter;
    Engaged oldEngaged;
    {
        std::lock_guard lock(b.mutex);
        oldSetter = std::exchange(b.setter, std::move(set));
        oldEngaged = std::exchange(b.engaged, std::move(engaged));
    }
    // The old hooks are destroyed outside the lock: their captures may use the bridge.
}

bool KovraLockBridge::available()
{
    auto& b = bridge();
    std::lock_guard lock(b.mutex);
    return static_cast<bool>(b.setter);
}

bool KovraLockBridge::isEngaged()
{
    Engaged engaged;
    {
        auto& b = bridge();
        std::lock_guard lock(b.mutex);
        engaged = b.engaged;
    }
    return engaged ? engaged() : false;
}

bool KovraLockBridge::request(bool on, const std::string& by)
{
    Setter setter;
    {
        auto& b = bridge();
        std::lock_guard lock(b.mutex);
        setter = b.setter;
    }
    if (!setter)
        return false;
    setter(on, by);
    return true;
}

void KovraLockBridge::announce()
{
    parlane::Executor::main().post([] {
        std::vector<std::shared_ptr<std::function<void()>>> live;
        {
            auto& b = bridge();
            std::lock_guard lock(b.mutex);
            std::erase_if(b.observers, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : b.observers) {
                if (auto observer = weak.lock())
                    live.push_back(std::move(observer));
            }
        }
        for (const auto& observer : live)
            (*observer)();
    });
}

void KovraLockBridge::tell(const std::string& text)
{
    {
        auto& b = bridge();
        std::lock_guard lock(b.mutex);
        ++b.toldNumber;
        b.told = text;
    }
    announce();
}

std::pair<uint64_t, std::string> KovraLockBridge::lastTold()
{
    auto& b = bridge();
    std::lock_guard lock(b.mutex);
    return { b.toldNumber, b.told };
}

KovraLockBridge::Token KovraLockBridge::observe(std::function<void()> onChange)
{
    auto observer = std::make_shared<std::function<void()>>(std::move(onChange));
    auto& b = bridge();
    std::lock_guard lock(b.mutex);
    b.observers.push_back(observer);
    return observer;
}

const std::set<int64_t>& KovraLockBridge::remoteMarkers()
{
    return remoteInputMarkers();
}

void KovraLockBridge::resetForTest()
{
    install(nullptr, nullptr);
}

} // namespace kovra
