#include "app/permissions/wizard/wizard_text.h"

#include "app/shell/platform_words.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

#include <cmath>
#include <limits>

namespace kovra {

namespace {

// Laid-out lines of one paragraph at `width` (none: one line).
struct Laid {
    double width = 0;
    double height = 0;
};

QTextOption optionFor(Qt::Alignment alignment, bool single, bool hasWidth)
{
    QTextOption option(alignment & Qt::AlignHorizontal_Mask);
    option.setWrapMode(single || !hasWidth ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// Lays `layout` out at `width` from y = top; the widest natural line and the height.
Laid layOut(QTextLayout& layout, std::optional<double> width, double top = 0)
{
    Laid out;
    layout.beginLayout();
    double y = top;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        if (width)
            line.setLineWidth(std::max(0.0, *width));
        else
            line.setLineWidth(std::numeric_limits<float>::max() / 4);
        line.setLeadingIncluded(true);
        line.setPosition(QPointF(0, y));
        y += line.height();
        out.width = std::max(out.width, line.naturalTextWidth());
    }
    layout.endLayout();
    out.height = y - top;
    return out;
}

} // namespace

WizardText::WizardText(
    const QString& text, const QFont& font, const QColor& colour, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent)
    , text_(platformText(text))
    , font_(font)
    , colour_(colour)
    , alignment_(alignment)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text_);
}

void WizardText::setLink(
    int start, int length, const QFont& font, const QColor& colour, std::function<void()> activated)
{
    link_ = Link { start, length, font, colour, std::move(activated) };
    setMouseTracking(true);
    updateGeometry();
    update();
}

void WizardText::setSingleLine(bool single)
{
    single_ = single;
    updateGeometry();
}

QSizeF WizardText::measure(std::optional<double> width) const
{
    if (width && *width <= 0)
        width.reset();
    if (single_)
        width.reset();
    QSizeF size;
    for (const QString& paragraph : text_.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font_);
        layout.setTextOption(optionFor(alignment_, single_, width.has_value()));
        if (link_) {
            QTextLayout::FormatRange range;
            range.start = link_->start;
            range.length = link_->length;
            range.format.setFont(link_->font);
            layout.setFormats({ range });
        }
        const Laid laid = layOut(layout, width);
        size.setWidth(std::max(size.width(), laid.width));
        size.setHeight(size.height() + laid.height);
    }
    return size;
}

int WizardText::heightForWidth(int width) const
{
    return static_cast<int>(std::ceil(measure(double(width)).height()));
}

QSize WizardText::sizeHint() const
{
    const QSizeF one = measure(std::nullopt);
    return { static_cast<int>(std::ceil(one.width())), static_cast<int>(std::ceil(one.height())) };
}

QSize WizardText::minimumSizeHint() const
{
    if (single_)
        return sizeHint();
    // Narrow enough that a window never grows for a text; the height follows the width given.
    return { std::min(sizeHint().width(), 40), static_cast<int>(std::ceil(measure(std::nullopt).height())) };
}

void WizardText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(colour_);
    const double width = single_ ? std::numeric_limits<double>::max() : double(this->width());
    double y = 0;
    int offset = 0;
    for (const QString& paragraph : text_.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font_);
        layout.setTextOption(optionFor(alignment_, single_, true));
        QList<QTextLayout::FormatRange> formats;
        if (link_ && link_->start >= offset && link_->start < offset + paragraph.size()) {
            QTextLayout::FormatRange range;
            range.start = link_->start - offset;
            range.length = link_->length;
            range.format.setFont(link_->font);
            range.format.setForeground(link_->colour);
            formats << range;
            layout.setFormats(formats);
        }
        const Laid laid = layOut(layout, single_ ? std::optional<double>() : std::optional<double>(width), y);
        layout.draw(&painter, QPointF(0, 0));
        y += laid.height;
        offset += static_cast<int>(paragraph.size()) + 1;
    }
}

int WizardText::linkAt(const QPointF& point) const
{
    if (!link_ || !link_->activated)
        return -1;
    double y = 0;
    int offset = 0;
    for (const QString& paragraph : text_.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font_);
        layout.setTextOption(optionFor(alignment_, single_, true));
        QTextLayout::FormatRange range;
        range.start = link_->start - offset;
        range.length = link_->length;
        range.format.setFont(link_->font);
        layout.setFormats({ range });
        const Laid laid
            = layOut(layout, single_ ? std::optional<double>() : std::optional<double>(width()), y);
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            if (!line.rect().contains(point))
                continue;
            const int at = offset + line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
            if (at >= link_->start && at < link_->start + link_->length
                && point.x() <= line.naturalTextRect().right())
                return at;
        }
        y += laid.height;
        offset += static_cast<int>(paragraph.size()) + 1;
    }
    return -1;
}

void WizardText::mousePressEvent(QMouseEvent* event)
{
    if (linkAt(event->position()) >= 0 && event->button() == Qt::LeftButton) {
        auto activated = link_->activated;
        activated();
        return;
    }
    QWidget::mousePressEvent(event);
}

void WizardText::mouseMoveEvent(QMouseEvent* event)
{
    setCursor(linkAt(event->position()) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

// ---- balanced wrap

QSizeF balancedSize(
    std::optional<double> proposed, const std::function<QSizeF(std::optional<double>)>& measure)
{
    if (!proposed || !std::isfinite(*proposed) || *proposed <= 1)
        return measure(proposed && std::isfinite(*proposed) ? proposed : std::nullopt);
    const double W = *proposed;
    const QSizeF natural = measure(W);
    const double limit = natural.height() + 0.5;
    double lo = 0, hi = natural.width();
    for (int i = 0; i < 14; ++i) {
        const double mid = (lo + hi) / 2;
        if (measure(mid).height() <= limit)
            hi = mid;
        else
            lo = mid;
    }
    const double balanced = std::min(hi + 1, W);
    const QSizeF check = measure(balanced);
    if (check.height() <= limit)
        return { balanced, check.height() };
    return natural;
}

VQBalancedWrap::VQBalancedWrap(QWidget* parent)
    : QLayout(parent)
{
    setContentsMargins(0, 0, 0, 0);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
}

VQBalancedWrap::~VQBalancedWrap()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void VQBalancedWrap::addItem(QLayoutItem* item)
{
    items_.append(item);
}

int VQBalancedWrap::count() const
{
    return static_cast<int>(items_.size());
}

QLayoutItem* VQBalancedWrap::itemAt(int index) const
{
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* VQBalancedWrap::takeAt(int index)
{
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSizeF VQBalancedWrap::measureChild(std::optional<double> width) const
{
    QLayoutItem* item = items_.value(0);
    if (!item)
        return {};
    if (auto* text = qobject_cast<WizardText*>(item->widget()))
        return text->measure(width);
    const QSize hint = item->sizeHint();
    if (!width || !item->hasHeightForWidth())
        return hint;
    const int w = std::min(hint.width(), static_cast<int>(std::floor(*width)));
    return { double(w), double(item->heightForWidth(std::max(1, w))) };
}

QSizeF VQBalancedWrap::sizeFor(std::optional<double> width) const
{
    if (items_.isEmpty())
        return { 0, 0 };
    return balancedSize(width, [this](std::optional<double> w) { return measureChild(w); });
}

QSize VQBalancedWrap::sizeHint() const
{
    const QSizeF s = sizeFor(std::nullopt);
    return { static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height())) };
}

QSize VQBalancedWrap::minimumSize() const
{
    QLayoutItem* item = items_.value(0);
    return item ? QSize(item->minimumSize().width(), 0) : QSize(0, 0);
}

int VQBalancedWrap::heightForWidth(int width) const
{
    return static_cast<int>(std::ceil(sizeFor(double(width)).height()));
}

void VQBalancedWrap::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    QLayoutItem* item = items_.value(0);
    if (!item)
        return;
    const QSizeF s = sizeFor(double(rect.width()));
    const int w = std::min(rect.width(), static_cast<int>(std::ceil(s.width())));
    const int h = static_cast<int>(std::ceil(s.height()));
    int x = rect.x();
    if (alignment() & Qt::AlignHCenter)
        x += (rect.width() - w) / 2;
    else if (alignment() & Qt::AlignRight)
        x += rect.width() - w;
    item->setGeometry(QRect(x, rect.y(), w, h));
}

} // namespace kovra
