#include "app/ui/input/immersion_chip.h"

#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/ui/bar/lock_badges.h"
#include "app/ui/input/immersion_hud.h"
#include "app/viewer/input/capture_decision.h"

#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace kovra::ui {

namespace {

constexpr int kChipSpacing = 5;
constexpr int kChipPadY = 3;

QFont chipFont(const QWidget& widget, double points, QFont::Weight weight, bool mono = false)
{
    QFont font = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : widget.font();
    font.setPointSizeF(points * 72.0 / std::max(1, widget.logicalDpiY()));
    font.setWeight(weight);
    return font;
}

// Symbols drawn from the text fonts at hand, one glyph per symbol name.
QString chipGlyphFor(const std::string& symbol)
{
    if (symbol == "keyboard")
        return QStringLiteral("⌨");
    if (symbol == "command")
        return QStringLiteral("❖"); // the Super key's mark: this desktop's system keys, not ⌘
    if (symbol == "exclamationmark.triangle")
        return QStringLiteral("⚠");
    return QStringLiteral("⤢");
}

// The drawn padlock's width beside the chip's text glyphs.
int lockGlyphWidth(const QFontMetrics& metrics)
{
    return std::max(7, int(metrics.ascent() * 0.75));
}

} // namespace

ChipLook chipLook(viewer::CaptureLevel level, bool trusted, const std::optional<std::string>& degraded,
    bool compact, bool iconOnly)
{
    ChipLook look;
    look.padX = iconOnly ? 3 : 8;
    const bool healthy = trusted && !degraded;
    std::string name;
    if (!healthy) {
        look.symbol = "exclamationmark.triangle";
        name = degraded ? "Paused" : "Not capturing";
        look.ink = ChipLook::Ink::warn;
        look.border = ChipLook::Border::warn;
    } else {
        name = std::string(viewer::title(level));
        switch (level) {
        case viewer::CaptureLevel::off:
            look.symbol = "keyboard";
            break;
        case viewer::CaptureLevel::shortcuts:
            look.symbol = "command";
            break;
        case viewer::CaptureLevel::immersive:
            look.symbol = "arrow.up.left.and.arrow.down.right.circle.fill";
            break;
        case viewer::CaptureLevel::locked:
            look.symbol = "lock.fill";
            break;
        }
        if (viewer::absorbing(level)) {
            look.ink = ChipLook::Ink::label;
            look.border = ChipLook::Border::accent;
        }
        look.showsChord = viewer::absorbing(level) && !iconOnly;
    }
    if (!compact && !iconOnly)
        look.name = name;
    return look;
}

std::string chipHelpText(const ChipHelpFacts& f)
{
    if (f.degradeReason)
        return "Kovra paused its own keyboard hook: " + *f.degradeReason + ". Shortcuts act on "
            + f.localShortName + " until it retries on its own.";
    if (f.withheldReason)
        return *f.withheldReason + ", so shortcuts like ⌘⇧O act on " + f.localShortName + " instead of "
            + f.device + ". Reopen Kovra to retry keyboard capture.";
    if (!f.trusted)
        return "This display does not let Kovra take the keyboard, so Super+Tab, Super+Space and your own "
               "shortcuts act on "
            + f.localShortName + ".";
    const std::string head = std::string(viewer::title(f.level)) + ": "
        + viewer::blurb(f.level, f.device, "this computer", false, f.chord);
    if (viewer::absorbing(f.level))
        return head + "\n" + f.chord + " brings the keyboard back to " + f.localShortName
            + ". Click to change.";
    return head + "\nClick to change how much goes to " + f.device + ".";
}

ImmersionChip::ImmersionChip(ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, qOverload<>(&QWidget::update));
    refresh();
}

void ImmersionChip::setState(viewer::CaptureLevel level, bool trusted, std::optional<std::string> degraded)
{
    level_ = level;
    trusted_ = trusted;
    degraded_ = std::move(degraded);
    refresh();
}

void ImmersionChip::setCompact(bool compact, bool iconOnly)
{
    compact_ = compact;
    iconOnly_ = iconOnly;
    refresh();
}

void ImmersionChip::refresh()
{
    look_ = chipLook(level_, trusted_, degraded_, compact_, iconOnly_);
    updateGeometry();
    resize(sizeHint());
    update();
}

QString ImmersionChip::chordText() const
{
    return QString::fromStdString(viewer::describe(viewer::CaptureDecision::shared().releaseChord()));
}

QSize ImmersionChip::sizeHint() const
{
    const QFontMetrics symbol(chipFont(*this, 10.5, QFont::Bold));
    int width = look_.symbol == "lock.fill" ? lockGlyphWidth(symbol)
                                            : symbol.horizontalAdvance(chipGlyphFor(look_.symbol));
    int height = symbol.height();
    if (look_.name) {
        const QFontMetrics name(chipFont(*this, 11, QFont::DemiBold));
        width += kChipSpacing + name.horizontalAdvance(QString::fromStdString(*look_.name));
        height = std::max(height, name.height());
    }
    if (look_.showsChord) {
        const QFontMetrics chord(chipFont(*this, 10, QFont::DemiBold, true));
        width += kChipSpacing + chord.horizontalAdvance(platformText(chordText()));
    }
    return { width + 2 * look_.padX, height + 2 * kChipPadY };
}

void ImmersionChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, ImmersionInk::ground());
    QColor border;
    switch (look_.border) {
    case ChipLook::Border::line:
        border = Brand::line();
        break;
    case ChipLook::Border::accent:
        border = theme_.scheme().accent;
        border.setAlphaF(0.7f);
        break;
    case ChipLook::Border::warn:
        border = Brand::warn();
        border.setAlphaF(0.55f);
        break;
    }
    painter.setPen(QPen(border, 1));
    painter.drawPath(capsule);

    const QColor ink = look_.ink == ChipLook::Ink::warn ? Brand::warn()
        : look_.ink == ChipLook::Ink::label             ? ImmersionInk::label()
                                                        : Brand::ink2();
    int x = look_.padX;
    std::vector<PaintedText> noted; // where each word went and in which pen, for the screen checks
    auto drawPart = [&](const QString& text, const QFont& font, const QColor& color) {
        painter.setFont(font);
        painter.setPen(color);
        const QFontMetrics metrics(font);
        const int baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
        painter.drawText(QPoint(x, baseline), text);
        const int advance = metrics.horizontalAdvance(text);
        noted.push_back({ text, x + advance > width() || lacksGlyph(font, text),
            QRect(x, baseline - metrics.ascent(), advance, metrics.ascent() + metrics.descent()), color });
        x += advance + kChipSpacing;
    };
    if (look_.symbol == "lock.fill") {
        // No text font has a padlock: it is drawn, a glyph's height tall.
        const QFontMetrics metrics(chipFont(*this, 10.5, QFont::Bold));
        const double side = lockGlyphWidth(metrics);
        drawLockGlyph(painter, QRectF(x, (height() - side * 1.15) / 2, side, side * 1.15), ink);
        x += int(side) + kChipSpacing;
    } else {
        drawPart(chipGlyphFor(look_.symbol), chipFont(*this, 10.5, QFont::Bold), ink);
    }
    if (look_.name)
        drawPart(QString::fromStdString(*look_.name), chipFont(*this, 11, QFont::DemiBold), ink);
    if (look_.showsChord)
        drawPart(platformText(chordText()), chipFont(*this, 10, QFont::DemiBold, true), Qt::white);
    notePaintedTexts(this, noted);
}

void ImmersionChip::mousePressEvent(QMouseEvent* event)
{
    // Taken here, so the release comes here too and not to the bar around the chip.
    event->setAccepted(event->button() == Qt::LeftButton);
}

void ImmersionChip::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    open_ = !open_;
    if (onClicked)
        onClicked(); // "ribbon.keys"; the control may set the popover's state itself
}

} // namespace kovra::ui
