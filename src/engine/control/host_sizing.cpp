#include "engine/control/host_sizing.h"

#include "platform/defaults.h"
#include "platform/power.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kovra {

namespace {

constexpr int hiDPIMinPointW = 660;
constexpr int hiDPIMinPointH = 540;
constexpr int pointCap = 3840;
constexpr double macWindowShare = 0.75;
constexpr double nearHostShare = 0.8;

int rounded(double x)
{
    return static_cast<int>(std::lround(x));
}

} // namespace

std::optional<HostSizing::Points> HostSizing::hiDPIRaise(int pointW, int pointH)
{
    if (pointW <= 0 || pointH <= 0)
        return std::nullopt;
    if (pointW >= hiDPIMinPointW && pointH >= hiDPIMinPointH)
        return std::nullopt;
    const double f = std::max(double(hiDPIMinPointW) / pointW, double(hiDPIMinPointH) / pointH);
    const double w = std::ceil(f * pointW);
    const double h = std::ceil(f * pointH);
    if (w > pointCap || h > pointCap)
        return std::nullopt;
    return Points { std::max(int(w), hiDPIMinPointW), std::max(int(h), hiDPIMinPointH) };
}

ViewerDisplayPlan HostSizing::hostSized(const ViewerDisplayPlan& plan, Points hostPoints, bool floorAtHost)
{
    const auto [hw, hh] = hostPoints;
    if (plan.pixelW < 1 || plan.pixelH < 1 || hw < 640 || hh < 400)
        return plan;
    const double area = double(hw) * hh;
    const double pointArea = double(plan.pixelW) * plan.pixelH * 0.25;
    const bool nearHost = pointArea >= area * nearHostShare && pointArea <= area / nearHostShare;
    const bool coversHost = plan.pixelW * 0.5 >= hw && plan.pixelH * 0.5 >= hh;
    if (plan.hiDPI && nearHost && (!floorAtHost || coversHost))
        return plan;
    const double aspect = double(plan.pixelW) / plan.pixelH;
    double h = std::sqrt(area / aspect);
    double w = aspect * h;
    const double share = macWindowShare * 0.5;
    if (h < plan.pixelH * share || w < plan.pixelW * share) {
        const double f = std::max(plan.pixelW * share / w, plan.pixelH * share / h);
        w *= f;
        h *= f;
    }
    if (floorAtHost) {
        const double f = std::max({ 1.0, hw / w, hh / h });
        w *= f;
        h *= f;
    }
    if (w > pointCap || h > pointCap) {
        const double f = std::min(pointCap / w, pointCap / h);
        w *= f;
        h *= f;
    }
    int W = rounded(w);
    int H = rounded(h);
    if (const auto raise = hiDPIRaise(W, H)) {
        W = raise->first;
        H = raise->second;
    }
    ViewerDisplayPlan sized = plan;
    sized.pixelW = 2 * W;
    sized.pixelH = 2 * H;
    sized.hiDPI = true;
    return sized;
}

std::optional<HostSizing::Points> HostSizing::parsePoints(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    std::vector<long long> numbers;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t cut = std::min(rest.find('x'), rest.size());
        std::string_view piece = rest.substr(0, cut);
        rest.remove_prefix(std::min(cut + 1, rest.size()));
        if (piece.empty())
            continue;
        // An optional sign and digits, nothing else; other pieces are dropped.
        const bool negative = piece.front() == '-';
        if (piece.front() == '-' || piece.front() == '+')
            piece.remove_prefix(1);
        long long value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || piece.front() < '0' || piece.front() > '9' || error != std::errc()
            || end != piece.data() + piece.size())
            continue;
        numbers.push_back(negative ? -value : value);
    }
    if (numbers.size() != 2 || numbers[0] < 640 || numbers[1] < 400 || numbers[0] > 100'000
        || numbers[1] > 100'000)
        return std::nullopt;
    return Points { int(numbers[0]), int(numbers[1]) };
}

HostSizing::Own HostSizing::ownPoints(std::optional<Points> live, bool liveIsKovra, bool liveIsStandIn,
    bool laptop, const std::optional<std::string>& builtin, const std::optional<std::string>& remembered)
{
    if (live && live->first >= 640 && live->second >= 400 && !liveIsKovra && !liveIsStandIn)
        return { *live, true };
    if (laptop) {
        if (const auto panel = parsePoints(builtin))
            return { *panel, false };
    }
    if (const auto own = parsePoints(remembered))
        return { *own, false };
    return { fallbackHostPoints, false };
}

HostSizing::Points HostSizing::hostOwnPoints(
    const platform::Defaults& defaults, std::optional<Points> live, bool laptop)
{
    const auto own = ownPoints(
        live, false, false, laptop, defaults.string(builtinPointsKey), defaults.string(hostPointsKey));
    if (own.remember) {
        const std::string text = std::to_string(own.points.first) + "x" + std::to_string(own.points.second);
        if (defaults.string(hostPointsKey) != text)
            defaults.setString(hostPointsKey, text);
    }
    return own.points;
}

bool HostSizing::hostIsLaptop()
{
    static const bool laptop = platform::readBatteryState("/sys/class/power_supply").hasBattery;
    return laptop;
}

} // namespace kovra
