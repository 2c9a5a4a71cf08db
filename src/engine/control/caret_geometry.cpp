#include "engine/control/caret_geometry.h"

#include <algorithm>

namespace kovra {
namespace {

constexpr double caretWidth = 2;
constexpr double charBoundsSlack = 8;

// Usable character bounds: a sane height, and (with a field) the reference point near the field.
bool usableCharBounds(const CaretBox& chars, double referenceX, const std::optional<CaretBox>& field)
{
    if (!(chars.height > 1 && chars.height < 200))
        return false;
    if (!field)
        return true;
    const double midY = chars.y + chars.height / 2;
    return referenceX >= field->x - charBoundsSlack && referenceX <= field->x + field->width + charBoundsSlack
        && midY >= field->y - charBoundsSlack && midY <= field->y + field->height + charBoundsSlack;
}

} // namespace

std::optional<CaretBox> CaretGeometry::resolve(std::optional<CaretBox> next, std::optional<CaretBox> prev,
    std::optional<int64_t> loc, std::optional<int64_t> len, std::optional<CaretBox> field)
{
    if (len.value_or(0) != 0)
        return std::nullopt;
    if (next && usableCharBounds(*next, next->x, field))
        return CaretBox { next->x, next->y, caretWidth, next->height };
    if (prev && usableCharBounds(*prev, prev->x + prev->width, field))
        return CaretBox { prev->x + prev->width, prev->y, caretWidth, prev->height };
    if (loc == 0 && field && field->width > 8 && field->height > 8) {
        const double c = std::clamp(field->height - 12, 10.0, 18.0);
        const double x = field->x + std::min(field->width / 4, 8.0);
        const double y = field->height < 44 ? field->y + field->height / 2 - c / 2 : field->y + 8;
        return CaretBox { x, y, caretWidth, c };
    }
    return std::nullopt;
}

std::optional<CaretBox> CaretGeometry::frame(AccessibleElement& element)
{
    auto position = element.position();
    if (!position.value)
        return std::nullopt;
    auto size = element.size();
    if (!size.value || !(size.value->first > 1) || !(size.value->second > 1))
        return std::nullopt;
    return CaretBox { position.value->first, position.value->second, size.value->first, size.value->second };
}

std::optional<CaretBox> CaretGeometry::boundsOfChar(AccessibleElement& element, int64_t index)
{
    if (index < 0)
        return std::nullopt;
    return element.boundsForRange(index, 1).value;
}

std::optional<CaretBox> CaretGeometry::caretRect(AccessibleElement& element)
{
    if (element.subrole().value == std::optional<std::string>("AXSecureTextField"))
        return std::nullopt;
    auto range = element.selectedRange().value;
    if (!range)
        return std::nullopt;
    const auto [loc, len] = *range;
    if (len != 0)
        return std::nullopt;
    auto next = boundsOfChar(element, loc);
    auto prev = loc > 0 ? boundsOfChar(element, loc - 1) : std::nullopt;
    return resolve(next, prev, loc, len, frame(element));
}

std::optional<FocusReading> CaretGeometry::readFocus(AccessibleApplication& app)
{
    auto focused = app.focusedElement();
    if (focused.busy)
        return std::nullopt;
    if (!focused.value || !*focused.value)
        return FocusReading {};
    auto& element = **focused.value;
    if (element.role().busy)
        return std::nullopt;
    if (!element.isTextInput())
        return FocusReading {};
    auto subrole = element.subrole();
    const bool secure = subrole.busy || subrole.value == std::optional<std::string>("AXSecureTextField");
    return FocusReading { true, frame(element), secure };
}

} // namespace kovra
