// Work that must end while the application object still stands. Qt runs its post routines from
// QCoreApplication's destructor, after QApplication has taken its GUI parts down; a service whose
// threads post to the application or feed its windows (the media stack) ends before that: each
// main calls endBeforeApplication() once its work is done, before its application object goes.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace kovra::platform {

namespace detail {

struct ApplicationEnd {
    std::mutex mutex;
    std::vector<void (*)()> routines;
};

inline ApplicationEnd& applicationEnd()
{
    static ApplicationEnd end;
    return end;
}

} // namespace detail

/// Has endBeforeApplication() run `routine` (once, however often it is added).
inline void atApplicationEnd(void (*routine)())
{
    auto& end = detail::applicationEnd();
    std::lock_guard lock(end.mutex);
    if (std::find(end.routines.begin(), end.routines.end(), routine) == end.routines.end())
        end.routines.push_back(routine);
}

/// Takes `routine` out again (its service ended by itself).
inline void removeApplicationEnd(void (*routine)())
{
    auto& end = detail::applicationEnd();
    std::lock_guard lock(end.mutex);
    std::erase(end.routines, routine);
}

/// Main thread, with the application object still there: runs the routines, newest first, and
/// forgets them (a routine may add or remove routines).
inline void endBeforeApplication()
{
    std::vector<void (*)()> routines;
    {
        auto& end = detail::applicationEnd();
        std::lock_guard lock(end.mutex);
        routines.swap(end.routines);
    }
    for (auto it = routines.rbegin(); it != routines.rend(); ++it)
        (*it)();
}

} // namespace kovra::platform
