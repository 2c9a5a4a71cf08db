#include "app/viewer/bar/stored_values.h"

namespace kovra::stored {

std::optional<bool> asBool(const std::optional<QVariant>& value)
{
    if (!value)
        return std::nullopt;
    if (value->typeId() == QMetaType::Bool)
        return value->toBool();
    if (value->typeId() == QMetaType::QString) {
        const QString text = value->toString();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

std::optional<long long> asInteger(const std::optional<QVariant>& value)
{
    if (!value)
        return std::nullopt;
    switch (value->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value->toLongLong();
    case QMetaType::QString: {
        bool ok = false;
        const long long n = value->toString().toLongLong(&ok);
        return ok ? std::optional<long long>(n) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace kovra::stored
