#include "app/viewer/session/media_warmup.h"

#include "app/shell/diag_log.h"
#include "app/shell/speed_clock.h"
#include "parlane/codec/rtc.h"

#include <QCoreApplication>
#include <QTimer>

#include <exception>

namespace kovra::viewer {

void warmMediaStack(std::chrono::milliseconds after)
{
    static bool asked = false;
    if (asked || !QCoreApplication::instance())
        return;
    asked = true;
    QTimer::singleShot(after, qApp, [] {
        const auto start = SpeedClock::Clock::now();
        try {
            parlane::RTC::peerConnectionFactory();
        } catch (const std::exception& e) {
            // The join builds it again and reports what is missing there.
            DiagLog::shared().log(std::string("viewer: the media stack could not be built ahead: ") + e.what());
            return;
        }
        SpeedClock::log("media stack built ahead of the join", start, "");
    });
}

} // namespace kovra::viewer
