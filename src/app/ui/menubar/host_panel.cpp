#include "app/ui/menubar/host_panel.h"

#include "app/host/viewing_devices.h"
#include "app/services/launch_at_login.h"
#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/command_strip.h"
#include "app/ui/menubar/connect_card.h"
#include "app/ui/menubar/permissions_card.h"
#include "app/ui/menubar/rail_card.h"
#include "app/viewer/picture/lease_seat.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kovra {

QString hostPanelSubtitle(HostController::Phase phase, int viewers, const std::string& headline,
    const std::string& offReason, const std::string& missing, bool loopbackOnly)
{
    switch (phase) {
    case HostController::Phase::off:
        if (!missing.empty())
            return QString::fromStdString("Not sharing: " + missing);
        if (!offReason.empty())
            return QStringLiteral("Not publishing · ") + QString::fromStdString(offReason);
        return QStringLiteral("Not publishing");
    case HostController::Phase::ready:
        return loopbackOnly ? QStringLiteral("Reachable only from this computer")
                            : QStringLiteral("Reachable from your devices");
    case HostController::Phase::viewed:
        break;
    }
    if (!headline.empty())
        return QString::fromStdString(headline);
    if (viewers == 1)
        return QStringLiteral("1 device connected");
    return QStringLiteral("%1 devices connected").arg(viewers);
}

LivePill livePill(HostController::Phase phase, int viewers, const QColor& accent)
{
    switch (phase) {
    case HostController::Phase::off:
        return { QStringLiteral("OFF"), Brand::ink3(), false };
    case HostController::Phase::ready:
        return { QStringLiteral("READY"), Brand::ok(), false };
    case HostController::Phase::viewed:
        break;
    }
    if (viewers < 2)
        return { QStringLiteral("CONNECTED"), accent, true };
    return { QStringLiteral("CONNECTED · %1").arg(viewers), accent, true };
}

QUrl backboneFocusLink(const std::string& id)
{
    return QUrl(QStringLiteral("kovradesktop://focus?host=")
        + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(id))));
}

namespace {

QColor panelAlpha(QColor c, double alpha)
{
    c.setAlphaF(alpha);
    return c;
}

// The live pill: a 7-point dot (filled or a 1.4-point ring) and the label on a capsule of the
// colour at 14 %.
class PillView : public QWidget {
public:
    explicit PillView(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("kovra.access.livePill"));
        QFont font = this->font();
        font.setPixelSize(10);
        font.setBold(true);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        setFont(font);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void set(const LivePill& pill)
    {
        pill_ = pill;
        pill_.label = platformText(pill.label);
        setAccessibleName(pill_.label);
        updateGeometry();
        update();
    }
    const LivePill& pill() const { return pill_; }
    QSize sizeHint() const override
    {
        return QSize(
            8 + 7 + 5 + fontMetrics().horizontalAdvance(pill_.label) + 8 + 4, 8 + fontMetrics().height());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        p.setPen(Qt::NoPen);
        p.setBrush(panelAlpha(pill_.colour, 0.14));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        const QRectF dot(8, r.center().y() - 3.5, 7, 7);
        if (pill_.filled) {
            p.setBrush(pill_.colour);
            p.drawEllipse(dot);
        } else {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(pill_.colour, 1.4));
            p.drawEllipse(dot.adjusted(0.7, 0.7, -0.7, -0.7));
        }
        p.setPen(pill_.colour);
        p.drawText(r.adjusted(8 + 7 + 5, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, pill_.label);
    }

private:
    LivePill pill_;
};

// A band: symbol-free row of the text and a 7-point dot, on the colour at `fill` with an outline
// at `outline`.
QWidget* makeBand(const QString& name, QLabel*& text, QWidget* parent)
{
    auto* band = new QWidget(parent);
    band->setObjectName(name);
    band->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);
    text = new QLabel(band);
    text->setTextFormat(Qt::PlainText); // texts from elsewhere never become markup
    row->addWidget(text);
    row->addStretch(1);
    auto* dot = new QLabel(band);
    dot->setObjectName(QStringLiteral("dot"));
    dot->setFixedSize(7, 7);
    row->addWidget(dot);
    return band;
}

void styleBand(QWidget* band, const QColor& c, double fill, double outline)
{
    band->setStyleSheet(
        QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }"
                       " QLabel { color: %4; font-size: 12px; font-weight: 600; background: transparent; }"
                       " QLabel#dot { background: %4; border-radius: 3px; }")
            .arg(QString(band->objectName()).replace(QLatin1Char('.'), QLatin1String("\\.")),
                Brand::css(panelAlpha(c, fill)), Brand::css(panelAlpha(c, outline)), Brand::css(c)));
}

} // namespace

HostPanel::HostPanel(HostController& host, ThemeStore& theme, HostPanelParts parts, QWidget* parent)
    : QWidget(parent)
    , host_(host)
    , theme_(theme)
    , parts_(std::move(parts))
{
    setObjectName(QStringLiteral("kovra.access.hostPanel"));
    setAccessibleName(QStringLiteral("Kovra Desktop host panel"));
    setFixedWidth(320);
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::StrongFocus);

    // The padded sections, then the command strip edge to edge at the foot. When the panel gets
    // less than its full height (a low screen), the sections scroll and the strip stays in view.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    sections_ = new QWidget(this);
    sections_->setObjectName(QStringLiteral("kovra.access.hostPanelSections"));
    // The sections keep one width whether the scroll bar shows or not: the bar takes its room from
    // their right padding, so the cards keep their width and right edges (and the viewing card's
    // "Disconnect" stays whole). Sections that took the bar's width from the cards would wrap their
    // texts onto other lines with the bar than without it, so whether the bar is needed would flip
    // with it, and the scroll area would resize them to and fro without end.
    sections_->setFixedWidth(width() - kScrollBarWidth);
    auto* outer = new QVBoxLayout(sections_);
    outer->setContentsMargins(
        kSectionsPadding, kSectionsPadding, kSectionsPadding - kScrollBarWidth, kSectionsPadding);
    outer->setSpacing(12);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("kovra.access.hostPanelScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // Return stays the panel's
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->setWidget(sections_);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea, #kovra\\.access\\.hostPanelSections { background: transparent; }"
        " QScrollBar:vertical { background: %1; width: %3px; margin: 0; }"
        " QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 24px; }"
        " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }")
                              .arg(Brand::bg().name(), Brand::line().name())
                              .arg(kScrollBarWidth));
    frame->addWidget(scroll, 1);

    // Header: mark, title and subtitle, the live pill beside them (or under them when the row
    // cannot hold it: "CONNECTED · 3" beside the title is wider than the panel).
    header_ = new QGridLayout();
    header_->setHorizontalSpacing(kHeaderSpacing);
    header_->setVerticalSpacing(6);
    mark_ = new DivezoZedMark(kMarkSize, theme_.scheme().accent2, this);
    header_->addWidget(mark_, 0, 0, 2, 1);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(1);
    title_ = new QLabel(QStringLiteral("Kovra Desktop"), this);
    title_->setObjectName(QStringLiteral("kovra.access.panelTitle"));
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName(QStringLiteral("kovra.access.panelSubtitle"));
    subtitle_->setTextFormat(Qt::PlainText); // device names come from peers
    subtitle_->setWordWrap(true); // a long reason takes a second line, never the panel's width
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    header_->addLayout(
        titles, 0, 1); // the titles take the room up to the pill, so the reason wraps only when it must
    header_->setColumnStretch(1, 1);
    pill_ = new PillView(this);
    outer->addLayout(header_);

    startStop_ = new QPushButton(this);
    startStop_->setObjectName(QStringLiteral("kovra.access.startStop"));
    startStop_->setFocusPolicy(Qt::NoFocus);
    startStop_->setCursor(Qt::PointingHandCursor);
    connect(startStop_, &QPushButton::clicked, this, [this] {
        if (host_.publishing())
            host_.stop();
        else
            host_.start();
    });
    outer->addWidget(startStop_);

    QLabel* execText = nullptr;
    execBand_ = makeBand(QStringLiteral("kovra.access.execIndicator"), execText, this);
    execText->setText(QStringLiteral("Kovra is running commands"));
    outer->addWidget(execBand_);
    glideBand_ = makeBand(QStringLiteral("kovra.access.glideIndicator"), glideText_, this);
    outer->addWidget(glideBand_);

    auto* viewer = new QPushButton(QStringLiteral("Control another device"), this);
    viewer->setObjectName(QStringLiteral("kovra.access.controlAnother"));
    viewer->setFocusPolicy(Qt::NoFocus);
    viewer->setCursor(Qt::PointingHandCursor);
    connect(viewer, &QPushButton::clicked, this, [this] {
        if (parts_.openMainWindow)
            parts_.openMainWindow();
    });
    outer->addWidget(viewer);

    // The bring-back row, while this computer takes part in a multi-device lease.
    bringBack_ = new QPushButton(this);
    bringBack_->setObjectName(QStringLiteral("kovra.access.bringBackbone"));
    bringBack_->setFocusPolicy(Qt::NoFocus);
    bringBack_->setCursor(Qt::PointingHandCursor);
    connect(bringBack_, &QPushButton::clicked, this, [this] {
        if (parts_.bringBack && !backboneId_.empty())
            parts_.bringBack(backboneFocusLink(backboneId_));
    });
    outer->addWidget(bringBack_);

    // Who views this computer: the card shows itself only while someone does.
    if (parts_.viewing) {
        auto* viewing = new ViewingDevicesList(*parts_.viewing, this);
        viewing->setObjectName(QStringLiteral("kovra.access.viewingDevices"));
        outer->addWidget(viewing);
        connect(parts_.viewing, &ViewingDevices::changed, this, &HostPanel::rebuild);
    }

    permissions_ = new PermissionsCard(host_, theme_, this);
    outer->addWidget(permissions_);

    if (parts_.lanSecret || parts_.fixedQrText)
        outer->addWidget(new ConnectCard(host_, theme_, parts_.lanSecret, this, parts_.fixedQrText));
    if (parts_.rail)
        outer->addWidget(new RailCard(*parts_.rail, theme_, this, parts_.alwaysShowRailCard));

    // The startup card: whether hosting starts by itself at the next launch ("autostart2",
    // on when absent). The card never starts or stops the host itself.
    startupCard_ = new QWidget(this);
    startupCard_->setObjectName(QStringLiteral("kovra.access.startupCard"));
    startupCard_->setAttribute(Qt::WA_StyledBackground);
    auto* startup = new QVBoxLayout(startupCard_);
    startup->setContentsMargins(14, 14, 14, 14);
    startup->setSpacing(8);
    startup->addWidget(new SectionLabel(QStringLiteral("Startup"), theme_, startupCard_));
    QWidget* disclosure = nullptr;
    if (LaunchAtLogin* launch = parts_.launch) {
        // The switch shows the entry as it is: a refused change leaves it where it was.
        auto* atLogin = new QCheckBox(QStringLiteral("Launch at login"), startupCard_);
        atLogin->setObjectName(QStringLiteral("kovra.access.launchAtLogin"));
        atLogin->setFocusPolicy(Qt::NoFocus);
        atLogin->setChecked(launch->enabled());
        const auto sayWhetherItMayAsk = [launch, atLogin] {
            atLogin->setToolTip(launch->unavailable()
                    ? QStringLiteral("Only an installed copy of Kovra Desktop opens at login")
                    : QString());
        };
        sayWhetherItMayAsk();
        connect(atLogin, &QCheckBox::clicked, this, [launch, atLogin](bool on) {
            launch->set(on);
            atLogin->setChecked(launch->enabled());
        });
        startup->addWidget(atLogin);
        disclosure = new QWidget(startupCard_);
        disclosure->setObjectName(QStringLiteral("kovra.access.launchDisclosure"));
        auto* note = new QVBoxLayout(disclosure);
        note->setContentsMargins(0, 0, 0, 0);
        note->setSpacing(4);
        auto* text
            = new QLabel(QStringLiteral("This computer served a session, so Kovra turned on Launch at login for "
                                        "you. It stays reachable after every restart. The switch above "
                                        "turns it off."),
                disclosure);
        text->setObjectName(QStringLiteral("explain"));
        text->setWordWrap(true);
        note->addWidget(text);
        auto* gotIt = new QPushButton(QStringLiteral("Got it"), disclosure);
        gotIt->setObjectName(QStringLiteral("kovra.access.launchGotIt"));
        gotIt->setFocusPolicy(Qt::NoFocus);
        gotIt->setCursor(Qt::PointingHandCursor);
        gotIt->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                            " font-size: 11px; font-weight: 500; text-align: left; }")
                                 .arg(theme_.scheme().accent.name()));
        connect(gotIt, &QPushButton::clicked, this, [launch] { launch->dismissDisclosure(); });
        note->addWidget(gotIt, 0, Qt::AlignLeft);
        disclosure->setVisible(launch->disclosurePending());
        connect(
            launch, &LaunchAtLogin::changed, this, [this, launch, atLogin, disclosure, sayWhetherItMayAsk] {
                atLogin->setChecked(launch->enabled());
                sayWhetherItMayAsk();
                disclosure->setVisible(launch->disclosurePending());
                resize(sizeHint());
            });
    }
    if (parts_.settings) {
        auto* autoStart = new QCheckBox(QStringLiteral("Start publishing automatically"), startupCard_);
        autoStart->setObjectName(QStringLiteral("kovra.access.autoStart"));
        autoStart->setFocusPolicy(Qt::NoFocus);
        autoStart->setChecked(
            !parts_.settings->contains("autostart2") || parts_.settings->boolValue("autostart2"));
        connect(autoStart, &QCheckBox::toggled, this,
            [this](bool on) { parts_.settings->setBool("autostart2", on); });
        startup->addWidget(autoStart);
    }
    if (disclosure)
        startup->addWidget(disclosure);
    auto* explain = new QLabel(
        QStringLiteral("Set once and your computer is reachable the moment you log in."), startupCard_);
    explain->setObjectName(QStringLiteral("explain"));
    explain->setWordWrap(true);
    startup->addWidget(explain);
    outer->addWidget(startupCard_);
    outer->addStretch(1);
    strip_ = new CommandStrip(theme_,
        CommandStripParts {
            .openMainWindow = parts_.openMainWindow, .quit = parts_.quit, .settings = parts_.settings },
        this);
    frame->addWidget(strip_);

    connect(&host_, &HostController::stateChanged, this, &HostPanel::rebuild);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &HostPanel::rebuild);
    rebuild();
}

void HostPanel::rebuild()
{
    const QColor accent = theme_.scheme().accent;
    setStyleSheet(QStringLiteral(
        "#kovra\\.access\\.hostPanel { background: %1; }"
        " QLabel { color: %2; }"
        " #kovra\\.access\\.panelTitle { font-size: 15px; font-weight: 600; }"
        " #kovra\\.access\\.panelSubtitle { font-size: 11px; color: %3; }"
        " #kovra\\.access\\.controlAnother, #kovra\\.access\\.bringBackbone { text-align: left; padding: 9px "
        "12px;"
        " background: %4; border: 1px solid %5; border-radius: 10px; color: %2;"
        " font-size: 13px; font-weight: 500; }"
        " #kovra\\.access\\.startupCard { background: %4; border: 1px solid %5; border-radius: 14px; }"
        " #kovra\\.access\\.startupCard QCheckBox { color: %2; font-size: 13px; }"
        " #kovra\\.access\\.startupCard #explain { color: %3; font-size: 11px; }"
        " #kovra\\.access\\.viewingDevices #sectionLabel { color: %3; font-size: 11px; font-weight: 600; }"
        " #kovra\\.access\\.viewingDevices QPushButton { color: %6; background: transparent; border: none;"
        " font-size: 12px; font-weight: 500; }"
        " #kovra\\.access\\.viewingDevices #error { color: %7; font-size: 11px; }")
                      .arg(Brand::css(Brand::bg()), Brand::css(Brand::ink()), Brand::css(Brand::ink2()),
                          Brand::css(Brand::card()), Brand::css(Brand::line()),
                          Brand::css(Brand::readableOn(accent, Brand::bg())), // the row's Disconnect
                          Brand::css(Brand::warn())));
    mark_->setTint(theme_.scheme().accent2);
    const auto phase = host_.phase();
    const std::string headline = parts_.viewing ? parts_.viewing->headline() : std::string();
    static_cast<PillView*>(pill_)->set(livePill(phase, host_.viewers(), accent));
    layOutHeader(hostPanelSubtitle(
        phase, host_.viewers(), headline, host_.notPublishingReason(), host_.missingPart(), host_.loopbackOnly()));

    const bool publishing = host_.publishing();
    startStop_->setText(publishing ? QStringLiteral("■  Stop") : QStringLiteral("▶  Start"));
    startStop_->setStyleSheet(publishing
            ? QStringLiteral(
                "QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 12px;"
                " padding: 11px; font-size: 15px; font-weight: 600; }")
                  .arg(Brand::css(Brand::ink()), Brand::css(Brand::card()), Brand::css(Brand::line()))
            : QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 12px;"
                             " padding: 11px; font-size: 15px; font-weight: 600; }")
                  .arg(Brand::css(Brand::readableOn(accent, Qt::white)))); // white words read on it

    permissions_->setVisible(permissionsCardShown(host_.screenOK(), host_.axOK()));
    const auto backbone = parts_.settings && parts_.bringBack
        ? viewer::LeaseColdOpen::backboneIn(*parts_.settings)
        : std::nullopt;
    backboneId_ = backbone ? backbone->id : std::string();
    bringBack_->setVisible(backbone.has_value());
    if (backbone)
        // A button's "&" marks a shortcut: a name's own stays as it is.
        bringBack_->setText(
            QStringLiteral("Bring %1 here")
                .arg(QString::fromStdString(backbone->name).replace(QLatin1Char('&'), QLatin1String("&&"))));
    execBand_->setVisible(host_.execActive());
    styleBand(execBand_, Brand::warn(), 0.14, 0.35);
    const auto& glide = host_.glideYield();
    glideBand_->setVisible(glide.has_value());
    glideText_->setText(
        QStringLiteral("Pointer paused: ") + QString::fromStdString(glide.value_or(std::string())));
    styleBand(glideBand_, accent, 0.12, 0.3);
    resize(sizeHint());
}

void HostPanel::layOutHeader(const QString& subtitle)
{
    // The sections' inner width: the scroll bar, when shown, takes its room from the right padding.
    const int inner = width() - 2 * kSectionsPadding;
    title_->ensurePolished(); // the style sheet's fonts
    subtitle_->ensurePolished();
    const int pillWidth = pill_->sizeHint().width();
    const bool besideTitle
        = kMarkSize + kHeaderSpacing + title_->sizeHint().width() + kHeaderSpacing + pillWidth <= inner;
    header_->removeWidget(pill_);
    if (besideTitle)
        header_->addWidget(pill_, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    else
        header_->addWidget(pill_, 1, 1, Qt::AlignLeft);
    // A word wider than the subtitle's room (a device name without spaces) is shortened in its
    // middle: the line wraps at spaces only, and such a word would widen the whole panel.
    const int room = inner - kMarkSize - kHeaderSpacing - (besideTitle ? kHeaderSpacing + pillWidth : 0);
    const QFontMetrics metrics(subtitle_->font());
    QStringList words = subtitle.split(QLatin1Char(' '));
    for (QString& word : words)
        if (metrics.horizontalAdvance(word) > room)
            word = metrics.elidedText(word, Qt::ElideMiddle, room);
    subtitle_->setText(words.join(QLatin1Char(' ')));
    subtitle_->setToolTip(subtitle_->text() == subtitle ? QString() : subtitle);
}

QSize HostPanel::sizeHint() const
{
    // The sections at their full height for the panel's width (wrapped texts included), and the
    // strip under them.
    QLayout* sections = sections_->layout();
    const int full = sections->hasHeightForWidth() ? sections->totalHeightForWidth(sections_->width())
                                                   : sections->totalSizeHint().height();
    return QSize(
        width(), std::max(full, sections->totalMinimumSize().height()) + strip_->sizeHint().height());
}

QSize HostPanel::minimumSizeHint() const
{
    return QSize(width(), kLeastSectionsHeight + strip_->sizeHint().height());
}

void HostPanel::refreshOnShow()
{
    host_.refreshPermissions();
    host_.refreshIPs();
    if (parts_.launch)
        parts_.launch->refresh();
}

void HostPanel::keyPressEvent(QKeyEvent* event)
{
    // Return is the panel's default action: Start/Stop.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        startStop_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace kovra
