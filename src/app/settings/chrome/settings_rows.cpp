#include "app/settings/chrome/settings_rows.h"

#include "app/settings/chrome/brand_segments.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/design_font.h"
#include "app/shell/platform_words.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/theme_store.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kovra::settings {

namespace {

constexpr int kInsetX = 14;
constexpr int kInsetY = 10;
constexpr int kLabelMin = 200;
constexpr int kLabelMax = 340;
constexpr int kGap = 12;

QLabel* plainLabel(
    const QString& text, double points, QFont::Weight weight, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    // Rendered here, so every width the row takes from its texts is the width shown.
    label->setText(platformText(text));
    label->setFont(ui::designFont(points, weight));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Brand::css(colour)));
    return label;
}

// A control's own size: its hint, within its minimum and maximum (a fixed-size widget's size).
QSize ownSize(const QWidget* control)
{
    if (!control)
        return { 0, 0 };
    QSize size = control->sizeHint();
    if (!size.isValid())
        size = control->minimumSize();
    return size.expandedTo(control->minimumSize()).boundedTo(control->maximumSize());
}

int labelHeight(const QLabel* label, int width)
{
    if (!label || label->isHidden())
        return 0;
    if (label->wordWrap())
        return label->heightForWidth(std::max(1, width));
    return label->sizeHint().height();
}

} // namespace

// ---- SettingsTips

void SettingsTips::toggle(const QString& id)
{
    if (open_.contains(id))
        open_.remove(id);
    else
        open_.insert(id);
    emit changed();
}

// ---- InfoDot

InfoDot::InfoDot(const SettingsEnv& env, QString id, QString text, QWidget* parent)
    : QAbstractButton(parent)
    , theme_(env.theme)
    , tips_(env.tips)
    , id_(std::move(id))
{
    setFixedSize(14, 14);
    setCursor(Qt::PointingHandCursor);
    setToolTip(text);
    setAccessibleName(QStringLiteral("More info"));
    connect(this, &QAbstractButton::clicked, this, [this] { tips_.toggle(id_); });
    connect(&tips_, &SettingsTips::changed, this, [this] { update(); });
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
}

void InfoDot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = tips_.isOpen(id_) ? theme_.scheme().accent2 : Brand::ink3();
    ui::RibbonSymbols::paint(p, QRectF(1.5, 1.5, 11, 11), QStringLiteral("info.circle"), colour);
}

// ---- SettingsRow

SettingsRow::SettingsRow(const SettingsEnv& env, RowText text, QWidget* control, QWidget* parent)
    : QWidget(parent)
    , env_(env)
    , text_(std::move(text))
    , control_(control)
{
    labelBlock_ = new QWidget(this);
    label_ = plainLabel(text_.label, 13, QFont::Normal, Brand::ink(), labelBlock_);
    label_->setWordWrap(true);
    if (text_.tip)
        dot_ = new InfoDot(env_, text_.label, *text_.tip, labelBlock_);
    detail_ = plainLabel(QString(), 11, QFont::Normal, Brand::ink2(), labelBlock_);
    detail_->setWordWrap(true);
    if (text_.tip) {
        tipText_ = plainLabel(*text_.tip, 11.5, QFont::Normal, Brand::ink2(), this);
        tipText_->setWordWrap(true);
        connect(&env_.tips, &SettingsTips::changed, this, [this] { showTip(); });
    }
    if (control_)
        control_->setParent(this);
    label_->setBuddy(control_); // the label names the control (and is greyed with it)
    setDetail(text_.detail);
    setDimmed(text_.dimmed);
    showTip();
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void SettingsRow::setDetail(const std::optional<QString>& detail)
{
    const bool shown = detail && !detail->isEmpty();
    detail_->setText(shown ? platformText(*detail) : QString());
    detail_->setVisible(shown);
    updateGeometry();
    arrange(width());
}

void SettingsRow::setDimmed(bool dimmed)
{
    text_.dimmed = dimmed;
    setEnabled(!dimmed);
    // The choice that is off fades: its control, its info dot and the label that names it. The
    // detail and the tip keep their ink, for they say why it is off and what to do about it.
    for (QWidget* part : { static_cast<QWidget*>(label_), static_cast<QWidget*>(dot_), control_ }) {
        if (!part)
            continue;
        if (dimmed) {
            auto* fade = new QGraphicsOpacityEffect(part);
            fade->setOpacity(0.45);
            part->setGraphicsEffect(fade);
        } else {
            part->setGraphicsEffect(nullptr);
        }
    }
}

void SettingsRow::showTip()
{
    if (!tipText_)
        return;
    tipText_->setVisible(env_.tips.isOpen(text_.label));
    updateGeometry();
    arrange(width());
}

void SettingsRow::sync()
{
    showTip();
}

void SettingsRow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
}

int SettingsRow::wideIdealWidth() const
{
    const QFontMetricsF labelMetrics(label_->font());
    double labelIdeal = labelMetrics.horizontalAdvance(label_->text()) + (dot_ ? 6 + 14 : 0);
    if (!detail_->isHidden())
        labelIdeal = std::max(labelIdeal, QFontMetricsF(detail_->font()).horizontalAdvance(detail_->text()));
    const int labelW = std::clamp(int(std::ceil(labelIdeal)), kLabelMin, kLabelMax);
    const int controlW = ownSize(control_).width();
    return kInsetX + labelW + kGap + kGap + kGap + controlW + kInsetX;
}

namespace {

struct RowGeometry {
    QRect labelBlock;
    QRect label;
    QRect dot;
    QRect detail;
    QRect control;
    QRect tip;
    int height = 0;
    bool narrow = false;
};

} // namespace

static RowGeometry rowGeometry(const QLabel* label, const QWidget* dot, const QLabel* detail,
    const QWidget* control, const QLabel* tip, int width, int wideIdeal)
{
    RowGeometry g;
    g.narrow = width < wideIdeal;
    const QSize controlSize = ownSize(control);
    const int inner = std::max(1, width - 2 * kInsetX);
    int labelW;
    if (!g.narrow)
        labelW = std::clamp(inner - 3 * kGap - controlSize.width(), kLabelMin, kLabelMax);
    else
        labelW = inner;
    // The label block: the label with its dot, then the detail. A label longer than its column
    // wraps rather than being cut.
    // A few pixels over the advance, so a wrapping label that fits is never broken by rounding.
    const int labelIdeal = QFontMetrics(label->font()).horizontalAdvance(label->text()) + 4;
    const int labelTextW = std::max(1, std::min(labelIdeal, labelW - (dot ? 6 + 14 : 0)));
    const int labelH = label->wordWrap() ? label->heightForWidth(labelTextW) : label->sizeHint().height();
    const int lineH = std::max(labelH, dot ? 14 : 0);
    g.label = QRect(0, (lineH - labelH) / 2, labelTextW, labelH);
    if (dot)
        g.dot = QRect(g.label.right() + 1 + 6, (lineH - 14) / 2, 14, 14);
    int blockH = lineH;
    if (!detail->isHidden()) {
        const int dh = labelHeight(detail, labelW);
        g.detail = QRect(0, lineH + 2, labelW, dh);
        blockH = lineH + 2 + dh;
    }
    int y = kInsetY;
    if (!g.narrow) {
        const int contentH = std::max(blockH, controlSize.height());
        g.labelBlock = QRect(kInsetX, y + (contentH - blockH) / 2, labelW, blockH);
        if (control)
            g.control = QRect(width - kInsetX - controlSize.width(),
                y + (contentH - controlSize.height()) / 2, controlSize.width(), controlSize.height());
        y += contentH;
    } else {
        g.labelBlock = QRect(kInsetX, y, labelW, blockH);
        y += blockH;
        if (control) {
            y += 8;
            g.control = QRect(kInsetX, y, std::min(controlSize.width(), inner), controlSize.height());
            y += controlSize.height();
        }
    }
    if (tip && !tip->isHidden()) {
        y += 4;
        const int th = labelHeight(tip, inner);
        g.tip = QRect(kInsetX, y, inner, th);
        y += th;
    }
    g.height = y + kInsetY;
    return g;
}

int SettingsRow::heightForWidth(int width) const
{
    return rowGeometry(label_, dot_, detail_, control_, tipText_, width, wideIdealWidth()).height;
}

QSize SettingsRow::sizeHint() const
{
    const int w = wideIdealWidth();
    return { w, heightForWidth(w) };
}

QSize SettingsRow::minimumSizeHint() const
{
    const int controlW = ownSize(control_).width();
    const int w = 2 * kInsetX + std::max(120, controlW);
    return { w, heightForWidth(w) };
}

void SettingsRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange(width());
}

void SettingsRow::arrange(int width)
{
    if (width <= 0)
        return;
    const RowGeometry g = rowGeometry(label_, dot_, detail_, control_, tipText_, width, wideIdealWidth());
    narrow_ = g.narrow;
    labelBlock_->setGeometry(g.labelBlock);
    label_->setGeometry(g.label);
    if (dot_)
        dot_->setGeometry(g.dot);
    if (!detail_->isHidden())
        detail_->setGeometry(g.detail);
    if (control_)
        control_->setGeometry(g.control);
    if (tipText_ && !tipText_->isHidden())
        tipText_->setGeometry(g.tip);
    if (g.height != height())
        updateGeometry();
}

// ---- SettingsToggleRow

SettingsToggleRow::SettingsToggleRow(
    const SettingsEnv& env, RowText text, Binding<bool> isOn, std::optional<QString> axID, QWidget* parent)
    : SettingsRow(env, std::move(text), new BrandToggle(env.theme, std::move(isOn), std::move(axID)), parent)
{
}

BrandToggle* SettingsToggleRow::toggle() const
{
    return static_cast<BrandToggle*>(control());
}

// ---- SettingsChoiceRow

std::optional<QString> SettingsChoiceRow::selectedDetail(
    const std::vector<SettingsBindings::Option>& options, const QString& selection)
{
    for (const auto& option : options) {
        if (option.tag == selection)
            return option.detail.isEmpty() ? std::nullopt : std::optional<QString>(option.detail);
    }
    return std::nullopt;
}

namespace {

ui::BrandSegments* makeSegments(ThemeStore& theme, const std::vector<SettingsBindings::Option>& options,
    const QString& selection, int segmentWidth)
{
    std::vector<ui::BrandSegments::Option> pairs;
    for (const auto& o : options)
        pairs.push_back({ o.tag, o.title });
    // As wide as the given segments, or as the titles ask where they are longer: a title is never
    // elided to fit a width picked for shorter ones.
    auto* segments = new ui::BrandSegments(theme, selection, std::move(pairs), QWIDGETSIZE_MAX);
    segments->setDesignSizes(true);
    const int width = std::max(segmentWidth * int(options.size()) + 4, segments->sizeHint().width());
    segments->setFixedWidth(width);
    return segments;
}

} // namespace

SettingsChoiceRow::SettingsChoiceRow(const SettingsEnv& env, RowText text,
    std::vector<SettingsBindings::Option> options, Binding<QString> selection, int segmentWidth,
    QWidget* parent)
    : SettingsRow(env, text, makeSegments(env.theme, options, selection.get(), segmentWidth), parent)
    , options_(std::move(options))
    , selection_(std::move(selection))
    , ownDetail_(text.detail)
    , segments_(static_cast<ui::BrandSegments*>(control()))
{
    connect(segments_, &ui::BrandSegments::selectionChanged, this, [this](const QString& tag) {
        selection_.set(tag);
        sync();
    });
    sync();
}

void SettingsChoiceRow::sync()
{
    const QString chosen = selection_.get();
    if (segments_->selection() != chosen) {
        const QSignalBlocker quiet(segments_);
        segments_->setSelection(chosen);
    }
    const auto detail = selectedDetail(options_, chosen);
    setDetail(detail ? detail : ownDetail_);
    SettingsRow::sync();
}

// ---- SettingsLine

SettingsLine::SettingsLine(
    ThemeStore& theme, QString text, bool warn, bool mono, std::optional<QString> symbol, QWidget* parent)
    : QWidget(parent)
    , warn_(warn)
{
    Q_UNUSED(theme);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 9, 14, 9);
    row->setSpacing(6);
    const QColor colour = warn ? Brand::warn() : Brand::ink2();
    if (symbol) {
        auto* glyph = new SymbolView(*symbol, 11, colour, QSize(13, 15), this);
        row->addWidget(glyph, 0, Qt::AlignTop);
    }
    text_ = plainLabel(text, 11.5, QFont::Normal, colour, this);
    if (mono) {
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPointSizeF(ui::designFont(11.5).pointSizeF());
        f.setWeight(QFont::Normal);
        text_->setFont(f);
    }
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text_, 1);
}

} // namespace kovra::settings
