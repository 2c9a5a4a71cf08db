// The bus logind is asked on: the system bus, or the private bus of a test's stand-in that the
// environment setting "KOVRA_LOGIND_BUS" names.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace kovra::platform {

/// logind's name on the bus.
inline QString logindService()
{
    return QStringLiteral("org.freedesktop.login1");
}

QDBusConnection logindBus();
/// This process's logind session object path on `bus` (GetSessionByPID); empty when none.
QString logindSessionPath(QDBusConnection& bus, int timeoutMs);

} // namespace kovra::platform
