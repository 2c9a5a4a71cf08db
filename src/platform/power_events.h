// System sleep and wake notifications.
#pragma once

#include <functional>
#include <memory>

namespace kovra::platform {

enum class PowerEvent { willSleep, didWake };

/// Reports the system going to sleep and waking up. The handler runs on the thread
/// that called start() (or, for the simulated source, on the thread that raises the
/// event); it must be quick and must not throw.
class PowerEvents {
public:
    using Handler = std::function<void(PowerEvent)>;
    virtual ~PowerEvents() = default;
    virtual void start(Handler handler) = 0;
    virtual void cancel() = 0;
};

/// The source the programs use: logind's PrepareForSleep signal when a system bus with
/// logind answers, otherwise the simulated source, which reports nothing unless raised.
std::unique_ptr<PowerEvents> createPowerEvents();

} // namespace kovra::platform
