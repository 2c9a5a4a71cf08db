#include "app/viewer/seams/session_telemetry.h"

namespace kovra {

SessionTelemetry& SessionTelemetry::shared()
{
    static SessionTelemetry telemetry;
    return telemetry;
}

} // namespace kovra
