#include "app/ui/menubar/rail_card.h"

#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/apple_host.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kovra {

using rail::RailPhase;

RailCardLook railCardLook(const RailPhase& phase, bool needsApproval,
    const std::optional<std::string>& lastError, bool onPrivateRail)
{
    RailCardLook look;
    switch (phase.kind) {
    case RailPhase::up:
        look.icon = RailCardLook::Icon::ok;
        look.subtitle = QStringLiteral("Your home network travels with you. This computer is %1.")
                            .arg(QString::fromStdString(phase.address));
        look.switchOn = true;
        look.appleEnabled = true;
        break;
    case RailPhase::off:
        look.subtitle = QStringLiteral("Reach your home network from anywhere in the world.");
        break;
    case RailPhase::starting:
        look.subtitle = QStringLiteral("Connecting…");
        look.spinner = true;
        look.switchOn = true;
        break;
    case RailPhase::stopping:
        look.subtitle = QStringLiteral("Disconnecting…");
        look.spinner = true;
        break;
    }
    look.hint = phase.kind != RailPhase::up;
    // The helper's approval is the only one asked here: NetworkManager's tunnel starts or fails.
    look.backgroundApproval = needsApproval;
    if (lastError && !lastError->empty())
        look.error = QString::fromStdString(*lastError);
    look.screenSharing = onPrivateRail;
    return look;
}

namespace {

// Three points joined by a dotted triangle: the tunnel's mark, 22 points square.
class RailMark : public QWidget {
public:
    explicit RailMark(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("icon"));
        setFixedSize(22, 22);
    }
    void setColour(const QColor& colour)
    {
        colour_ = colour;
        QWidget::update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF points[3] = { { 11, 3.5 }, { 3.5, 18 }, { 18.5, 18 } };
        QPen pen(colour_, 1.4, Qt::DotLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawPolygon(points, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        for (const auto& point : points)
            p.drawEllipse(point, 3.0, 3.0);
    }

private:
    QColor colour_;
};

QLabel* smallText(const QString& text, const QColor& colour, double px, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2;").arg(Brand::css(colour), Brand::fontPx(px)));
    return label;
}

QWidget* approvalRow(const QString& text, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* shield = smallText(QStringLiteral("🛡"), Brand::warn(), 11, row);
    shield->setWordWrap(false);
    layout->addWidget(shield, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    column->addWidget(smallText(text, Brand::ink2(), 11, row));
    layout->addLayout(column, 1);
    return row;
}

} // namespace

RailCard::RailCard(rail::RailTunnel& rail, ThemeStore& theme, QWidget* parent, bool alwaysShown)
    : QWidget(parent)
    , rail_(rail)
    , theme_(theme)
    , alwaysShown_(alwaysShown)
{
    setObjectName(QStringLiteral("kovra.access.railCard"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral(
        "#kovra\\.access\\.railCard { background: %1; border: 1px solid %2; border-radius: 14px; }")
                      .arg(Brand::css(Brand::card()), Brand::css(Brand::line())));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(8);

    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    icon_ = new RailMark(this);
    header->addWidget(icon_);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(1);
    auto* title = new QLabel(QStringLiteral("Kovra Rozeruva"), this);
    title->setStyleSheet(
        QStringLiteral("color: %1; font-size: 13px; font-weight: 600;").arg(Brand::css(Brand::ink())));
    titles->addWidget(title);
    subtitle_ = smallText({}, Brand::ink2(), 11, this);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    spinner_ = smallText(QStringLiteral("◌"), Brand::ink2(), 13, this);
    spinner_->setObjectName(QStringLiteral("spinner"));
    header->addWidget(spinner_);
    switch_ = new QCheckBox(this);
    switch_->setObjectName(QStringLiteral("kovra.access.anywhere"));
    switch_->setAccessibleName(QStringLiteral("Kovra Rozeruva"));
    switch_->setFocusPolicy(Qt::NoFocus);
    connect(switch_, &QCheckBox::toggled, this, [this] { rail_.toggle(); });
    header->addWidget(switch_);
    stack->addLayout(header);

    backgroundApproval_ = approvalRow(
        QStringLiteral(
            "One-time approval: enter your password when the system asks to enable kovra-privd, the "
            "tunnel's helper. The tunnel continues by itself once allowed."),
        this);
    backgroundApproval_->setObjectName(QStringLiteral("backgroundApproval"));
    stack->addWidget(backgroundApproval_);

    error_ = smallText({}, Brand::warn(), 11, this);
    error_->setObjectName(QStringLiteral("error"));
    error_->setMaximumHeight(error_->fontMetrics().lineSpacing() * 3 + 2); // at most three lines
    stack->addWidget(error_);

    apple_ = new QPushButton(QStringLiteral("▣  Open the home computer in your VNC viewer"), this);
    apple_->setObjectName(QStringLiteral("appleEngine"));
    apple_->setFocusPolicy(Qt::NoFocus);
    connect(apple_, &QPushButton::clicked, this, [this] { rail_.openAppleEngine(); });
    stack->addWidget(apple_);
    hint_ = smallText(
        QStringLiteral("Turn on Kovra Rozeruva to use your VNC viewer over the tunnel."),
        Brand::ink3(), 10.5, this);
    hint_->setObjectName(QStringLiteral("hint"));
    stack->addWidget(hint_);

    refresh_.setInterval(2000);
    connect(&refresh_, &QTimer::timeout, this, [this] { rail_.refresh(); });
    connect(&rail_, &rail::RailTunnel::changed, this, &RailCard::follow);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &RailCard::follow);
    follow();
}

void RailCard::follow()
{
    const auto look
        = railCardLook(rail_.phase(), rail_.needsApproval(), rail_.lastError(), rail_.onPrivateRail());
    const auto scheme = theme_.scheme();
    static_cast<RailMark*>(icon_)->setColour(
        look.icon == RailCardLook::Icon::ok ? Brand::ok() : scheme.accent2);
    subtitle_->setText(look.subtitle);
    spinner_->setVisible(look.spinner);
    {
        // The switch shows where the tunnel is heading; only the person's click toggles it.
        const QSignalBlocker quiet(switch_);
        switch_->setChecked(look.switchOn);
    }
    backgroundApproval_->setVisible(look.backgroundApproval);
    error_->setVisible(look.error.has_value());
    error_->setText(look.error.value_or(QString()));
    // Offered only once the home computer has greeted as a VNC server on the tunnel.
    apple_->setVisible(look.screenSharing
        && viewer::AppleHost::VncProbe::serves(viewerConnectServices().railHost) == true);
    apple_->setEnabled(look.appleEnabled);
    apple_->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: 1px solid %1; border-radius: 8px; padding: 6px;"
                       " font-size: 12px; font-weight: 500; } QPushButton:disabled { color: %2; "
                       "border-color: %2; }")
            .arg(Brand::css(scheme.accent2), Brand::css(Brand::ink3())));
    hint_->setVisible(look.screenSharing && look.hint);
    setVisible(alwaysShown_ || rail_.onPrivateRail());
}

void RailCard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    rail_.refresh();
    refresh_.start();
}

void RailCard::hideEvent(QHideEvent* event)
{
    refresh_.stop();
    QWidget::hideEvent(event);
}

} // namespace kovra
