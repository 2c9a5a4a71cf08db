#include "app/viewer/picture/prompt_hint_pill.h"

#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/theme_store.h"

#include <QFontMetrics>
#include <QPainter>

namespace kovra::ui {

namespace {
constexpr int kMaxWidth = 640;
constexpr int kInsetX = 16;
constexpr int kInsetY = 11;
constexpr int kMark = 16;
constexpr int kSpacing = 10;
constexpr int kShadow = 18;

QFont hintFont()
{
    return designFont(13, QFont::Medium);
}
} // namespace

PromptHintPill::PromptHintPill(ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
}

void PromptHintPill::setText(const QString& text)
{
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QRect PromptHintPill::textRect(int width) const
{
    const int textWidth = std::max(1, width - 2 * kInsetX - kMark - kSpacing);
    return QFontMetrics(hintFont()).boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, text_);
}

QSize PromptHintPill::sizeHint() const
{
    const QRect t = textRect(kMaxWidth);
    return QSize(std::min(kMaxWidth, t.width() + 2 * kInsetX + kMark + kSpacing) + 2 * kShadow,
        std::max(t.height(), kMark) + 2 * kInsetY + 2 * kShadow);
}

void PromptHintPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(kShadow, kShadow - 6, -kShadow, -kShadow - 6);
    const double radius = std::min(capsule.height(), capsule.width()) / 2;
    for (int k = 1; k <= 6; ++k) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 12));
        p.drawRoundedRect(capsule.adjusted(-k * 2, 6 - k, k * 2, 6 + k * 2), radius + k, radius + k);
    }
    p.setBrush(Brand::card());
    p.setPen(QPen(Brand::line(), 1));
    p.drawRoundedRect(capsule, radius, radius);

    // The keyboard mark: a rounded key board with a row of keys and a space bar.
    const QRectF mark(capsule.left() + kInsetX, capsule.top() + kInsetY + 2, kMark, kMark * 0.7);
    p.setPen(QPen(Brand::ink(), 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(mark, 2, 2);
    p.setPen(QPen(Brand::ink(), 1.6, Qt::SolidLine, Qt::RoundCap));
    for (int k = 0; k < 4; ++k)
        p.drawPoint(QPointF(mark.left() + 3 + k * 3.3, mark.top() + 3.5));
    p.drawLine(QPointF(mark.left() + 4, mark.bottom() - 3), QPointF(mark.right() - 4, mark.bottom() - 3));

    p.setFont(hintFont());
    p.setPen(Brand::ink());
    const QRectF textBox(mark.right() + kSpacing, capsule.top() + kInsetY,
        capsule.right() - kInsetX - mark.right() - kSpacing, capsule.height() - 2 * kInsetY);
    p.drawText(textBox, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter, text_);
}

} // namespace kovra::ui
