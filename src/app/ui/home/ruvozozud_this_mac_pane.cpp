#include "app/ui/home/ruvozozud_this_mac_pane.h"

#include "app/host/host_controller.h"
#include "app/services/app_seams.h"
#include "app/services/launch_at_login.h"
#include "app/shell/brand.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/grant_words.h"
#include "app/ui/home/home_rules.h"
#include "app/ui/home/home_style.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kovra::ui::home {

// The product mark in the scheme's accent2, recoloured with the scheme.
class RuvozozudThisMacPane::Mark : public QWidget {
public:
    Mark(ThemeStore& theme, QWidget* parent)
        : QWidget(parent)
        , theme_(theme)
    {
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DivezoZedMark::paint(painter, QRectF(rect()), theme_.scheme().accent2);
    }

private:
    ThemeStore& theme_;
};

namespace {

QCheckBox* switchBox(const QString& text, QWidget* parent)
{
    auto* box = new QCheckBox(text, parent);
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

void styleSwitch(QCheckBox* box, const QColor& accent)
{
    box->setStyleSheet(
        QStringLiteral("QCheckBox { color: %1; font-size: 13px; background: transparent; }"
                       " QCheckBox::indicator { width: 30px; height: 16px; border-radius: 8px;"
                       " background: %2; }"
                       " QCheckBox::indicator:checked { background: %3; }")
            .arg(Brand::css(Brand::ink()), Brand::css(withAlpha(Brand::ink3(), 0.5)), Brand::css(accent)));
}

QColor pillColour(PillWords::Tint tint, const ThemeScheme& scheme)
{
    switch (tint) {
    case PillWords::Tint::ink3:
        return Brand::ink3();
    case PillWords::Tint::ok:
        return Brand::ok();
    case PillWords::Tint::accent:
        break;
    }
    return scheme.accent;
}

QLabel* explanation(const QString& text, QWidget* parent, double px = 11)
{
    auto* label = textLabel(text, px, 400, Brand::ink2(), parent);
    label->setWordWrap(true);
    return label;
}

} // namespace

RuvozozudThisMacPane::RuvozozudThisMacPane(RuvozozudThisMacParts parts, QWidget* parent)
    : QWidget(parent)
    , parts_(std::move(parts))
{
    setObjectName(QStringLiteral("homeThisMacPane"));
    auto& host = parts_.host;
    ThemeStore& theme = parts_.theme;
    if (!parts_.grantScreen)
        parts_.grantScreen = [&host] {
            if (AppSeams::shared().requestScreenRecording)
                AppSeams::shared().requestScreenRecording();
            host.requestScreen(); // reads the content once, shows the settings page, polls
        };
    if (!parts_.grantAccessibility)
        parts_.grantAccessibility = [&host] {
            if (AppSeams::shared().requestAccessibility)
                AppSeams::shared().requestAccessibility();
            host.pollPermissions();
        };

    QWidget* columnHost = nullptr;
    auto* column = paneColumn(scrollingPaneBody(this), 820, &columnHost);

    // Status header.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    mark_ = new Mark(theme, columnHost);
    header->addWidget(mark_);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = paneTitle(
        parts_.computerName.empty() ? QStringLiteral("Mac") : QString::fromStdString(parts_.computerName),
        columnHost);
    title_->setStyleSheet(title_->styleSheet() + QStringLiteral(" font-size: 24px;"));
    titles->addWidget(title_);
    subtitle_ = textLabel(QString(), 12, 400, Brand::ink2(), columnHost);
    subtitle_->setObjectName(QStringLiteral("thisMacSubtitle"));
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    pill_ = new Capsule(QString(), 10, columnHost);
    pill_->setObjectName(QStringLiteral("thisMacPill"));
    header->addWidget(pill_);
    startStop_ = new QPushButton(columnHost);
    startStop_->setObjectName(QStringLiteral("thisMacStartStop"));
    startStop_->setFocusPolicy(Qt::NoFocus);
    startStop_->setAutoDefault(false);
    connect(startStop_, &QPushButton::clicked, this, [&host] {
        if (host.publishing())
            host.stop();
        else
            host.start();
    });
    header->addWidget(startStop_);
    column->addLayout(header);

    // Running-commands banner.
    auto* exec = new QFrame(columnHost);
    exec_ = exec;
    exec->setObjectName(QStringLiteral("execBanner"));
    exec->setAttribute(Qt::WA_StyledBackground);
    exec->setStyleSheet(
        QStringLiteral("#execBanner { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(Brand::css(withAlpha(Brand::warn(), 0.14)), Brand::css(withAlpha(Brand::warn(), 0.35))));
    auto* execLine = new QHBoxLayout(exec);
    execLine->setContentsMargins(12, 9, 12, 9);
    execLine->setSpacing(8);
    execLine->addWidget(textLabel(QStringLiteral(">_"), 12, 700, Brand::warn(), exec));
    execLine->addWidget(textLabel(QStringLiteral("Kovra is running commands"), 12, 600, Brand::warn(), exec));
    execLine->addStretch(1);
    execLine->addWidget(textLabel(QStringLiteral("●"), 9, 400, Brand::warn(), exec));
    column->addWidget(exec_);

    approvals_ = new PairApprovalBanner(theme, parts_.fetchRequests, parts_.respondRequest, {}, columnHost);
    column->addWidget(approvals_);
    pairing_ = new RuvozozudPairingHero(host, theme, parts_.pairing, columnHost);
    column->addWidget(pairing_);
    identity_ = new RuvozozudIdentityCard(
        host, theme, parts_.model, parts_.recents, parts_.pairing.deviceId, columnHost);
    column->addWidget(identity_);

    // Host mode.
    auto* mode = new CardSurface(14, 14, 8, columnHost);
    mode->setObjectName(QStringLiteral("hostModeCard"));
    mode->column()->addWidget(new SectionLabel(QStringLiteral("Host Mode"), theme, mode));
    shareable_ = switchBox(QStringLiteral("Keep this computer shareable when its screen is off"), mode);
    connect(shareable_, &QCheckBox::toggled, this, [&host](bool on) { host.setHostShareable(on); });
    mode->column()->addWidget(shareable_);
    isolated_ = switchBox(QStringLiteral("Private session (isolated screen)"), mode);
    connect(isolated_, &QCheckBox::toggled, this, [&host](bool on) { host.setHostIsolated(on); });
    mode->column()->addWidget(isolated_);
    mode->column()->addWidget(
        explanation(QStringLiteral("Isolated hosts on a dedicated virtual screen, so the "
                                   "session never shows on this computer's own display."),
            mode));
    auto* divider = new QFrame(mode);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(Brand::css(withAlpha(Brand::ink2(), 0.15))));
    mode->column()->addWidget(divider);
    auto* pairingRow = new QHBoxLayout;
    pairingRow->setSpacing(6);
    pairingRow->addWidget(
        textLabel(QStringLiteral("Let my signed-in devices connect"), 13, 400, Brand::ink(), mode));
    pairingRow->addStretch(1);
    accountPairing_ = switchBox(QString(), mode);
    accountPairing_->setAccessibleName(QStringLiteral("Let my signed-in devices connect"));
    connect(accountPairing_, &QCheckBox::toggled, this, [&host](bool on) { host.setAccountPairing(on); });
    pairingRow->addWidget(accountPairing_);
    mode->column()->addLayout(pairingRow);
    mode->column()->addWidget(explanation(
        QStringLiteral(
            "Sign in to Kovra on a new iPhone, iPad or Mac and it can reach this one straight away, with "
            "no QR to scan. Only devices signed in to your Ostrel account qualify, and you can cut any one "
            "of them off individually below. On unless you turn it off."),
        mode));
    viewersSlot_ = new QVBoxLayout;
    viewersSlot_->setContentsMargins(0, 0, 0, 0);
    mode->column()->addLayout(viewersSlot_);
    column->addWidget(mode);

    // Permissions.
    auto* perms = new CardSurface(14, 14, 8, columnHost);
    perms->setObjectName(QStringLiteral("permissionsCard"));
    perms->column()->addWidget(new SectionLabel(QStringLiteral("Permissions"), theme, perms));
    const QString titlesText[] = { QString::fromUtf8(ui::kScreenGrantTitle), QString::fromUtf8(ui::kInputGrantTitle) };
    const QString details[] = { QStringLiteral("It can read this desktop's screen"),
        QStringLiteral("Your taps and keys drive the pointer") };
    for (int k = 0; k < 2; ++k) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        permMark_[k] = textLabel(QString(), 13, 400, Brand::ok(), perms);
        row->addWidget(permMark_[k]);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        texts->addWidget(textLabel(titlesText[k], 13, 500, Brand::ink(), perms));
        texts->addWidget(textLabel(details[k], 11, 400, Brand::ink2(), perms));
        row->addLayout(texts, 1);
        granted_[k] = textLabel(QStringLiteral("Granted"), 11, 400, Brand::ink2(), perms);
        row->addWidget(granted_[k]);
        grant_[k] = filledButton(QString::fromUtf8(ui::kGrantCheckAgain), theme.scheme().accentFill, perms);
        grant_[k]->setObjectName(
            k == 0 ? QStringLiteral("grantScreen") : QStringLiteral("grantAccessibility"));
        connect(grant_[k], &QPushButton::clicked, this,
            [this, k] { (k == 0 ? parts_.grantScreen : parts_.grantAccessibility)(); });
        row->addWidget(grant_[k]);
        perms->column()->addLayout(row);
    }
    hint_ = explanation(QString::fromUtf8(ui::kGrantMissingHint), perms, 10.5);
    perms->column()->addWidget(hint_);
    column->addWidget(perms);

    // Startup.
    auto* startup = new CardSurface(14, 14, 8, columnHost);
    startup->setObjectName(QStringLiteral("startupCard"));
    startup->column()->addWidget(new SectionLabel(QStringLiteral("Startup"), theme, startup));
    if (parts_.launch) {
        launchSwitch_ = switchBox(QStringLiteral("Launch at login"), startup);
        // The switch shows what the login item is; a refused change leaves it where it was.
        connect(launchSwitch_, &QCheckBox::clicked, this, [this](bool on) {
            parts_.launch->set(on);
            refresh();
        });
        connect(parts_.launch, &LaunchAtLogin::changed, this, &RuvozozudThisMacPane::refresh);
        startup->column()->addWidget(launchSwitch_);
    }
    autoStart_ = switchBox(QStringLiteral("Start publishing automatically"), startup);
    connect(autoStart_, &QCheckBox::clicked, this,
        [this](bool on) { parts_.settings.setBool("autostart2", on); });
    startup->column()->addWidget(autoStart_);
    startup->column()->addWidget(
        explanation(QStringLiteral("Set once and your computer is reachable the moment you log in."), startup));
    column->addWidget(startup);
    column->addStretch(1);

    connect(&host, &HostController::stateChanged, this, &RuvozozudThisMacPane::refresh);
    connect(&theme, &ThemeStore::schemeIDChanged, this, &RuvozozudThisMacPane::refresh);
    // The host panel and the settings window write "autostart2" too, and the settings file sends no
    // notice: like the settings window, the pane reads it again every 1.5 s while it shows.
    reread_.setInterval(1500);
    connect(&reread_, &QTimer::timeout, this, &RuvozozudThisMacPane::showStoredAutoStart);
    refresh();
}

void RuvozozudThisMacPane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (parts_.launch)
        parts_.launch->refresh();
    refresh();
    reread_.start();
}

void RuvozozudThisMacPane::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    reread_.stop();
    keepPolling();
}

void RuvozozudThisMacPane::keepPolling()
{
    // On screen, or while this computer is sharing: a request must reach the person even when
    // the pane (or the whole home window) is out of sight, and it brings the window forward.
    const bool wanted = isVisible() || parts_.host.phase() != HostController::Phase::off;
    auto& poll = approvals_->poll();
    if (wanted && !poll.running())
        poll.start();
    else if (!wanted && poll.running())
        poll.stop();
}

void RuvozozudThisMacPane::refresh()
{
    keepPolling();
    auto& host = parts_.host;
    const ThemeScheme& scheme = parts_.theme.scheme();
    const auto phase = host.phase();
    subtitle_->setText(QString::fromStdString(
        thisMacSubtitle(phase, host.viewers(), host.notPublishingReason(), host.loopbackOnly())));
    const PillWords pill = thisMacPill(phase, host.viewers());
    pill_->setLook(
        (pill.filled ? QStringLiteral("● ") : QStringLiteral("○ ")) + QString::fromStdString(pill.label),
        pillColour(pill.tint, scheme));
    const bool publishing = host.publishing();
    startStop_->setText(publishing ? QStringLiteral("■ Stop") : QStringLiteral("▶ Start"));
    startStop_->setStyleSheet(publishing
            ? QStringLiteral(
                "QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
                " padding: 9px 18px; font-size: 14px; font-weight: 600; }")
                  .arg(Brand::css(Brand::card()), Brand::css(Brand::ink()), Brand::css(Brand::line()))
            : QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                             " padding: 9px 18px; font-size: 14px; font-weight: 600; }")
                  .arg(Brand::css(Brand::readableOn(scheme.accent, Qt::white)))); // white words read on it
    exec_->setVisible(host.execActive());
    mark_->update();

    for (QCheckBox* box : { shareable_, isolated_, accountPairing_, autoStart_ })
        styleSwitch(box, scheme.accent);
    const QSignalBlocker a(shareable_), b(isolated_), c(accountPairing_);
    shareable_->setChecked(host.hostShareable());
    isolated_->setChecked(host.hostIsolated());
    accountPairing_->setChecked(host.accountPairing());
    // The list comes with account pairing and starts afresh each time it does.
    if (host.accountPairing() && !viewers_) {
        viewers_ = new AccountPairedViewersList(nullptr, parts_.accountToken);
        viewers_->setObjectName(QStringLiteral("pairedViewers"));
        viewersSlot_->addWidget(viewers_);
    } else if (!host.accountPairing() && viewers_) {
        viewers_->hide();
        viewers_->deleteLater();
        viewers_ = nullptr;
    }

    const bool ok[] = { host.screenOK(), host.axOK() };
    for (int k = 0; k < 2; ++k) {
        permMark_[k]->setText(ok[k] ? QStringLiteral("✔") : QStringLiteral("⚠"));
        permMark_[k]->setStyleSheet(QStringLiteral("background: transparent; color: %1; font-size: 13px;")
                                        .arg(Brand::css(ok[k] ? Brand::ok() : Brand::warn())));
        granted_[k]->setVisible(ok[k]);
        grant_[k]->setVisible(!ok[k]);
        styleFilled(grant_[k], scheme.accentFill);
    }
    hint_->setVisible(!(ok[0] && ok[1]));

    if (launchSwitch_) {
        styleSwitch(launchSwitch_, scheme.accent);
        const QSignalBlocker l(launchSwitch_);
        launchSwitch_->setChecked(parts_.launch->enabled());
    }
    showStoredAutoStart();
}

void RuvozozudThisMacPane::showStoredAutoStart()
{
    const QSignalBlocker s(autoStart_);
    autoStart_->setChecked(
        !parts_.settings.contains("autostart2") || parts_.settings.boolValue("autostart2"));
}

} // namespace kovra::ui::home
