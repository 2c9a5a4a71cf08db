#include "app/ui/home/home_style.h"

#include "app/shell/brand.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kovra::ui::home {

QWidget* scrollingPaneBody(QWidget* pane)
{
    auto* outer = new QVBoxLayout(pane);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(pane);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("homePaneBody"));
    body->setStyleSheet(QStringLiteral("#homePaneBody { background: %1; }").arg(Brand::css(Brand::bg())));
    scroll->setWidget(body);
    outer->addWidget(scroll);
    return body;
}

QVBoxLayout* paneColumn(QWidget* body, int maxWidth, QWidget** columnHost)
{
    QWidget* host = body;
    if (maxWidth > 0) {
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        host = new QWidget(body);
        host->setMaximumWidth(maxWidth);
        row->addWidget(host, 1);
        row->addStretch(0);
    }
    if (columnHost)
        *columnHost = host;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    return column;
}

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

QLabel* textLabel(const QString& text, double px, int weight, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("background: transparent; color: %1; font-size: %2; font-weight: %3;")
                             .arg(Brand::css(colour))
                             .arg(Brand::fontPx(px))
                             .arg(weight));
    return label;
}

QLabel* paneTitle(const QString& text, QWidget* parent)
{
    auto* title = textLabel(text, 26, 500, Brand::ink(), parent);
    QFont font = title->font();
    font.setStyleHint(QFont::Serif);
    font.setFamilies({ QStringLiteral("DejaVu Serif"), QStringLiteral("serif") });
    title->setFont(font);
    title->setStyleSheet(title->styleSheet() + QStringLiteral(" font-family: 'DejaVu Serif', serif;"));
    return title;
}

CardSurface::CardSurface(int cornerRadius, int padding, int spacing, QWidget* parent)
    : QFrame(parent)
{
    // Selected by a property, so a card may carry an object name of its own.
    setProperty("homeCard", true);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral(
        "QFrame[homeCard=\"true\"] { background: %1; border: 1px solid %2; border-radius: %3px; }")
                      .arg(Brand::css(Brand::card()), Brand::css(Brand::line()))
                      .arg(cornerRadius));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(padding, padding, padding, padding);
    column_->setSpacing(spacing);
}

Capsule::Capsule(const QString& text, double px, QWidget* parent)
    : QLabel(text, parent)
    , px_(px)
{
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(
        QStringLiteral("background: transparent; font-size: %1; font-weight: 700; padding: 2px 6px;")
            .arg(Brand::fontPx(px)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Capsule::setLook(const QString& text, const QColor& colour, double fillAlpha)
{
    colour_ = colour;
    fillAlpha_ = fillAlpha;
    setText(text);
    // The words in the tint, moved just far enough to read on the tinted fill over any ground a
    // capsule sits on: the page, a card, and either under a list's selected row (ink at 10 %).
    QColor ink = colour;
    for (const QColor& base : { Brand::bg(), Brand::card() })
        for (const QColor& under : { base, Brand::over(withAlpha(Brand::ink(), 0.1), base) })
            ink = Brand::readableOn(ink, Brand::over(withAlpha(colour, fillAlpha), under));
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, ink);
    setPalette(palette);
    setStyleSheet(QStringLiteral(
        "background: transparent; color: %1; font-size: %2; font-weight: 700; padding: 2px 6px;")
                      .arg(Brand::css(ink))
                      .arg(Brand::fontPx(px_)));
    update();
}

void Capsule::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, withAlpha(colour_, fillAlpha_));
    painter.end();
    QLabel::paintEvent(event);
}

void stylePlain(QPushButton* button, double px, int weight, const QColor& colour)
{
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; "
                                         "font-size: %2; font-weight: %3; padding: 0; }"
                                         " QPushButton:disabled { color: %4; }")
                              .arg(Brand::css(colour))
                              .arg(Brand::fontPx(px))
                              .arg(weight)
                              .arg(Brand::css(withAlpha(colour, 0.45))));
}

QPushButton* plainButton(const QString& text, double px, int weight, const QColor& colour, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    stylePlain(button, px, weight, colour);
    return button;
}

void styleFilled(QPushButton* button, const QColor& fill, double px)
{
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                       " padding: 4px 12px; font-size: %2; font-weight: 600; }"
                       " QPushButton:disabled { background: %3; color: %4; }")
            .arg(Brand::css(fill))
            .arg(Brand::fontPx(px))
            .arg(Brand::css(withAlpha(fill, 0.35)), Brand::css(withAlpha(Qt::white, 0.6))));
}

QPushButton* filledButton(const QString& text, const QColor& fill, QWidget* parent, double px)
{
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    styleFilled(button, fill, px);
    return button;
}

} // namespace kovra::ui::home
