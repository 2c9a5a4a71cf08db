// AppStateListener: relays system sleep and wake to any number of observers.
#pragma once

#include "parlane/support/multicast_delegate.h"
#include "platform/power_events.h"

#include <memory>

namespace parlane {

/// Observer of application and system state. Only appWillSleep and appDidWake are
/// raised on this platform; the others exist for observers that handle all five.
class AppStateDelegate {
public:
    virtual ~AppStateDelegate() = default;
    virtual void appDidEnterBackground() { }
    virtual void appWillEnterForeground() { }
    virtual void appWillTerminate() { }
    virtual void appWillSleep() { }
    virtual void appDidWake() { }
};

/// Turns the platform's sleep and wake events into notifications of `delegates`
/// (delivered on the multicast delegate's own queue, after a debug log line).
class AppStateListener {
public:
    /// The process-wide listener over the platform's power events, created on first
    /// use and never destroyed.
    static AppStateListener& shared();

    explicit AppStateListener(std::unique_ptr<kovra::platform::PowerEvents> source);
    ~AppStateListener();
    AppStateListener(const AppStateListener&) = delete;
    AppStateListener& operator=(const AppStateListener&) = delete;

    MulticastDelegate<AppStateDelegate> delegates { "AppStateDelegate" };

private:
    std::unique_ptr<kovra::platform::PowerEvents> m_source;
};

} // namespace parlane
