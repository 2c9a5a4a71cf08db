#include "app/settings/chrome/brand_segments.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/design_font.h"
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <vector>

namespace kovra::ui {

BrandSegments::BrandSegments(
    ThemeStore& theme, QString selection, std::vector<Option> options, int maxWidth, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , selection_(std::move(selection))
    , options_(std::move(options))
    , maxWidth_(maxWidth)
{
    // Painted by hand, so rendered here in this platform's words, and measured as shown.
    for (auto& o : options_)
        o.title = platformText(o.title);
    setMaximumWidth(maxWidth_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
}

void BrandSegments::setSelection(const QString& tag)
{
    selection_ = tag;
    update();
    emit selectionChanged(tag);
}

bool BrandSegments::segmentSelected(int index) const
{
    return index >= 0 && index < static_cast<int>(options_.size())
        && options_[static_cast<std::size_t>(index)].tag == selection_;
}

void BrandSegments::setDesignSizes(bool on)
{
    designSizes_ = on;
    updateGeometry();
    update();
}

QFont BrandSegments::titleFont(bool selected) const
{
    const QFont::Weight weight = selected ? QFont::DemiBold : QFont::Normal;
    return designSizes_ ? designFont(12, weight) : dashFont(12, weight);
}

QSize BrandSegments::sizeHint() const
{
    const QFontMetricsF m(titleFont(true));
    double width = 4 + 2.0 * std::max<int>(0, static_cast<int>(options_.size()) - 1);
    for (const auto& o : options_)
        width += m.horizontalAdvance(o.title) + 20;
    return { std::min(maxWidth_, static_cast<int>(std::ceil(width))),
        static_cast<int>(std::ceil(m.height() + 12 + 4)) };
}

QRectF BrandSegments::segmentRect(int index) const
{
    const int n = static_cast<int>(options_.size());
    if (n == 0 || index < 0 || index >= n)
        return {};
    const QRectF inner = QRectF(rect()).adjusted(2, 2, -2, -2);
    const double room = inner.width() - 2.0 * (n - 1);
    // Each segment's share follows its title's width, so a long title gets the room it needs
    // wherever the control is as wide as its titles ask.
    const QFontMetricsF m(titleFont(true));
    std::vector<double> need;
    double total = 0;
    for (const auto& o : options_)
        total += need.emplace_back(m.horizontalAdvance(o.title) + 20);
    double left = inner.left();
    for (int i = 0; i < index; ++i)
        left += room * need[std::size_t(i)] / total + 2;
    return { left, inner.top(), room * need[std::size_t(index)] / total, inner.height() };
}

void BrandSegments::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto track = roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9);
    p.fillPath(track, QColor::fromRgbF(1, 1, 1, 0.05f));
    p.setPen(QPen(Brand::line(), 1));
    p.drawPath(track);
    const ThemeScheme& scheme = theme_.scheme();
    std::vector<PaintedText> painted;
    for (int i = 0; i < static_cast<int>(options_.size()); ++i) {
        const bool on = segmentSelected(i);
        const QRectF r = segmentRect(i);
        if (on)
            p.fillPath(roundedRect(r, 7), withAlpha(scheme.accent, 0.16));
        const QString& title = options_[static_cast<std::size_t>(i)].title;
        paintFittedText(p, r.adjusted(10, 6, -10, -6), title, titleFont(on), 0.85, Qt::AlignCenter,
            on ? Brand::ink() : Brand::ink2(), &painted);
    }
    // The titles as painted, where and in which pen, for the screen checks.
    notePaintedTexts(this, painted);
}

void BrandSegments::mouseReleaseEvent(QMouseEvent* event)
{
    for (int i = 0; i < static_cast<int>(options_.size()); ++i)
        if (segmentRect(i).contains(event->position())) {
            setSelection(options_[static_cast<std::size_t>(i)].tag);
            return;
        }
}

} // namespace kovra::ui
