#include "engine/streamer/capture_exclusions.h"

#include "parlane/support/continuation.h"
#include "platform/hidden_windows.h"

#include <mutex>
#include <vector>

namespace kovra {

namespace {

struct Exclusions {
    std::mutex mutex;
    std::map<CaptureExclusions::Owner, std::set<uint32_t>> sets;
    std::vector<std::weak_ptr<std::function<void(std::shared_ptr<void>)>>> observers;
};

Exclusions& exclusions()
{
    static Exclusions* shared = new Exclusions; // process-wide, never destroyed
    return *shared;
}

std::set<uint32_t> unionLocked(const Exclusions& e)
{
    std::set<uint32_t> all;
    for (const auto& [owner, ids] : e.sets)
        all.insert(ids.begin(), ids.end());
    return all;
}

} // namespace

std::set<uint32_t> CaptureExclusions::windowIDs()
{
    auto& e = exclusions();
    std::lock_guard lock(e.mutex);
    return unionLocked(e);
}

void CaptureExclusions::set(Owner owner, std::set<uint32_t> ids, std::function<void()> inForce)
{
    // Runs once the last observer lets its token go (or nobody took one).
    std::shared_ptr<void> taken(nullptr, [inForce = std::move(inForce)](void*) {
        if (inForce)
            parlane::Executor::main().post(inForce);
    });
    // Hidden outright, at once, by every capture of the process (each stream's filter follows later).
    if (owner == Owner::screenControl)
        platform::HiddenWindows::set(std::vector<uint32_t>(ids.begin(), ids.end()));
    auto& e = exclusions();
    {
        std::lock_guard lock(e.mutex);
        const std::set<uint32_t> before = unionLocked(e);
        e.sets[owner] = std::move(ids);
        if (unionLocked(e) == before)
            return;
    }
    parlane::Executor::main().post([taken = std::move(taken)] {
        std::vector<std::shared_ptr<std::function<void(std::shared_ptr<void>)>>> live;
        {
            auto& e = exclusions();
            std::lock_guard lock(e.mutex);
            std::erase_if(e.observers, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : e.observers) {
                if (auto observer = weak.lock())
                    live.push_back(std::move(observer));
            }
        }
        for (const auto& observer : live) {
            (*observer)(taken);
        }
    });
}

CaptureExclusions::Token CaptureExclusions::observe(std::function<void(std::shared_ptr<void>)> onChange)
{
    auto observer = std::make_shared<std::function<void(std::shared_ptr<void>)>>(std::move(onChange));
    auto& e = exclusions();
    std::lock_guard lock(e.mutex);
    e.observers.push_back(observer);
    return observer;
}

} // namespace kovra
