// System sleep, wake and power-off notifications.
#pragma once

#include <functional>
#include <memory>

namespace kovra::platform {

/// willRestart, willShutDown: the system is about to restart or power off; willPowerOff: it is
/// about to go down and did not say which way; willLogOut: this process's session is ending.
enum class PowerEvent { willSleep, didWake, willPowerOff, willRestart, willShutDown, willLogOut };

/// Reports the system going to sleep, waking up, going down and the session ending. The handler runs on the
/// thread that called start() (or, for the simulated source, on the thread that raises the event); it must be
/// quick and must not throw.
class PowerEvents {
public:
    using Handler = std::function<void(PowerEvent)>;
    virtual ~PowerEvents() = default;
    virtual void start(Handler handler) = 0;
    virtual void cancel() = 0;
};

/// The source the programs use: logind's (LogindPowerEvents) when a system bus with logind answers,
/// otherwise the simulated source, which reports nothing unless raised.
std::unique_ptr<PowerEvents> createPowerEvents();

} // namespace kovra::platform
