#include "app/settings/blocks/connect_previews.h"

#include "app/settings/blocks/connect_rows.h"
#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/theme_store.h"
#include "app/viewer/picture/connect_card.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>

#include <chrono>
#include <cmath>
#include <memory>

namespace kovra::settings {

namespace {

constexpr double kCardWidth = 540;
constexpr double kCardHeight = 240;
constexpr double kTitleHeight = 16;
constexpr double kTitleGap = 4;

int msToNextStage()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<int>(1200 - ms % 1200) + 5;
}

double previewHeight(double cardWidth)
{
    return kCardHeight * cardWidth / kCardWidth + kTitleGap + kTitleHeight;
}

// One style: the card drawn scaled from an unshown full-size card, its outline and title.
class PreviewButton : public QAbstractButton {
public:
    PreviewButton(ThemeStore& theme, std::string name, ConnectPreviews::Style style,
        std::function<std::string()> selection, QWidget* parent)
        : QAbstractButton(parent)
        , theme_(theme)
        , name_(std::move(name))
        , style_(std::move(style))
        , selection_(std::move(selection))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setStage(1);
    }

    void setStage(int stage)
    {
        card_ = std::make_unique<ui::ConnectCard>(theme_, name_, stage, std::nullopt,
            std::function<void()> {}, ConnectCardStyles::named(style_.tag));
        card_->setAttribute(Qt::WA_DontShowOnScreen);
        card_->resize(static_cast<int>(kCardWidth), static_cast<int>(kCardHeight));
        refreshName();
        update();
    }

    void refreshName()
    {
        setAccessibleName(QString::fromStdString(previewAccessibleName(style_.title, selected())));
    }

    bool selected() const { return selection_ && selection_() == style_.tag; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        refreshName();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double w = width();
        const double scale = w / kCardWidth;
        const QRectF cardBox(0.5, 0.5, w - 1, kCardHeight * scale - 1);
        QPainterPath clip;
        clip.addRoundedRect(cardBox, 8, 8);
        p.save();
        p.setClipPath(clip);
        p.scale(scale, scale);
        card_->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
        p.restore();
        const bool on = selected();
        p.setPen(QPen(on ? theme_.scheme().accent : Brand::line(), on ? 2 : 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(clip);
        p.setFont(ui::designFont(11, on ? QFont::DemiBold : QFont::Normal, this));
        p.setPen(on ? Brand::ink() : Brand::ink2());
        p.drawText(QRectF(0, kCardHeight * scale + kTitleGap, w, kTitleHeight),
            Qt::AlignHCenter | Qt::AlignTop, QString::fromStdString(style_.title));
    }

private:
    ThemeStore& theme_;
    std::string name_;
    ConnectPreviews::Style style_;
    std::function<std::string()> selection_;
    std::unique_ptr<ui::ConnectCard> card_;
};

} // namespace

ConnectPreviews::ConnectPreviews(ThemeStore& theme, std::string name, std::vector<Style> styles,
    std::function<std::string()> selection, std::function<void(const std::string&)> choose, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , name_(std::move(name))
    , styles_(std::move(styles))
    , selection_(std::move(selection))
    , choose_(std::move(choose))
{
    setObjectName(QStringLiteral("connectPreviews"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    for (const auto& style : styles_) {
        auto* button = new PreviewButton(theme_, name_, style, selection_, this);
        button->setObjectName(QString::fromStdString("preview:" + style.tag));
        connect(button, &QAbstractButton::clicked, this, [this, tag = style.tag] {
            if (choose_)
                choose_(tag);
            for (auto* b : buttons_)
                b->update();
        });
        buttons_.push_back(button);
    }
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] {
        for (auto* b : buttons_)
            b->update();
    });
    // Every preview shows the same stage, stepped on the 1.2 s grid of the wall clock: each tick
    // lands just past the next step.
    tick_.setSingleShot(true);
    tick_.setTimerType(Qt::PreciseTimer);
    connect(&tick_, &QTimer::timeout, this, [this] {
        setStage(previewStageNow());
        tick_.start(msToNextStage());
    });
    setStage(previewStageNow());
}

std::vector<QWidget*> ConnectPreviews::buttons() const
{
    return buttons_;
}

void ConnectPreviews::setStage(int stage)
{
    stage_ = stage;
    for (auto* b : buttons_)
        static_cast<PreviewButton*>(b)->setStage(stage);
}

void ConnectPreviews::sync()
{
    for (auto* b : buttons_)
        b->update();
}

int ConnectPreviews::heightForWidth(int width) const
{
    const int n = static_cast<int>(styles_.size());
    if (n == 0)
        return 0;
    const auto a = previewArrangement(width, n);
    const double one = previewHeight(a.cardWidth);
    return static_cast<int>(std::ceil(a.row ? one : one * n + a.spacing * (n - 1)));
}

QSize ConnectPreviews::sizeHint() const
{
    const int n = static_cast<int>(styles_.size());
    const int w = n ? 180 * n + 12 * (n - 1) : 0;
    return { w, heightForWidth(w) };
}

QSize ConnectPreviews::minimumSizeHint() const
{
    return { 180, heightForWidth(180) };
}

void ConnectPreviews::resizeEvent(QResizeEvent*)
{
    place(width());
}

void ConnectPreviews::showEvent(QShowEvent*)
{
    setStage(previewStageNow());
    tick_.start(msToNextStage());
}

void ConnectPreviews::hideEvent(QHideEvent*)
{
    tick_.stop();
}

void ConnectPreviews::place(int width)
{
    const auto a = previewArrangement(width, static_cast<int>(styles_.size()));
    const int h = static_cast<int>(std::ceil(previewHeight(a.cardWidth)));
    double x = 0, y = 0;
    for (auto* b : buttons_) {
        b->setGeometry(static_cast<int>(x), static_cast<int>(y), static_cast<int>(a.cardWidth), h);
        if (a.row)
            x += a.cardWidth + a.spacing;
        else
            y += h + a.spacing;
    }
}

} // namespace kovra::settings
