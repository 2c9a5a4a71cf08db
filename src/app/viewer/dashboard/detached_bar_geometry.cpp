#include "app/viewer/dashboard/detached_bar_geometry.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cmath>

namespace kovra::DetachedBarGeometry {
namespace {

std::optional<QRectF> mainOrFirstScreen(const std::vector<QRectF>& screens, int mainScreen)
{
    if (screens.empty())
        return std::nullopt;
    if (mainScreen >= 0 && static_cast<std::size_t>(mainScreen) < screens.size())
        return screens[static_cast<std::size_t>(mainScreen)];
    return screens.front();
}

} // namespace

std::string originKey(const std::string& sessionKey)
{
    return "viewer.bar.detachedOrigin." + sessionKey;
}

std::string pointText(const QPointF& point)
{
    return "{" + QString::number(point.x(), 'g', 15).toStdString() + ", "
        + QString::number(point.y(), 'g', 15).toStdString() + "}";
}

QPointF pointFromText(const std::string& text)
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^\s*\{\s*([-+0-9.eE]+)\s*,\s*([-+0-9.eE]+)\s*\}\s*$)"));
    const auto match = pattern.match(QString::fromStdString(text));
    if (!match.hasMatch())
        return {};
    bool okX = false;
    bool okY = false;
    const double x = match.captured(1).toDouble(&okX);
    const double y = match.captured(2).toDouble(&okY);
    if (!okX || !okY || !std::isfinite(x) || !std::isfinite(y))
        return {};
    return { x, y };
}

std::optional<QPointF> firstOrigin(const std::optional<std::string>& stored, const QSizeF& size,
    const std::vector<QRectF>& screens, int mainScreen)
{
    if (stored)
        return pointFromText(*stored);
    const auto v = mainOrFirstScreen(screens, mainScreen);
    if (!v)
        return std::nullopt;
    return QPointF(v->right() - size.width() - 24, v->center().y() - size.height() / 2);
}

std::optional<QPointF> rescue(const QRectF& frame, const std::vector<QRectF>& screens, int mainScreen)
{
    std::optional<QRectF> target;
    double best = 0;
    for (const auto& v : screens) {
        const QRectF overlap = v.intersected(frame);
        const double area = overlap.isValid() ? overlap.width() * overlap.height() : 0;
        if (area > best) {
            best = area;
            target = v;
        }
    }
    if (!target)
        target = mainOrFirstScreen(screens, mainScreen);
    if (!target)
        return std::nullopt;
    const QRectF& v = *target;
    const double x
        = std::min(std::max(frame.left(), v.left()), std::max(v.right() - frame.width(), v.left()));
    const double y = std::min(std::max(frame.top(), v.top()), std::max(v.bottom() - frame.height(), v.top()));
    if (QPointF(x, y) == frame.topLeft())
        return std::nullopt;
    return QPointF(x, y);
}

} // namespace kovra::DetachedBarGeometry
