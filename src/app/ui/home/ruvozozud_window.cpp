#include "app/ui/home/ruvozozud_window.h"

#include "app/account/account_session.h"
#include "app/account/device_identity.h"
#include "app/account/lan_auth.h"
#include "app/feedback/idea_nudge_card.h"
#include "app/host/host_controller.h"
#include "app/rail/rail_tunnel.h"
#include "app/services/launch_at_login.h"
#include "app/shell/brand.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/home/account_panes.h"
#include "app/ui/home/home_style.h"
#include "app/ui/home/ruvozozud_all_devices_pane.h"
#include "app/ui/home/ruvozozud_devices_pane.h"
#include "app/ui/home/ruvozozud_this_mac_pane.h"
#include "app/ui/input/host_profile_menu.h"
#include "app/ui/ribbon/ribbon_menu_widget.h"
#include "app/ui/session/about_window.h"
#include "app/ui/session/live_session.h"
#include "app/ui/session/window_tabbing_guard.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/dashboard/auto_start.h"
#include "app/viewer/dashboard/combined_tiles.h"
#include "app/viewer/dashboard/dashboard_rules.h"
#include "platform/process_runner.h"
#include "platform/system_info.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kovra::ui::home {

namespace {

constexpr std::array kDetailOrder { RuvozozudSection::devices, RuvozozudSection::thisMac,
    RuvozozudSection::nearby, RuvozozudSection::recents, RuvozozudSection::help, RuvozozudSection::settings };

int pageOf(RuvozozudSection section)
{
    for (std::size_t k = 0; k < kDetailOrder.size(); ++k)
        if (kDetailOrder[k] == section)
            return static_cast<int>(k);
    return 0;
}

QColor tintColour(BadgeTint tint, const ThemeScheme& scheme)
{
    switch (tint) {
    case BadgeTint::accent:
        return scheme.accent;
    case BadgeTint::ok:
        return Brand::ok();
    case BadgeTint::ink3:
        break;
    }
    return Brand::ink3();
}

const char* sectionGlyph(RuvozozudSection section)
{
    switch (section) {
    case RuvozozudSection::devices:
        return "▣";
    case RuvozozudSection::thisMac:
        return "▭";
    case RuvozozudSection::nearby:
        return "⌁";
    case RuvozozudSection::recents:
        return "◷";
    case RuvozozudSection::help:
        return "☺";
    case RuvozozudSection::settings:
        break;
    }
    return "⚙";
}

} // namespace

RuvozozudWindowParts RuvozozudWindowParts::standard(HostController& host, viewer::ViewerModel& model)
{
    RuvozozudWindowParts parts { .host = host,
        .model = model,
        .theme = ThemeStore::shared(),
        .lan = LANBrowser::shared(),
        .aliases = DeviceAliases::shared(),
        .recents = RecentSessions::shared(),
        .combos = CombinedTiles::shared(),
        .tiles = TileLayoutStore::shared(),
        .autoStart = AutoStart::shared(),
        .account = account::AccountSession::shared(),
        .settings = platform::Defaults::standard(),
        .neighbours = appDashboardNeighbours() };
    // A device tile's menu carries the same per-host look submenu as the session bar, under the
    // host's shown name.
    parts.neighbours.fillHostMenu = [](const ViewerDevice& device, QMenu* menu) {
        const auto row = liveHostProfileMenu(
            device.deviceId, DashboardRules::shownName(device, DeviceAliases::shared().alias(device.deviceId)));
        QMenu* sub = menu->addMenu(menuText(row.title));
        sub->setEnabled(row.enabled);
        fillRibbonMenu(*sub, row.children, liveRibbonServices());
    };
    parts.rail = &rail::RailTunnel::shared();
    parts.launch = &LaunchAtLogin::shared();
    parts.computerName = platform::SystemInfo().prettyHostName().value_or("");
    parts.deviceId = account::DeviceIdentity::id();
    parts.lanSecret = [] { return LanAuth::secret(); };
    parts.stillRender = QCoreApplication::arguments().contains(QStringLiteral("--hero-shot"));
    parts.openUrl = [](const QString& url) {
        platform::ProcessSpec open;
        open.program = "xdg-open";
        open.arguments = { url.toStdString() };
        platform::startDetached(open);
    };
    if (const QByteArray section = qgetenv("KOVRA_OPEN_SECTION");
        qEnvironmentVariableIsSet("KOVRA_OPEN_SECTION"))
        parts.openSection = section.toStdString();
    parts.version = QCoreApplication::applicationVersion();
    parts.build = qApp ? qApp->property("kovraBuild").toString() : QString();
    return parts;
}

RuvozozudWindow::RuvozozudWindow(RuvozozudWindowParts parts, QWidget* parent)
    : QMainWindow(parent)
    , parts_(std::move(parts))
    , section_(startingSection(parts_.openSection))
{
    setObjectName(QStringLiteral("homeWindow"));
    // Within the screen's free area (a 720-pixel screen has less than the window's own height),
    // so the sidebar's foot stays on screen.
    const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1040, 780);
    const QSize fitted = fitWithin(QSize(1040, 780), QSize(900, 640), area.size());
    setMinimumSize(QSize(900, 640).boundedTo(fitted));
    resize(fitted);
    if (fitted.height() < 780) // no room to spare: at the top of the free area, so the foot shows
        move(area.x() + (area.width() - fitted.width()) / 2, area.y());
    setStyleSheet(QStringLiteral("QMainWindow { background: %1; } QSplitter::handle { background: %2; }")
                      .arg(Brand::css(Brand::bg()), Brand::css(Brand::line())));
    // The window asks for the dark look: the plain controls (pickers, switches, dialogs) follow it.
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Brand::bg());
    dark.setColor(QPalette::WindowText, Brand::ink());
    dark.setColor(QPalette::Base, Brand::card());
    dark.setColor(QPalette::AlternateBase, Brand::bg());
    dark.setColor(QPalette::Text, Brand::ink());
    dark.setColor(QPalette::Button, Brand::card());
    dark.setColor(QPalette::ButtonText, Brand::ink());
    dark.setColor(QPalette::PlaceholderText, Brand::ink3());
    dark.setColor(QPalette::ToolTipBase, Brand::card());
    dark.setColor(QPalette::ToolTipText, Brand::ink());
    setPalette(dark);
    // The home window stays a window of its own, out of any tab host.
    WindowTabbingGuard::Services guard;
    guard.log = [](const std::string& line) { DiagLog::shared().log(line); };

    auto* bar = new QMenuBar(this);
    bar->setNativeMenuBar(false);
    addAppMenu(
        *bar,
        [this] {
            if (parts_.onNewWindow)
                parts_.onNewWindow();
        },
        true);
    inkMenuBarOnDark(*bar);
    setMenuBar(bar);

    root_ = new QStackedWidget(this);
    setCentralWidget(root_);
    // Now and then, an invitation to share an idea at the foot of the window.
    new feedback::IdeaNudgeCard(root_);
    new WindowTabbingGuard("kovra-dashboard", std::move(guard), root_);
    split_ = new QSplitter(Qt::Horizontal, root_);
    split_->setChildrenCollapsible(false);
    split_->addWidget(buildSidebar());

    // Detail column: one page per section.
    detail_ = new QStackedWidget(split_);
    RuvozozudDevicesParts deviceParts { .model = parts_.model,
        .theme = parts_.theme,
        .lan = parts_.lan,
        .aliases = parts_.aliases,
        .recents = parts_.recents,
        .rail = parts_.rail };
    RuvozozudAllDevicesParts all { .devices = deviceParts,
        .host = parts_.host,
        .combos = parts_.combos,
        .tiles = parts_.tiles,
        .autoStart = parts_.autoStart,
        .neighbours = parts_.neighbours,
        .computerName = parts_.computerName,
        .guide = {},
        .onOpenThisMac = [this] { setSection(RuvozozudSection::thisMac); } };
    all.guide.email = [&account = parts_.account] { return account.email(); };
    all.guide.lanSecret = parts_.lanSecret;
    all.guide.openUrl = parts_.openUrl;
    all.guide.stillRender = parts_.stillRender;
    devices_ = new RuvozozudAllDevicesPane(std::move(all), detail_);

    thisMacPage_ = new QWidget(detail_);
    auto* thisMacColumn = new QVBoxLayout(thisMacPage_);
    thisMacColumn->setContentsMargins(0, 0, 0, 0);
    thisMacColumn->setSpacing(0);
    auto* backRow = new QHBoxLayout;
    backRow->setContentsMargins(24, 12, 24, 0);
    back_
        = plainButton(QStringLiteral("‹ Your Devices"), 12, 500, parts_.theme.scheme().accent2, thisMacPage_);
    back_->setObjectName(QStringLiteral("backToDevices"));
    connect(back_, &QPushButton::clicked, this, [this] { setSection(RuvozozudSection::devices); });
    backRow->addWidget(back_);
    backRow->addStretch(1);
    thisMacColumn->addLayout(backRow);
    RuvozozudThisMacParts mac { .host = parts_.host,
        .model = parts_.model,
        .theme = parts_.theme,
        .recents = parts_.recents,
        .settings = parts_.settings,
        .launch = parts_.launch,
        .computerName = parts_.computerName,
        .pairing = { parts_.deviceId, parts_.lanSecret, parts_.copy, parts_.stillRender },
        .fetchRequests = parts_.fetchRequests,
        .respondRequest = parts_.respondRequest };
    thisMac_ = new RuvozozudThisMacPane(std::move(mac), thisMacPage_);
    thisMacColumn->addWidget(thisMac_, 1);
    // A device asks to pair: the window comes forward on This Mac, with the request on top.
    connect(thisMac_->approvals(), &PairApprovalBanner::requestArrived, this, [this] {
        DiagLog::shared().log("home: a pairing request came in; showing it on This computer");
        setSection(RuvozozudSection::thisMac);
        if (isMinimized())
            showNormal();
        else
            show();
        raise();
        activateWindow();
    });

    nearby_ = new RuvozozudDevicesPane(RuvozozudDeviceKind::nearby, deviceParts, detail_);
    recents_ = new RuvozozudDevicesPane(RuvozozudDeviceKind::recents, deviceParts, detail_);
    help_ = new RuvozozudHelpPane(parts_.model, parts_.recents, detail_);
    // The Settings section is the settings window's content, sized by this window.
    settings_ = parts_.makeSettings ? parts_.makeSettings(parts_, detail_) : new QWidget(detail_);
    for (QWidget* page : { static_cast<QWidget*>(devices_), thisMacPage_, static_cast<QWidget*>(nearby_),
             static_cast<QWidget*>(recents_), static_cast<QWidget*>(help_), settings_ })
        detail_->addWidget(page);
    split_->addWidget(detail_);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({ 224, 816 });
    root_->addWidget(split_);

    // A session watched inside the window takes its place until it is disconnected.
    sessionPage_ = new QWidget(root_);
    auto* sessionColumn = new QVBoxLayout(sessionPage_);
    sessionColumn->setContentsMargins(0, 0, 0, 0);
    sessionColumn->setSpacing(0);
    auto* sessionBar = new QHBoxLayout;
    sessionBar->setContentsMargins(12, 6, 12, 6);
    sessionTitle_ = textLabel(QString(), 13, 600, Brand::ink(), sessionPage_);
    sessionBar->addWidget(sessionTitle_, 1);
    disconnect_ = filledButton(QStringLiteral("Disconnect"), Brand::warn(), sessionPage_);
    disconnect_->setObjectName(QStringLiteral("sessionDisconnect"));
    connect(disconnect_, &QPushButton::clicked, this, [this] {
        parts_.model.session.set(std::nullopt);
        parts_.model.sessionName.set("");
    });
    sessionBar->addWidget(disconnect_);
    sessionColumn->addLayout(sessionBar);
    root_->addWidget(sessionPage_);

    // Meta+K (the ⌘K of the design) puts the caret in the search field while the split view shows.
    auto* find = new QShortcut(QKeySequence(Qt::META | Qt::Key_K), this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        if (root_->currentWidget() == split_) {
            search_->setFocus(Qt::ShortcutFocusReason);
            search_->selectAll();
        }
    });

    rosterWatch_ = parts_.model.dashboard().devices.subscribe([this](const auto&) { refreshBadges(); });
    lanWatch_ = parts_.lan.discoveredNames.subscribe([this](const auto&) { refreshBadges(); });
    sessionWatch_ = parts_.model.session.subscribe([this](const auto&) { showSession(); });
    connect(&parts_.recents, &RecentSessions::changed, this, &RuvozozudWindow::refreshBadges);
    connect(&parts_.theme, &ThemeStore::schemeIDChanged, this, [this] {
        refreshBadges();
        stylePlain(back_, 12, 500, parts_.theme.scheme().accent2);
    });
    connect(&parts_.account, &account::AccountSession::changed, devices_,
        &RuvozozudAllDevicesPane::accountChanged);
    setSection(section_);
    refreshBadges();
    showSession();
}

RuvozozudWindow::~RuvozozudWindow() = default;

QWidget* RuvozozudWindow::buildSidebar()
{
    auto* side = new QWidget(this);
    side->setObjectName(QStringLiteral("homeSidebar"));
    side->setAttribute(Qt::WA_StyledBackground);
    side->setStyleSheet(QStringLiteral("#homeSidebar { background: %1; }").arg(Brand::css(Brand::bg())));
    side->setMinimumWidth(208);
    side->setMaximumWidth(280);
    auto* column = new QVBoxLayout(side);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(0);

    list_ = new QListWidget(side);
    list_->setObjectName(QStringLiteral("sectionList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setStyleSheet(QStringLiteral("QListWidget { background: transparent; color: %1; }"
                                        " QListWidget::item { padding: 2px 4px; border-radius: 6px; }"
                                        " QListWidget::item:selected { background: %2; }")
                             .arg(Brand::css(Brand::ink()), Brand::css(withAlpha(Brand::ink(), 0.1))));
    const auto header = [&](const QString& text) {
        auto* item = new QListWidgetItem(list_);
        item->setFlags(Qt::NoItemFlags);
        auto* label = textLabel(text, 10.5, 600, Brand::ink3(), list_);
        label->setContentsMargins(10, 8, 4, 2);
        item->setSizeHint(QSize(0, 26));
        list_->setItemWidget(item, label);
    };
    const auto row = [&](RuvozozudSection section) {
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, pageOf(section));
        item->setSizeHint(QSize(0, 30));
        auto* line = new QWidget(list_);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(10, 0, 8, 0);
        layout->addWidget(textLabel(QString::fromUtf8(sectionGlyph(section)) + QStringLiteral("  ")
                + QString::fromLatin1(sectionInfo(section).label),
            13, 400, Brand::ink(), line));
        layout->addStretch(1);
        auto* badge = new Capsule(QString(), 10, line);
        badge->setObjectName(QStringLiteral("badge-") + QString::fromLatin1(sectionInfo(section).raw));
        badge->hide();
        layout->addWidget(badge);
        list_->setItemWidget(item, line);
        rows_[section] = item;
        badges_[section] = badge;
    };
    header(QStringLiteral("Control"));
    row(RuvozozudSection::devices);
    row(RuvozozudSection::nearby);
    row(RuvozozudSection::recents);
    header(QStringLiteral("More"));
    row(RuvozozudSection::help);
    row(RuvozozudSection::settings);
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        for (const auto& [section, row] : rows_)
            if (row == item)
                setSection(section);
    });
    column->addWidget(list_, 1);

    auto* divider = new QFrame(side);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(Brand::css(Brand::line())));
    column->addWidget(divider);

    auto* searchBox = new QFrame(side);
    searchBox->setObjectName(QStringLiteral("searchBox"));
    searchBox->setAttribute(Qt::WA_StyledBackground);
    searchBox->setStyleSheet(
        QStringLiteral("#searchBox { background: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(Brand::css(Brand::card()), Brand::css(Brand::line())));
    auto* searchRow = new QHBoxLayout(searchBox);
    searchRow->setContentsMargins(8, 6, 8, 6);
    searchRow->setSpacing(6);
    searchRow->addWidget(textLabel(QStringLiteral("⌕"), 11, 400, Brand::ink2(), searchBox));
    search_ = new QLineEdit(searchBox);
    search_->setObjectName(QStringLiteral("deviceSearch"));
    search_->setPlaceholderText(QStringLiteral("Find a device  (⌘K)"));
    search_->setFrame(false);
    // As on the design: the field takes the caret from a click or Meta+K, not at the window's start.
    search_->setFocusPolicy(Qt::ClickFocus);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; font-size: 12px;"
                                          " selection-background-color: %2; }")
                               .arg(Brand::css(Brand::ink()), Brand::css(parts_.theme.scheme().accent)));
    connect(search_, &QLineEdit::textChanged, this, &RuvozozudWindow::searchChanged);
    searchRow->addWidget(search_, 1);
    clear_ = plainButton(QStringLiteral("✕"), 11, 400, Brand::ink3(), searchBox);
    clear_->setObjectName(QStringLiteral("clearSearch"));
    clear_->hide();
    connect(clear_, &QPushButton::clicked, this, [this] { search_->clear(); });
    searchRow->addWidget(clear_);
    auto* searchHolder = new QWidget(side);
    auto* holderLayout = new QVBoxLayout(searchHolder);
    holderLayout->setContentsMargins(10, 8, 10, 0);
    holderLayout->addWidget(searchBox);
    column->addWidget(searchHolder);

    chip_ = new AccountChip(parts_.account, parts_.model, parts_.theme, side);
    column->addWidget(chip_);
    footer_ = textLabel(QStringLiteral("v%1 (%2)").arg(parts_.version, parts_.build), 9, 400, Brand::ink3(), side);
    footer_->setObjectName(QStringLiteral("versionFooter"));
    footer_->setAlignment(Qt::AlignHCenter);
    footer_->setContentsMargins(0, 0, 0, 8);
    column->addWidget(footer_);
    return side;
}

void RuvozozudWindow::setSection(RuvozozudSection section)
{
    section_ = section;
    detail_->setCurrentIndex(pageOf(section));
    // The window is named by the page it shows (as task bars and a viewer's window picker list it).
    setWindowTitle(QString::fromLatin1(sectionInfo(section).label));
    const QSignalBlocker block(list_);
    list_->setCurrentItem(rows_.at(highlightedRow(section)));
    // The section as the window names it (its key for KOVRA_OPEN_SECTION is no word for a person).
    DiagLog::shared().log(std::string("home: section ") + sectionInfo(section).label);
}

RuvozozudSection RuvozozudWindow::highlighted() const
{
    for (const auto& [section, row] : rows_)
        if (row == list_->currentItem())
            return section;
    return RuvozozudSection::devices;
}

std::optional<QString> RuvozozudWindow::badgeText(RuvozozudSection section) const
{
    const auto found = badges_.find(section);
    if (found == badges_.end() || found->second->isHidden())
        return std::nullopt;
    return found->second->text();
}

QWidget* RuvozozudWindow::currentDetail() const
{
    return root_->currentWidget() == split_ ? detail_->currentWidget() : root_->currentWidget();
}

void RuvozozudWindow::refreshBadges()
{
    const auto& devices = parts_.model.devices();
    const PlatformCounts counts = countPlatforms(devices);
    const int unmatched = static_cast<int>(parts_.lan.unmatchedNames(devices).size());
    const int recent = static_cast<int>(parts_.recents.items().size());
    const ThemeScheme& scheme = parts_.theme.scheme();
    for (const auto& [section, badge] : badges_) {
        const auto shown = sidebarBadge(section, counts, unmatched, recent);
        badge->setVisible(shown.has_value());
        if (shown)
            badge->setLook(QString::fromStdString(shown->text), tintColour(shown->tint, scheme), 0.15);
    }
}

void RuvozozudWindow::searchChanged(const QString& text)
{
    const std::string typed = text.toStdString();
    clear_->setVisible(!text.isEmpty());
    const RuvozozudSection next = sectionAfterSearch(section_, typed);
    if (next != section_)
        setSection(next);
    devices_->setSearch(typed);
    nearby_->setSearch(typed);
    recents_->setSearch(typed);
}

void RuvozozudWindow::showSession()
{
    const auto& session = parts_.model.session.get();
    if (sessionView_) {
        sessionView_->hide();
        sessionView_->deleteLater();
        sessionView_ = nullptr;
    }
    if (!session) {
        root_->setCurrentWidget(split_);
        return;
    }
    sessionTitle_->setText(QString::fromStdString(parts_.model.sessionName.get()));
    if (parts_.makeSessionView)
        sessionView_ = parts_.makeSessionView(*session, parts_.model.sessionName.get());
    if (sessionView_) {
        sessionView_->setParent(sessionPage_);
        static_cast<QVBoxLayout*>(sessionPage_->layout())->addWidget(sessionView_, 1);
        sessionView_->show();
    }
    root_->setCurrentWidget(sessionPage_);
}

void RuvozozudWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    parts_.host.refreshPermissions(parts_.host.signatureCannotHoldGrants());
    parts_.host.refreshIPs();
    if (parts_.model.devices().empty())
        parts_.model.refresh();
    parts_.lan.start();
}

void RuvozozudWindow::closeEvent(QCloseEvent* event)
{
    parts_.lan.stop();
    QMainWindow::closeEvent(event);
    emit closed();
}

} // namespace kovra::ui::home
