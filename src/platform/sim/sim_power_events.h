// Simulated sleep and wake source: tests raise events by hand.
#pragma once

#include "platform/power_events.h"

#include <mutex>

namespace kovra::platform {

class SimPowerEvents final : public PowerEvents {
public:
    void start(Handler handler) override;
    void cancel() override;
    /// Delivers `event` to the handler on the calling thread (nothing when not started).
    void raise(PowerEvent event);

private:
    std::mutex m_mutex;
    Handler m_handler;
};

} // namespace kovra::platform
