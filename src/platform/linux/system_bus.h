// The system bus, or the private bus of a test's stand-in that an environment setting names.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace kovra::platform {

/// The bus at the address in the environment setting `variable` when it is set (one connection
/// per address, named `connectionName` and the address), else the system bus.
QDBusConnection systemBusUnless(const char* variable, const QString& connectionName);

} // namespace kovra::platform
