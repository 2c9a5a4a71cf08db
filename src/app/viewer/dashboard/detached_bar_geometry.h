// Where the detached session bar's panel goes: its first place, and the pull back onto a screen
// whenever it would be lost. Global coordinates, y downwards; screens are their usable areas.
#pragma once

#include <QPointF>
#include <QRectF>

#include <optional>
#include <string>
#include <vector>

namespace kovra::DetachedBarGeometry {

/// "viewer.bar.detachedOrigin." + session key.
std::string originKey(const std::string& sessionKey);
/// "{x, y}".
std::string pointText(const QPointF& point);
/// The point of "{x, y}"; the zero point for text that is not one.
QPointF pointFromText(const std::string& text);

/// The first origin: the stored one, else 24 points in from the right edge of the main screen,
/// centred vertically; none with no stored origin and no screen.
std::optional<QPointF> firstOrigin(const std::optional<std::string>& stored, const QSizeF& size,
    const std::vector<QRectF>& screens, int mainScreen);
/// The origin that brings `frame` fully onto the screen it overlaps most (the main screen when it
/// overlaps none), or none when it may stay.
std::optional<QPointF> rescue(const QRectF& frame, const std::vector<QRectF>& screens, int mainScreen);

} // namespace kovra::DetachedBarGeometry
