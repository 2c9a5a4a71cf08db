#include "app/ui/picture_chip.h"

#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QWidgetAction>

#include <cmath>
#include <numbers>

namespace kovra::ui {

namespace {
constexpr int kGlyph = 12;
constexpr int kArrow = 8;
constexpr int kSpacing = 4;

QFont wordFont()
{
    return designFont(10.5, QFont::DemiBold);
}

// The tier glyphs, drawn: grids for the sizes, a star for automatic, a window for window size.
void drawGlyph(QPainter& p, const std::string& glyph, QRectF box, const QColor& color)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const auto grid = [&](int n) {
        const double gap = 1.0;
        const double cell = (box.width() - gap * (n - 1)) / n;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                p.drawRect(QRectF(box.left() + c * (cell + gap), box.top() + r * (cell + gap), cell, cell));
    };
    if (glyph == "square.grid.3x3.fill") {
        grid(3);
    } else if (glyph == "square.grid.2x2.fill") {
        grid(2);
    } else if (glyph == "square.fill") {
        p.drawRoundedRect(box, 2, 2);
    } else if (glyph == "macwindow") {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(color, 1.2));
        p.drawRoundedRect(box.adjusted(0.6, 0.6, -0.6, -0.6), 2, 2);
        p.drawLine(QPointF(box.left(), box.top() + 3.5), QPointF(box.right(), box.top() + 3.5));
    } else {
        QPainterPath star;
        const QPointF c = box.center();
        for (int k = 0; k < 8; ++k) {
            const double r = (k % 2 == 0) ? box.width() / 2 : box.width() / 5;
            const double a = k * std::numbers::pi / 4 - std::numbers::pi / 2;
            const QPointF pt(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
            k == 0 ? star.moveTo(pt) : star.lineTo(pt);
        }
        star.closeSubpath();
        p.drawPath(star);
    }
}
} // namespace

PictureChip::PictureChip(ThemeStore& theme, QWidget* parent)
    : QToolButton(parent)
    , theme_(theme)
{
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
    refresh();
}

void PictureChip::setFacts(viewer::PictureChipFacts facts)
{
    facts_ = std::move(facts);
    facts_.canChange = static_cast<bool>(setQuality_); // the picker decides, not the session's facts
    refresh();
}

void PictureChip::setQualityPicker(std::function<void(const std::string&)> setQuality)
{
    setQuality_ = std::move(setQuality);
    facts_.canChange = static_cast<bool>(setQuality_);
    refresh();
}

void PictureChip::setCompact(bool compact)
{
    compact_ = compact;
    updateGeometry();
    update();
}

void PictureChip::refresh()
{
    text_ = viewer::PictureChipText::from(facts_);
    setToolTip(QString::fromStdString(text_.helpText));
    setAccessibleName(QString::fromStdString(text_.accessibilityLabel));
    setAccessibleDescription(QString::fromStdString(text_.accessibilityValue));
    // The menu is made again only when its rows or its note change (not on every figure tick,
    // which would pull the rows out from under an open menu).
    const std::string menuKey = facts_.quality + "\n" + text_.explanation;
    if (setQuality_ && (!menu() || menuKey != menuKey_)) {
        menuKey_ = menuKey;
        auto* menu = this->menu();
        if (!menu) {
            menu = new QMenu(this);
            setMenu(menu);
        }
        menu->clear();
        for (const auto& entry : viewer::pictureChipMenu(facts_.quality)) {
            const std::string tier = entry.tier;
            auto* pick = menu->addAction(QString::fromStdString(entry.title));
            connect(pick, &QAction::triggered, this, [this, tier] {
                if (setQuality_)
                    setQuality_(tier);
            });
        }
        menu->addSeparator();
        auto* note = new QLabel(QString::fromStdString(text_.explanation));
        note->setWordWrap(true);
        note->setMaximumWidth(320);
        note->setContentsMargins(10, 4, 10, 6);
        note->setFont(designFont(10.5));
        auto* action = new QWidgetAction(menu);
        action->setDefaultWidget(note);
        menu->addAction(action);
    } else if (!setQuality_ && menu()) {
        menu()->deleteLater();
        setMenu(nullptr);
        menuKey_.clear();
    }
    updateGeometry();
    update();
}

QColor PictureChip::dotColor() const
{
    switch (text_.dot) {
    case viewer::ChipDot::accent2:
        return theme_.scheme().accent2;
    case viewer::ChipDot::ok:
        return Brand::ok();
    case viewer::ChipDot::ink3:
        return Brand::ink3();
    case viewer::ChipDot::warn:
        return Brand::warn();
    }
    return Brand::ok();
}

QSize PictureChip::sizeHint() const
{
    int w = 6 + kGlyph;
    if (text_.reduced)
        w += kSpacing - 2 + kArrow;
    if (!compact_)
        w += kSpacing + QFontMetrics(wordFont()).horizontalAdvance(QString::fromStdString(text_.word));
    return QSize(w + 6, std::max(20, QFontMetrics(wordFont()).height() + 6));
}

void PictureChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor dot = dotColor();
    double x = 6;
    const double mid = height() / 2.0;
    drawGlyph(p, text_.glyph, QRectF(x, mid - kGlyph / 2.0, kGlyph, kGlyph), dot);
    x += kGlyph;
    if (text_.reduced) {
        x += kSpacing - 2;
        p.setPen(QPen(dot, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(x + kArrow / 2.0, mid - 4), QPointF(x + kArrow / 2.0, mid + 4));
        p.drawLine(QPointF(x + 1, mid + 1), QPointF(x + kArrow / 2.0, mid + 4));
        p.drawLine(QPointF(x + kArrow - 1, mid + 1), QPointF(x + kArrow / 2.0, mid + 4));
        x += kArrow;
    }
    std::vector<PaintedText> noted; // the word, where and in which pen, for the screen checks
    if (!compact_) {
        x += kSpacing;
        p.setFont(wordFont());
        p.setPen(Brand::ink2());
        noted.push_back(drawNotedText(p, QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
            QString::fromStdString(text_.word)));
    }
    notePaintedTexts(this, noted);
}

} // namespace kovra::ui
