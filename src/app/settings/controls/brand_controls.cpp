#include "app/settings/controls/brand_controls.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/design_font.h"
#include "app/shell/platform_words.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/theme_store.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimerEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace kovra::settings {

using ui::RoundedPanel;
using ui::roundedRect;
using ui::withAlpha;

void syncAll(QWidget* root)
{
    if (!root)
        return;
    if (auto* self = dynamic_cast<SettingsSyncable*>(root))
        self->sync();
    for (QWidget* child : root->findChildren<QWidget*>()) {
        if (auto* s = dynamic_cast<SettingsSyncable*>(child))
            s->sync();
    }
}

namespace {

// A plain, borderless button drawn entirely by its owner.
class PlainButton : public QAbstractButton {
public:
    using Paint = std::function<void(QPainter&, const QRectF&, bool enabled)>;
    PlainButton(QSize size, Paint paint, QWidget* parent)
        : QAbstractButton(parent)
        , size_(size)
        , paint_(std::move(paint))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paint_(p, QRectF(rect()), isEnabled());
    }
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    QSize size_;
    Paint paint_;
};

} // namespace

// ---- BrandToggle

BrandToggle::BrandToggle(ThemeStore& theme, Binding<bool> isOn, std::optional<QString> axID, QWidget* parent)
    : QAbstractButton(parent)
    , theme_(theme)
    , binding_(std::move(isOn))
    , slide_(new QVariantAnimation(this))
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setObjectName(axID.value_or(QString()));
    setFixedSize(34, 20);
    slide_->setDuration(150);
    slide_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        knob_ = v.toDouble();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        binding_.set(!on_);
        display(binding_.get(), true);
    });
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
    display(binding_.get(), false);
}

void BrandToggle::sync()
{
    display(binding_.get(), true);
}

void BrandToggle::display(bool on, bool animate)
{
    const bool changed = on != on_;
    on_ = on;
    setChecked(on);
    setAccessibleDescription(on ? QStringLiteral("On") : QStringLiteral("Off"));
    const double target = on ? 1.0 : 0.0;
    if (!animate || !isVisible()) {
        slide_->stop();
        knob_ = target;
    } else if (changed) {
        slide_->stop();
        slide_->setStartValue(knob_);
        slide_->setEndValue(target);
        slide_->start();
    }
    update();
}

void BrandToggle::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, 0, 34, 20);
    const QColor off = QColor::fromRgbF(1, 1, 1, 0.18f);
    const QColor onFill = theme_.scheme().accentFill;
    // The track's colour follows the knob, so it changes with the same 0.15 s ease.
    QColor fill;
    fill.setRgbF(off.redF() + (onFill.redF() - off.redF()) * knob_,
        off.greenF() + (onFill.greenF() - off.greenF()) * knob_,
        off.blueF() + (onFill.blueF() - off.blueF()) * knob_,
        off.alphaF() + (onFill.alphaF() - off.alphaF()) * knob_);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, 10, 10);
    const QRectF knob(2 + 14 * knob_, 2, 16, 16);
    p.setBrush(QColor::fromRgbF(0, 0, 0, 0.25f));
    p.drawEllipse(knob.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(knob);
}

// ---- BrandRadio

BrandRadio::BrandRadio(ThemeStore& theme, Binding<QString> selection,
    std::vector<SettingsBindings::Option> options, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , selection_(std::move(selection))
    , options_(std::move(options))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    for (std::size_t i = 0; i < options_.size(); ++i) {
        // Painted by hand, so rendered here in this platform's words as the labels are.
        const QString title = platformText(options_[i].title);
        const QFontMetricsF m(ui::designFont(13, QFont::DemiBold));
        const QSize size(int(std::ceil(14 + 8 + m.horizontalAdvance(title) + 2)),
            int(std::ceil(std::max(14.0, m.height()))));
        auto* button = new PlainButton(
            size,
            [this, i, title](QPainter& p, const QRectF& r, bool) {
                const bool chosen = buttons_.size() > qsizetype(i) && buttons_[qsizetype(i)]->isChecked();
                const QColor accent = theme_.scheme().accent;
                const QRectF ring(0.75, r.center().y() - 6.25, 12.5, 12.5);
                p.setPen(QPen(chosen ? accent : Brand::ink2(), 1.5));
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(ring);
                if (chosen) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(accent);
                    p.drawEllipse(QRectF(ring.center().x() - 4, ring.center().y() - 4, 8, 8));
                }
                p.setFont(ui::designFont(13, chosen ? QFont::DemiBold : QFont::Normal));
                p.setPen(chosen ? Brand::ink() : Brand::ink2());
                p.drawText(
                    QRectF(22, 0, r.width() - 22, r.height()), Qt::AlignVCenter | Qt::AlignLeft, title);
            },
            this);
        button->setCheckable(true);
        button->setAccessibleName(options_[i].title);
        const QString tag = options_[i].tag;
        connect(button, &QAbstractButton::clicked, this, [this, tag] {
            selection_.set(tag);
            sync();
        });
        buttons_.append(button);
        column->addWidget(button, 0, Qt::AlignLeft);
    }
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
    sync();
}

QList<QAbstractButton*> BrandRadio::optionButtons() const
{
    return buttons_;
}

void BrandRadio::sync()
{
    const QString chosen = selection_.get();
    for (int i = 0; i < buttons_.size(); ++i) {
        // The checked state is the selected trait assistive technologies read.
        buttons_[i]->setChecked(options_[std::size_t(i)].tag == chosen);
        buttons_[i]->update();
    }
}

// ---- BrandStepper

int BrandStepper::position(const std::vector<int>& ladder, int value)
{
    const auto it = std::find(ladder.begin(), ladder.end(), value);
    return it == ladder.end() ? 0 : int(it - ladder.begin());
}

BrandStepper::BrandStepper(ThemeStore& theme, Binding<int> value, std::vector<int> ladder,
    std::function<QString(int)> label, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , value_(std::move(value))
    , ladder_(std::move(ladder))
    , label_(std::move(label))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(0);
    const auto makeStep = [this](const QString& symbol, const QString& name) {
        auto* b = new QToolButton(this);
        b->setAutoRaise(true);
        b->setFixedSize(26, 22);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        b->setAccessibleName(name);
        b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
        b->setProperty("symbol", symbol);
        return b;
    };
    minus_ = makeStep(QStringLiteral("minus"), QStringLiteral("Lower"));
    plus_ = makeStep(QStringLiteral("plus"), QStringLiteral("Higher"));
    text_ = new QLabel(this);
    text_->setAlignment(Qt::AlignCenter);
    text_->setMinimumWidth(96);
    text_->setFont(ui::designFont(12, QFont::DemiBold));
    text_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Brand::css(Brand::ink())));
    row->addWidget(minus_);
    row->addWidget(text_);
    row->addWidget(plus_);
    connect(minus_, &QToolButton::clicked, this, [this] {
        const int at = position(ladder_, value_.get());
        if (at > 0) {
            value_.set(ladder_[std::size_t(at - 1)]);
            sync();
        }
    });
    connect(plus_, &QToolButton::clicked, this, [this] {
        const int at = position(ladder_, value_.get());
        if (at + 1 < int(ladder_.size())) {
            value_.set(ladder_[std::size_t(at + 1)]);
            sync();
        }
    });
    sync();
}

QAbstractButton* BrandStepper::lowerButton() const
{
    return minus_;
}
QAbstractButton* BrandStepper::higherButton() const
{
    return plus_;
}
QString BrandStepper::valueText() const
{
    return text_->text();
}

void BrandStepper::sync()
{
    const int v = value_.get();
    const int at = position(ladder_, v);
    minus_->setEnabled(at > 0 && !ladder_.empty());
    plus_->setEnabled(at + 1 < int(ladder_.size()));
    const QString spelled = label_ ? label_(v) : QString::number(v);
    text_->setText(spelled);
    setAccessibleDescription(spelled);
    for (QToolButton* b : { minus_, plus_ }) {
        const QColor ink = b->isEnabled() ? Brand::ink() : Brand::ink3();
        QPixmap glyph(26 * 2, 22 * 2);
        glyph.setDevicePixelRatio(2);
        glyph.fill(Qt::transparent);
        QPainter p(&glyph);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(ink, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        const QPointF c(13, 11);
        p.drawLine(QPointF(c.x() - 4.5, c.y()), QPointF(c.x() + 4.5, c.y()));
        if (b == plus_)
            p.drawLine(QPointF(c.x(), c.y() - 4.5), QPointF(c.x(), c.y() + 4.5));
        p.end();
        b->setIcon(QIcon(glyph));
        b->setIconSize(QSize(26, 22));
        b->setProperty("ink", ink);
    }
    update();
}

// ---- BrandField

BrandField::BrandField(ThemeStore& theme, QString placeholder, Binding<QString> text, int minLines,
    int maxLines, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , binding_(std::move(text))
    , minLines_(std::max(1, minLines))
    , maxLines_(std::max(minLines_, maxLines))
{
    auto* box = new RoundedPanel(8, &Brand::bg, this); // the box behind the field
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(box);
    auto* inner = new QVBoxLayout(box);
    inner->setContentsMargins(10, 6, 10, 6);
    const QString ink = Brand::css(Brand::ink());
    const auto styleFor = [this, ink](const char* type) {
        return QStringLiteral(
            "%1 { background: transparent; border: none; color: %2; selection-background-color: %3; }")
            .arg(QLatin1String(type), ink, Brand::css(withAlpha(theme_.scheme().accent, 0.45)));
    };
    if (maxLines_ >= 2) {
        block_ = new QPlainTextEdit(box);
        block_->setPlaceholderText(placeholder);
        block_->setFont(ui::designFont(12));
        block_->setFrameShape(QFrame::NoFrame);
        block_->setStyleSheet(styleFor("QPlainTextEdit"));
        block_->document()->setDocumentMargin(0);
        block_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        block_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        block_->setPlainText(binding_.get());
        inner->addWidget(block_);
        connect(block_, &QPlainTextEdit::textChanged, this, [this] {
            edited(block_->toPlainText());
            fitLines();
        });
        connect(block_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { fitLines(); });
        fitLines();
    } else {
        line_ = new QLineEdit(box);
        line_->setPlaceholderText(placeholder);
        line_->setFont(ui::designFont(12));
        line_->setFrame(false);
        line_->setStyleSheet(styleFor("QLineEdit"));
        line_->setText(binding_.get());
        inner->addWidget(line_);
        connect(line_, &QLineEdit::textEdited, this, [this](const QString& t) { edited(t); });
    }
    // The caret and selection take the scheme's accent.
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this, styleFor] {
        if (line_)
            line_->setStyleSheet(styleFor("QLineEdit"));
        if (block_)
            block_->setStyleSheet(styleFor("QPlainTextEdit"));
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString BrandField::text() const
{
    return line_ ? line_->text() : block_->toPlainText();
}

QWidget* BrandField::editor() const
{
    return line_ ? static_cast<QWidget*>(line_) : block_;
}

void BrandField::edited(const QString& text)
{
    if (binding_.get() != text)
        binding_.set(text);
}

int BrandField::visibleLines() const
{
    if (line_)
        return 1;
    const double lineHeight = QFontMetricsF(block_->font()).lineSpacing();
    return int(std::lround(block_->height() / std::max(1.0, lineHeight)));
}

void BrandField::fitLines()
{
    if (!block_)
        return;
    const QFontMetricsF m(block_->font());
    int lines = 0;
    for (QTextBlock b = block_->document()->begin(); b.isValid(); b = b.next())
        lines += b.layout() ? std::max(1, b.layout()->lineCount()) : 1;
    lines = std::clamp(lines, minLines_, maxLines_);
    block_->setFixedHeight(int(std::ceil(lines * m.lineSpacing())) + 2);
}

void BrandField::sync()
{
    const QString bound = binding_.get();
    if (bound == text())
        return;
    if (line_) {
        const int cursor = line_->cursorPosition();
        line_->setText(bound);
        line_->setCursorPosition(std::min(cursor, int(bound.size())));
    } else {
        block_->setPlainText(bound);
    }
}

// ---- BrandButton

BrandButton::BrandButton(ThemeStore& theme, QString title, std::optional<QString> symbol, bool prominent,
    bool busy, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
    , theme_(theme)
    , symbol_(std::move(symbol))
    , prominent_(prominent)
    , action_(std::move(action))
{
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!busy_ && action_)
            action_();
    });
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
    setBusy(busy);
}

void BrandButton::setBusy(bool busy)
{
    busy_ = busy;
    setEnabled(!busy);
    if (busy && !spinTimer_)
        spinTimer_ = startTimer(80);
    else if (!busy && spinTimer_) {
        killTimer(spinTimer_);
        spinTimer_ = 0;
    }
    updateGeometry();
    update();
}

void BrandButton::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == spinTimer_) {
        spinStep_ = (spinStep_ + 1) % 12;
        update();
    }
}

QSize BrandButton::sizeHint() const
{
    const QFontMetricsF m(ui::designFont(12, QFont::Medium));
    double w = 11 + m.horizontalAdvance(text()) + 11;
    if (busy_ || symbol_)
        w += 12 + 5;
    return { int(std::ceil(w)), int(std::ceil(m.height() + 12)) };
}

void BrandButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeScheme& scheme = theme_.scheme();
    const auto box = roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8);
    p.fillPath(box, prominent_ ? scheme.accentFill : QColor::fromRgbF(1, 1, 1, 0.07f));
    if (!prominent_) {
        p.setPen(QPen(Brand::line(), 1));
        p.drawPath(box);
    }
    const QColor ink = prominent_ ? QColor(Qt::white) : Brand::ink();
    double x = 11;
    if (busy_) {
        p.save();
        const QPointF c(x + 6, height() / 2.0);
        p.translate(c);
        p.rotate(spinStep_ * 30);
        QPen pen(ink, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.drawArc(QRectF(-5, -5, 10, 10), 90 * 16, -270 * 16);
        p.restore();
        x += 12 + 5;
    } else if (symbol_) {
        ui::RibbonSymbols::paint(p, QRectF(x, height() / 2.0 - 6, 12, 12), *symbol_, ink);
        x += 12 + 5;
    }
    p.setFont(ui::designFont(12, QFont::Medium));
    p.setPen(ink);
    p.drawText(QRectF(x, 0, width() - x - 11, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- SchemeSwatch

SchemeSwatch::SchemeSwatch(
    SettingsBindings::Scheme scheme, bool active, std::function<void()> choose, QWidget* parent)
    : QAbstractButton(parent)
    , scheme_(std::move(scheme))
    , active_(active)
{
    setFixedSize(28, 28);
    setCursor(Qt::PointingHandCursor);
    setToolTip(scheme_.name);
    connect(this, &QAbstractButton::clicked, this, [choose = std::move(choose)] {
        if (choose)
            choose();
    });
    setActive(active);
}

void SchemeSwatch::setActive(bool active)
{
    active_ = active;
    setAccessibleName(active ? scheme_.name + QStringLiteral(", selected") : scheme_.name);
    update();
}

bool SchemeSwatch::hitButton(const QPoint& pos) const
{
    const QPointF c = QRectF(rect()).center();
    const double dx = pos.x() + 0.5 - c.x(), dy = pos.y() + 0.5 - c.y();
    return dx * dx + dy * dy <= 14.0 * 14.0;
}

void SchemeSwatch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const QRectF disc(c.x() - 10, c.y() - 10, 20, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(scheme_.accent);
    p.drawEllipse(disc);
    p.setBrush(Qt::NoBrush);
    if (active_) {
        p.setPen(QPen(Brand::ink(), 2));
        p.drawEllipse(disc.adjusted(-3, -3, 3, 3));
    } else {
        p.setPen(QPen(Brand::line(), 1));
        p.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

// ---- SymbolView

SymbolView::SymbolView(QString name, double size, QColor color, QSize box, QWidget* parent)
    : QWidget(parent)
    , name_(std::move(name))
    , size_(size)
    , color_(std::move(color))
{
    setFixedSize(box);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    ui::RibbonSymbols::paint(p, QRectF(c.x() - size_ / 2, c.y() - size_ / 2, size_, size_), name_, color_);
}

} // namespace kovra::settings
