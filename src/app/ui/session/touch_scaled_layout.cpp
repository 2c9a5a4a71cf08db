#include "app/ui/session/touch_scaled_layout.h"

#include <QWidget>

#include <cmath>

namespace kovra::ui {

TouchScaledLayout::TouchScaledLayout(double scale, QWidget* parent)
    : QLayout(parent)
    , scale_(scale)
{
    setContentsMargins(0, 0, 0, 0);
}

TouchScaledLayout::~TouchScaledLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

QSize TouchScaledLayout::sizeHint() const
{
    if (items_.isEmpty())
        return { 0, 0 };
    const QSize ideal = items_.first()->sizeHint();
    return { int(std::lround(ideal.width() * scale_)), int(std::lround(ideal.height() * scale_)) };
}

void TouchScaledLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    if (items_.isEmpty())
        return;
    QRect placed(QPoint(0, 0), sizeHint());
    placed.moveCenter(rect.center());
    items_.first()->setGeometry(placed);
}

void TouchScaledLayout::addItem(QLayoutItem* item)
{
    items_.append(item);
}

QLayoutItem* TouchScaledLayout::itemAt(int index) const
{
    return items_.value(index);
}

QLayoutItem* TouchScaledLayout::takeAt(int index)
{
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int TouchScaledLayout::count() const
{
    return int(items_.size());
}

} // namespace kovra::ui
