// Sleep, wake and power-off from systemd-logind's PrepareForSleep and PrepareForShutdown signals
// on the system bus.
#pragma once

#include "platform/power_events.h"

#include <QObject>

namespace kovra::platform {

class LogindPowerEvents final : public QObject, public PowerEvents {
    Q_OBJECT
public:
    /// True when a system bus answers and logind is registered on it.
    static bool available();

    void start(Handler handler) override;
    void cancel() override;

private slots:
    void prepareForSleep(bool sleeping);
    void prepareForShutdown(bool goingDown);

private:
    Handler m_handler;
    bool m_connected = false;
    bool m_shutdownConnected = false;
};

} // namespace kovra::platform
