#include "app/viewer/bar/idle_close_policy.h"

#include "app/viewer/bar/stored_values.h"

#include <QVariantMap>

#include <cmath>
#include <cstdlib>

namespace kovra {

namespace IdleClosePolicy {

std::string label(int minutes)
{
    if (minutes == 0)
        return "Never";
    if (minutes > 119)
        return std::to_string(minutes / 60) + " hours";
    return std::to_string(minutes) + " minutes";
}

int normalized(long long minutes)
{
    if (minutes <= 0)
        return 0;
    int best = 0;
    long long bestGap = 0;
    for (const int c : choices) {
        if (c == minutes)
            return c;
        if (c <= 0)
            continue;
        const long long gap = std::llabs(static_cast<long long>(c) - minutes);
        if (best == 0 || gap < bestGap) {
            best = c;
            bestGap = gap;
        }
    }
    return best;
}

std::map<std::string, int> overrides(const std::optional<QVariant>& stored)
{
    std::map<std::string, int> out;
    if (!stored || !stored->canConvert<QVariantMap>())
        return out;
    const QVariantMap map = stored->toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QVariant& v = it.value();
        std::optional<long long> n = stored::asInteger(v);
        if (!n && (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)) {
            const double d = v.toDouble();
            if (std::isfinite(d) && std::fabs(d) < 1e15)
                n = static_cast<long long>(d);
        }
        if (!n && v.typeId() == QMetaType::QString) {
            bool ok = false;
            const double d = v.toString().toDouble(&ok);
            if (ok && std::isfinite(d) && std::fabs(d) < 1e15)
                n = static_cast<long long>(d);
        }
        if (n)
            out[it.key().toStdString()] = static_cast<int>(std::max(-1LL, std::min(*n, 1'000'000LL)));
    }
    return out;
}

int limit(const std::optional<QVariant>& general, const std::map<std::string, int>& perDevice,
    const std::string& deviceKey)
{
    if (const auto it = perDevice.find(deviceKey); it != perDevice.end())
        return normalized(it->second);
    return normalized(stored::asInteger(general).value_or(20));
}

} // namespace IdleClosePolicy

std::string sessionDeviceKey(const std::string& id)
{
    return id.rfind("kovra-", 0) == 0 ? id.substr(6) : id;
}

bool isDeviceName(const std::string& text)
{
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

} // namespace kovra
