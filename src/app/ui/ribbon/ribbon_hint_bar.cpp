#include "app/ui/ribbon/ribbon_hint_bar.h"

#include "app/shell/brand.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/theme_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

namespace kovra::ui {

namespace {

QFont hintFont(double points, QFont::Weight weight)
{
    QFont f;
    f.setPixelSize(qRound(points)); // the fixed frames (210-wide field, 340-wide launcher) are in pixels too
    f.setWeight(weight);
    return f;
}

QPixmap hintGlyph(const char* symbol, const QColor& colour, int side)
{
    QPixmap pm(side * 2, side * 2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    RibbonSymbols::paint(p, QRectF(0, 0, side * 2, side * 2), symbol, colour);
    p.end();
    pm.setDevicePixelRatio(2);
    return pm;
}

} // namespace

RibbonHintBar::RibbonHintBar(ThemeStore& theme, viewer::RibbonReco::Hint hint, std::function<void()> onAction,
    std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    setObjectName("ribbonHint");
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 7, 12, 7);
    row->setSpacing(10);
    auto* glyph = new QLabel(this);
    glyph->setPixmap(hintGlyph("sparkles", theme_.scheme().accent2, 12));
    label_ = new QLabel(QString::fromStdString(
                            "Your hotkeys and trackpad gestures are staying on this computer. Send them to "
                            + hint.host + "?"),
        this);
    label_->setTextFormat(Qt::PlainText); // the host's name is the host's to choose
    label_->setWordWrap(true);
    label_->setFont(hintFont(11.5, QFont::DemiBold));
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, Brand::ink());
    label_->setPalette(pal);
    action_ = new QPushButton("Switch to Immersive", this);
    action_->setFont(hintFont(11.5, QFont::Bold));
    action_->setFlat(true);
    action_->setStyleSheet(
        QString("QPushButton { color: white; background: %1; border-radius: 11px; padding: 4px 10px; }")
            .arg(theme_.scheme().accentFill.name()));
    dismiss_ = new QPushButton(this);
    dismiss_->setFlat(true);
    dismiss_->setIcon(QIcon(hintGlyph("xmark", Brand::ink2(), 10)));
    dismiss_->setToolTip("Dismiss. Your setting stays as it is.");
    row->addWidget(glyph);
    row->addWidget(label_, 1);
    row->addWidget(action_);
    row->addWidget(dismiss_);
    connect(action_, &QPushButton::clicked, this, [onAction] {
        if (onAction)
            onAction();
    });
    connect(dismiss_, &QPushButton::clicked, this, [onDismiss] {
        if (onDismiss)
            onDismiss();
    });
}

QString RibbonHintBar::text() const
{
    return label_->text();
}

QSize RibbonHintBar::sizeFor(int room) const
{
    // A wrapped label's own size hint is a narrow guess: the bar takes the width its words want
    // on one line, up to 640, and the height they need at that width.
    const int width = std::clamp(label_->fontMetrics().horizontalAdvance(label_->text())
            + (sizeHint().width() - label_->sizeHint().width()),
        std::min(room, 120), std::min(room, 640));
    return { width, layout()->hasHeightForWidth() ? layout()->heightForWidth(width) : sizeHint().height() };
}

void RibbonHintBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -4);
    const double radius = r.height() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, static_cast<int>(0.35 * 255 / 3)));
    p.drawRoundedRect(r.translated(0, 3), radius, radius);
    p.setBrush(Brand::card());
    p.setPen(QPen(Brand::line(), 1));
    p.drawRoundedRect(r, radius, radius);
}

} // namespace kovra::ui
