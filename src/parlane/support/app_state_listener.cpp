#include "parlane/support/app_state_listener.h"

#include "parlane/support/logger.h"

namespace parlane {

AppStateListener& AppStateListener::shared()
{
    static AppStateListener* listener = new AppStateListener(kovra::platform::createPowerEvents());
    return *listener;
}

AppStateListener::AppStateListener(std::unique_ptr<kovra::platform::PowerEvents> source)
    : m_source(std::move(source))
{
    m_source->start([this](kovra::platform::PowerEvent event) {
        switch (event) {
        case kovra::platform::PowerEvent::willSleep:
            PARLANE_LOG_DEBUG("AppStateListener", "the session is going to sleep");
            delegates.notify([](AppStateDelegate& delegate) { delegate.appWillSleep(); });
            break;
        case kovra::platform::PowerEvent::didWake:
            PARLANE_LOG_DEBUG("AppStateListener", "the session woke");
            delegates.notify([](AppStateDelegate& delegate) { delegate.appDidWake(); });
            break;
        case kovra::platform::PowerEvent::willPowerOff:
        case kovra::platform::PowerEvent::willRestart:
        case kovra::platform::PowerEvent::willShutDown:
        case kovra::platform::PowerEvent::willLogOut:
            break; // the room client has nothing to do before a power-off or a log-out
        }
    });
}

AppStateListener::~AppStateListener()
{
    m_source->cancel();
}

} // namespace parlane
