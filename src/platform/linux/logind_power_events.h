// Sleep and wake from systemd-logind's PrepareForSleep signal on the system bus.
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

private:
    Handler m_handler;
    bool m_connected = false;
};

} // namespace kovra::platform
