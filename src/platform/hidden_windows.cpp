#include "platform/hidden_windows.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kovra::platform::HiddenWindows {

namespace {

struct Shared {
    std::mutex lock;
    std::vector<uint32_t> ids;
    std::atomic<uint64_t> generation { 0 };
};

Shared& shared()
{
    static auto* list = new Shared; // process-wide, never destroyed: read by capture threads
    return *list;
}

} // namespace

void set(std::vector<uint32_t> ids)
{
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto& s = shared();
    std::lock_guard guard(s.lock);
    if (ids == s.ids)
        return;
    s.ids = std::move(ids);
    s.generation.fetch_add(1);
}

std::vector<uint32_t> ids()
{
    auto& s = shared();
    std::lock_guard guard(s.lock);
    return s.ids;
}

bool contains(uint32_t id)
{
    auto& s = shared();
    std::lock_guard guard(s.lock);
    return std::binary_search(s.ids.begin(), s.ids.end(), id);
}

uint64_t generation()
{
    return shared().generation.load();
}

} // namespace kovra::platform::HiddenWindows
