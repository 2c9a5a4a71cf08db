#include "app/viewer/picture/link_trouble_view.h"

#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <algorithm>

namespace kovra::ui {

namespace {
constexpr int kCardWidth = 400;
constexpr int kPad = 26;

QFont sized(double points, QFont::Weight weight)
{
    return designFont(points, weight);
}

int wrappedHeight(const QFont& font, int width, const QString& text)
{
    return QFontMetrics(font).boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text).height();
}
} // namespace

LinkTroubleView::LinkTroubleView(ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , button_(new QPushButton(this))
{
    button_->hide();
    connect(button_, &QPushButton::clicked, this, [this] {
        if (onReconnect_)
            onReconnect_();
    });
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
}

void LinkTroubleView::setShown(viewer::TroubleShown shown)
{
    shown_ = std::move(shown);
    // A card speaks for the whole session: a panel or menu left open over the window would still
    // offer the actions (send the clipboard, disconnect) of the session the card says is gone.
    if (shown_.card)
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top != window() && top->isVisible() && top->windowType() == Qt::Popup && top->parentWidget()
                && top->parentWidget()->window() == window())
                top->close();
    // Painted by hand, so rendered here in this platform's words; the host's name stays as it is.
    const QStringList names = PlatformTextFilter::keptFor(this);
    const auto render
        = [&](std::string& text) { text = platformText(QString::fromStdString(text), names).toStdString(); };
    if (shown_.pill)
        render(shown_.pill->text);
    if (shown_.card)
        for (std::string* text : { &shown_.card->status, &shown_.card->title, &shown_.card->explanation,
                 &shown_.card->footLeft, &shown_.card->footRight, &shown_.card->button })
            render(*text);
    // What it paints, said to a screen reader too.
    setAccessibleName(QString::fromStdString(shown_.card ? shown_.card->title
            : shown_.pill                                ? shown_.pill->text
                                                         : std::string()));
    setAccessibleDescription(QString::fromStdString(shown_.card ? shown_.card->explanation : std::string()));
    // A pill lets every click through to the picture; a card takes them.
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown_.card);
    button_->setVisible(shown_.card.has_value());
    if (shown_.card) {
        button_->setText(QString::fromStdString(shown_.card->button));
        const QColor tint = theme_.scheme().accentFill;
        button_->setStyleSheet(
            QString("QPushButton { background: %1; color: white; border: none; border-radius: 7px; "
                    "font-weight: 600; } QPushButton:pressed { background: %2; }")
                .arg(tint.name(), tint.darker(120).name()));
    }
    placeButton();
    update();
}

int LinkTroubleView::cardHeight() const
{
    if (!shown_.card)
        return 0;
    const int inner = kCardWidth - 2 * kPad;
    const auto& c = *shown_.card;
    return kPad + 14 + 18 + wrappedHeight(sized(19, QFont::DemiBold), inner, QString::fromStdString(c.title))
        + 9 + wrappedHeight(sized(14, QFont::Normal), inner, QString::fromStdString(c.explanation)) + 16 + 1
        + 12 + 18 + 20 + 36 + kPad;
}

QRect LinkTroubleView::cardRect() const
{
    if (!shown_.card)
        return {};
    const int h = cardHeight();
    // Centred in the room under the floating chrome when it fits there, else in the whole view.
    const int room = height() - clearTop_;
    const int top = room >= h ? clearTop_ + (room - h) / 2 : (height() - h) / 2;
    return QRect((width() - kCardWidth) / 2, top, kCardWidth, h);
}

QRect LinkTroubleView::pillRect() const
{
    if (!shown_.pill)
        return {};
    const QFontMetrics fm(sized(13, QFont::Medium));
    const int w = 15 + 8 + 9 + fm.horizontalAdvance(QString::fromStdString(shown_.pill->text)) + 15;
    const int h = 9 + std::max(8, fm.height()) + 9;
    return QRect((width() - w) / 2, clearTop_ + 14, w, h);
}

int LinkTroubleView::clearTopUnder(const QRect& cover, const QRect& area)
{
    const QRect over = cover.intersected(area);
    return over.isEmpty() || over.top() - area.top() > area.height() / 3 ? 0 : over.bottom() + 1 - area.top();
}

void LinkTroubleView::setClearTop(int y)
{
    y = std::max(0, y);
    if (y == clearTop_)
        return;
    clearTop_ = y;
    placeButton();
    update();
}

void LinkTroubleView::placeButton()
{
    if (!shown_.card)
        return;
    const QRect card = cardRect();
    button_->setGeometry(card.left() + kPad, card.bottom() - kPad - 36, kCardWidth - 2 * kPad, 36);
}

void LinkTroubleView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeButton();
}

void LinkTroubleView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor schemeTint = theme_.scheme().accentFill;
    const auto tintOf = [&](viewer::TroubleTint t) {
        switch (t) {
        case viewer::TroubleTint::scheme:
            return schemeTint;
        case viewer::TroubleTint::warn:
            return Brand::warn();
        case viewer::TroubleTint::ink3:
            return Brand::ink3();
        }
        return Brand::warn();
    };

    if (shown_.pill) {
        const auto& pill = *shown_.pill;
        if (pill.dimmed) {
            QColor bg = Brand::bg();
            bg.setAlphaF(0.45f);
            p.fillRect(rect(), bg);
        }
        QFont font = sized(13, QFont::Medium);
        const QString text = QString::fromStdString(pill.text);
        const QFontMetrics fm(font);
        const QRectF capsule(pillRect());
        const double h = capsule.height();
        QColor card = Brand::card();
        card.setAlphaF(0.95f);
        QColor outline = tintOf(pill.tint);
        outline.setAlphaF(0.35f);
        p.setPen(QPen(outline, 1));
        p.setBrush(card);
        p.drawRoundedRect(capsule, h / 2.0, h / 2.0);
        p.setPen(Qt::NoPen);
        p.setBrush(tintOf(pill.tint));
        p.drawEllipse(QRectF(capsule.left() + 15, capsule.center().y() - 4, 8, 8));
        p.setPen(pill.planned ? Brand::ink() : Brand::warn());
        p.setFont(font);
        // The pill's words, where and in which pen, for the screen checks.
        notePaintedTexts(this,
            { drawNotedText(p, QRectF(capsule.left() + 15 + 8 + 9, capsule.top(), fm.horizontalAdvance(text) + 2, h),
                Qt::AlignVCenter | Qt::AlignLeft, text) });
        return;
    }
    if (!shown_.card) {
        notePaintedTexts(this, {}); // nothing shown now
        return;
    }

    const auto& c = *shown_.card;
    QColor veil = Brand::bg();
    veil.setAlphaF(0.72f);
    p.fillRect(rect(), veil);
    const QRect card = cardRect();
    // The shadow: a few widening translucent rounds below the card.
    for (int k = 0; k < 6; ++k) {
        QColor s(0, 0, 0, 16);
        p.setPen(Qt::NoPen);
        p.setBrush(s);
        p.drawRoundedRect(QRectF(card).adjusted(-k * 3, 14 - k * 2, k * 3, 14 + k * 3), 18 + k, 18 + k);
    }
    p.setPen(QPen(Brand::line(), 1));
    p.setBrush(Brand::card());
    p.drawRoundedRect(QRectF(card), 18, 18);

    const int inner = kCardWidth - 2 * kPad;
    int y = card.top() + kPad;
    const int x = card.left() + kPad;
    p.setPen(Qt::NoPen);
    p.setBrush(tintOf(c.statusTint));
    p.drawEllipse(QRectF(x, y + 3, 8, 8));
    QFont status = sized(11, QFont::DemiBold);
    status.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
    p.setFont(status);
    p.setPen(Brand::ink2());
    // What the card paints, where and in which pen, for the screen checks.
    std::vector<PaintedText> noted;
    noted.push_back(drawNotedText(
        p, QRect(x + 17, y, inner - 17, 14), Qt::AlignVCenter | Qt::AlignLeft, QString::fromStdString(c.status)));
    y += 14 + 18;

    const QFont titleFont = sized(19, QFont::DemiBold);
    const QString title = QString::fromStdString(c.title);
    const int titleH = wrappedHeight(titleFont, inner, title);
    p.setFont(titleFont);
    p.setPen(Brand::ink());
    noted.push_back(drawNotedText(p, QRect(x, y, inner, titleH), Qt::TextWordWrap, title));
    y += titleH + 9;

    const QFont bodyFont = sized(14, QFont::Normal);
    const QString body = QString::fromStdString(c.explanation);
    const int bodyH = wrappedHeight(bodyFont, inner, body);
    p.setFont(bodyFont);
    p.setPen(Brand::ink2());
    noted.push_back(drawNotedText(p, QRect(x, y, inner, bodyH), Qt::TextWordWrap, body));
    y += bodyH + 16;

    p.setPen(QPen(Brand::line(), 1));
    p.drawLine(x, y, x + inner, y);
    y += 1 + 12;

    QFont foot = sized(12.5, QFont::Normal);
    p.setFont(foot);
    p.setPen(Brand::ink3());
    // The right text keeps its room; the left one gives way, at least 12 points apart.
    const QFontMetrics footMetrics(foot);
    const QString right = QString::fromStdString(c.footRight);
    const int rightWidth = footMetrics.horizontalAdvance(right);
    const QString left
        = footMetrics.elidedText(QString::fromStdString(c.footLeft), Qt::ElideRight, inner - rightWidth - 12);
    PaintedText footLeft = drawNotedText(p, QRect(x, y, inner, 18), Qt::AlignLeft | Qt::AlignVCenter, left);
    // The foot's left text is cut where it gave way.
    footLeft.cut = footLeft.cut || left != QString::fromStdString(c.footLeft);
    footLeft.text = QString::fromStdString(c.footLeft);
    noted.push_back(footLeft);
    noted.push_back(drawNotedText(p, QRect(x, y, inner, 18), Qt::AlignRight | Qt::AlignVCenter, right));
    notePaintedTexts(this, noted);
}

} // namespace kovra::ui
