#include "parlane/types/types_log.h"

#include <QtDebug>

namespace parlane::detail {

void logTypes(TypesLogLevel level, const std::string& message)
{
    const char* text = message.c_str();
    switch (level) {
    case TypesLogLevel::debug:
        qDebug("%s", text);
        break;
    case TypesLogLevel::info:
        qInfo("%s", text);
        break;
    case TypesLogLevel::warning:
        qWarning("%s", text);
        break;
    case TypesLogLevel::error:
        qCritical("%s", text);
        break;
    }
}

} // namespace parlane::detail
