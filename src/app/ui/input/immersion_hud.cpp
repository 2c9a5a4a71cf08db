#include "app/ui/input/immersion_hud.h"

#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/device_display_name.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <memory>

namespace kovra::ui {

namespace {

constexpr int kHudMaxWidth = 420;
constexpr int kHudPadX = 22;
constexpr int kHudPadY = 14;
constexpr int kHudLineGap = 6;

QFont hudFont(double points, QFont::Weight weight, const QWidget& widget)
{
    QFont font = widget.font();
    // One point is one logical pixel.
    font.setPointSizeF(points * 72.0 / std::max(1, widget.logicalDpiY()));
    font.setWeight(weight);
    return font;
}

std::vector<std::string> hudNonEmptyLines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty())
            out.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

} // namespace

namespace ImmersionInk {
QColor ground()
{
    QColor c = Brand::card();
    c.setAlphaF(0.94f);
    return c;
}
QColor label()
{
    return QColor::fromRgbF(0.765f, 0.725f, 1.0f, 1.0f);
}
} // namespace ImmersionInk

std::optional<std::string> ImmersionHUD::message(
    viewer::CaptureLevel level, const std::string& device, const std::optional<std::string>& localName)
{
    const std::string name = viewer::DeviceDisplayName::shortName(device, localName);
    const std::string escape
        = viewer::describe(viewer::CaptureDecision::shared().releaseChord()) + " gives your keyboard back.";
    switch (level) {
    case viewer::CaptureLevel::off:
    case viewer::CaptureLevel::shortcuts:
        return std::nullopt;
    case viewer::CaptureLevel::immersive:
        return "Immersive on " + name + "\nSwipe to another desktop to leave " + name + ".\n" + escape;
    case viewer::CaptureLevel::locked:
        return "Keyboard locked to " + name + "\nEvery key goes to " + name + ", \u2318Tab included.\n"
            + escape;
    }
    return std::nullopt;
}

std::string ImmersionHUD::headline(const std::string& text)
{
    auto all = hudNonEmptyLines(text);
    return all.empty() ? text : all.front();
}

std::vector<std::string> ImmersionHUD::lines(const std::string& text)
{
    auto all = hudNonEmptyLines(text);
    if (all.size() < 2)
        return {};
    return { all.begin() + 1, all.end() };
}

std::optional<std::pair<int, int>> ImmersionHUD::keyedRange(const QString& line, const QString& chord)
{
    if (chord.isEmpty())
        return std::nullopt;
    const auto at = line.indexOf(chord);
    if (at < 0)
        return std::nullopt;
    return std::pair { static_cast<int>(at), static_cast<int>(chord.size()) };
}

QPoint ImmersionHUD::placement(const QSize& area, const QSize& size, const QRect& keepClear)
{
    constexpr int gap = 16;
    const QPoint middle((area.width() - size.width()) / 2, (area.height() - size.height()) / 2);
    if (keepClear.isEmpty() || !QRect(middle, size).intersects(keepClear))
        return middle;
    if (const int below = keepClear.bottom() + 1 + gap; below + size.height() <= area.height() - gap)
        return { middle.x(), below };
    if (const int above = keepClear.top() - gap - size.height(); above >= gap)
        return { middle.x(), above };
    // Little room on a small screen: the middle of the larger free band, when the notice fits in it.
    const int roomAbove = std::max(0, keepClear.top());
    const int roomBelow = std::max(0, area.height() - keepClear.bottom() - 1);
    if (roomBelow >= roomAbove && roomBelow >= size.height())
        return { middle.x(), keepClear.bottom() + 1 + (roomBelow - size.height()) / 2 };
    if (roomAbove >= size.height())
        return { middle.x(), (roomAbove - size.height()) / 2 };
    return middle;
}

struct ImmersionHUD::Layout {
    std::vector<std::unique_ptr<QTextLayout>> blocks;
    QSize size;
};

ImmersionHUD::ImmersionHUD(ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    setAttribute(Qt::WA_TransparentForMouseEvents); // clicks go to the picture beneath
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, qOverload<>(&QWidget::update));
}

void ImmersionHUD::setText(const std::string& text, const QStringList& names)
{
    text_ = text;
    names_ = names;
    updateGeometry();
    adjustSize();
    update();
}

ImmersionHUD::Layout ImmersionHUD::layoutFor(int width) const
{
    Layout out;
    const int textWidth = std::max(1, width - 2 * kHudPadX);
    const QString chord = platformText(
        QString::fromStdString(viewer::describe(viewer::CaptureDecision::shared().releaseChord())));
    std::vector<std::pair<QString, bool>> entries {
        { platformText(QString::fromStdString(headline(text_)), names_), true }
    };
    for (const auto& line : lines(text_))
        entries.emplace_back(platformText(QString::fromStdString(line), names_), false);
    double y = kHudPadY;
    for (const auto& [line, isHeadline] : entries) {
        auto block = std::make_unique<QTextLayout>(
            line, isHeadline ? hudFont(15, QFont::DemiBold, *this) : hudFont(12.5, QFont::Normal, *this));
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WordWrap);
        block->setTextOption(option);
        if (!isHeadline) {
            if (auto range = keyedRange(line, chord)) {
                QTextLayout::FormatRange keyed;
                keyed.start = range->first;
                keyed.length = range->second;
                QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
                mono.setPointSizeF(12.5 * 72.0 / std::max(1, logicalDpiY()));
                mono.setWeight(QFont::DemiBold);
                keyed.format.setFont(mono);
                keyed.format.setForeground(Qt::white);
                block->setFormats({ keyed });
            }
        }
        block->beginLayout();
        double lineY = 0;
        // Bounded by the text's length: each line takes at least one character.
        for (qsizetype guard = 0; guard <= line.size() + 1; ++guard) {
            QTextLine textLine = block->createLine();
            if (!textLine.isValid())
                break;
            textLine.setLineWidth(textWidth);
            textLine.setPosition(QPointF(0, lineY));
            lineY += textLine.height();
        }
        block->endLayout();
        block->setPosition(QPointF(kHudPadX, y));
        y += block->boundingRect().height() + kHudLineGap;
        out.blocks.push_back(std::move(block));
    }
    y += kHudPadY - kHudLineGap;
    out.size = QSize(width, static_cast<int>(std::ceil(y)));
    return out;
}

QSize ImmersionHUD::sizeHint() const
{
    // As wide as the longest line wants, at most 420.
    QFontMetricsF head(hudFont(15, QFont::DemiBold, *this));
    QFontMetricsF body(hudFont(12.5, QFont::Normal, *this));
    double natural = head.horizontalAdvance(QString::fromStdString(headline(text_)));
    for (const auto& line : lines(text_))
        natural = std::max(natural, body.horizontalAdvance(QString::fromStdString(line)) + 8);
    const int width = std::min(kHudMaxWidth, static_cast<int>(std::ceil(natural)) + 2 * kHudPadX + 2);
    return layoutFor(width).size;
}

void ImmersionHUD::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 14, 14);
    painter.fillPath(shape, ImmersionInk::ground());
    QColor edge = theme_.scheme().accent;
    edge.setAlphaF(0.5f);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(shape);

    auto layout = layoutFor(width());
    std::vector<PaintedText> painted; // for the screen checks: each line, where and in which pen
    for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
        const QColor pen = i == 0 ? Brand::ink() : Brand::ink2();
        painter.setPen(pen);
        const QTextLayout& block = *layout.blocks[i];
        block.draw(&painter, QPointF(0, 0));
        const QRect box = block.boundingRect().translated(block.position()).toAlignedRect();
        painted.push_back({ block.text(), !rect().contains(box), box, pen });
    }
    notePaintedTexts(this, painted);
}

} // namespace kovra::ui
