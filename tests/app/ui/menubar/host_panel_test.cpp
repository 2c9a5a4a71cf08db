// The host panel's placement rules as the tables of their cases, its header and pill tables, the
// panel acting on the real host controller, the viewing card over a host leg on the stand-in media
// server, and the tray icon's clicks opening and closing it.
#include "app/account/lan_auth.h"
#include "app/host/viewer_removal.h"
#include "app/host/viewing_devices.h"
#include "app/services/app_seams.h"
#include "app/shell/app_presence.h"
#include "app/shell/brand.h"
#include "app/shell/elided_label.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/command_strip.h"
#include "app/ui/menubar/connect_card.h"
#include "app/ui/menubar/host_panel.h"
#include "app/ui/menubar/menubar_panel.h"
#include "app/ui/menubar/menubar_panel_anchor.h"
#include "app/ui/session/about_window.h"
#include "engine/admission/admission_leg.h"
#include "engine/admission/mac_seat_registry.h"
#include "platform/sim/sim_permissions.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using P = HostController::Phase;

TEST(PanelAnchor, TwoScreenTable)
{
    // Screen 1 (0, 0, 1512, 982), visible (0, 0, 1512, 949), listed first; screen 2 (1512, 0,
    // 2560, 1440), visible (1512, 0, 2560, 1415); the button (1400, 949, 30, 33) on screen 1.
    const QList<AnchorScreen> screens = {
        { QRectF(0, 0, 1512, 982), QRectF(0, 0, 1512, 949) },
        { QRectF(1512, 0, 2560, 1440), QRectF(1512, 0, 2560, 1415) },
    };
    const QRectF button(1400, 949, 30, 33);
    struct Case {
        const char* what;
        QRectF button;
        QPointF click;
        QList<AnchorScreen> screens;
        std::optional<QRectF> expected;
    };
    QList<AnchorScreen> hiddenBar = screens;
    hiddenBar[1].visible = QRectF(1512, 0, 2560, 1440);
    const Case cases[] = {
        { "click on the button's screen", button, { 1410, 960 }, screens, std::nullopt },
        { "same distance from the right edge", button, { 3970, 1430 }, screens, QRectF(3960, 1415, 30, 25) },
        { "span misses the click", button, { 2000, 1430 }, screens, QRectF(1985, 1415, 30, 25) },
        { "below the bar", button, { 3970, 1300 }, screens, std::nullopt },
        { "off every screen", button, { 9000, 10 }, screens, std::nullopt },
        { "hidden bar: the button's height", button, { 3970, 1430 }, hiddenBar, QRectF(3960, 1407, 30, 33) },
        { "button in no window", QRectF(), { 3000, 1430 }, screens, QRectF(2990, 1415, 20, 25) },
        { "kept on the clicked screen", button, { 4070, 1430 }, screens, QRectF(4042, 1415, 30, 25) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MenuBarPanelAnchor::rect(c.button, c.click, c.screens), c.expected);
    }
}

TEST(PanelAnchor, QtScreensTurnYUp)
{
    // Primary 1920 × 1080 with a 30-pixel bar at its top; a second screen to its right.
    const auto screens = anchorScreensFromQt({ QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024) },
        { QRect(0, 30, 1920, 1050), QRect(1920, 0, 1280, 1024) });
    ASSERT_EQ(screens.size(), 2);
    EXPECT_EQ(screens[0].frame, QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(screens[0].visible, QRectF(0, 0, 1920, 1050));
    EXPECT_EQ(screens[1].frame, QRectF(1920, 56, 1280, 1024));
    EXPECT_EQ(toYDown(toYUp(QRectF(5, 7, 20, 30), 1080), 1080), QRectF(5, 7, 20, 30));
}

TEST(PanelAnchor, PanelFrameTable)
{
    const QRect area(0, 0, 1280, 1024);
    const QSize size(320, 400);
    struct Case {
        const char* what;
        QRect anchor;
        QRect expected;
    };
    const Case cases[] = {
        { "under an icon at the top, centred", QRect(600, 0, 22, 30), QRect(450, 30, 320, 400) },
        { "kept inside at the right edge", QRect(1250, 0, 22, 30), QRect(960, 30, 320, 400) },
        { "kept inside at the left edge", QRect(2, 0, 22, 30), QRect(0, 30, 320, 400) },
        { "above an icon at the bottom", QRect(600, 994, 22, 30), QRect(450, 594, 320, 400) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(panelFrameUnder(c.anchor, size, area), c.expected);
    }
    // A second screen: the panel stays on it.
    EXPECT_EQ(
        panelFrameUnder(QRect(3190, 0, 22, 30), size, QRect(1280, 0, 1920, 1080)), QRect(2880, 30, 320, 400));
}

TEST(HostPanel, HeaderAndPillTables)
{
    const QColor accent(120, 80, 240);
    struct Case {
        P phase;
        int viewers;
        std::string headline;
        QString subtitle;
        LivePill pill;
    };
    const Case cases[] = {
        { P::off, 0, "", "Not publishing", { "OFF", Brand::ink3(), false } },
        { P::ready, 0, "", "Reachable from your devices", { "READY", Brand::ok(), false } },
        { P::viewed, 1, "iPhone connected", "iPhone connected", { "CONNECTED", accent, true } },
        { P::viewed, 1, "", "1 device connected", { "CONNECTED", accent, true } },
        { P::viewed, 3, "", "3 devices connected", { "CONNECTED · 3", accent, true } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtitle.toStdString());
        EXPECT_EQ(hostPanelSubtitle(c.phase, c.viewers, c.headline), c.subtitle);
        EXPECT_EQ(livePill(c.phase, c.viewers, accent), c.pill);
    }
    EXPECT_EQ(hostPanelSubtitle(P::off, 0, "", "", "its media server (zadivur-server) is not installed"),
        "Not sharing: its media server (zadivur-server) is not installed");
    EXPECT_EQ(
        hostPanelSubtitle(P::ready, 0, "", "", "its media server is missing"), "Reachable from your devices");
    // Listening on loopback alone, no phone reaches it: the header says only this computer does.
    EXPECT_EQ(hostPanelSubtitle(P::ready, 0, "", "", "", true), "Reachable only from this computer");
}

// A host whose LAN leg is a fake that joins at once (no media server).
struct PanelFixture : ::testing::Test {
    test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };

    struct Leg : HostLeg {
        QCoro::Task<> shutdown() override { co_return; }
        QCoro::Task<> leaveRoomForQuit() override { co_return; }
    };

    HostController::Services services()
    {
        HostController::Services s { defaults };
        s.log = [](const std::string&) {};
        s.quitLog = s.log;
        s.permissions = std::make_shared<platform::SimPermissions>();
        s.deviceId = "0123456789ab";
        s.serverDirectory = root / "bin";
        s.loopbackOnly = true;
        s.serverPort = test::freeLoopbackPort();
        s.gatewayPort = test::freeLoopbackPort();
        s.hooks.startHealWatchdog = [] {};
        s.timings.serverSettle = 10ms;
        s.hooks.joinLeg
            = [](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> { co_return std::make_shared<Leg>(); };
        return s;
    }

    template <typename T> static T* child(QWidget& w, const char* name)
    {
        return w.findChild<T*>(QString::fromLatin1(name));
    }
};

TEST_F(PanelFixture, StartStopActsOnTheHostAndTheSectionsFollowIt)
{
    HostController host(services());
    int opened = 0;
    HostPanelParts parts;
    parts.openMainWindow = [&] { ++opened; };
    parts.settings = defaults;
    HostPanel panel(host, theme, std::move(parts));
    auto* startStop = child<QPushButton>(panel, "kovra.access.startStop");
    auto* subtitle = child<QLabel>(panel, "kovra.access.panelSubtitle");
    ASSERT_TRUE(startStop && subtitle);
    EXPECT_TRUE(startStop->text().endsWith("Start"));
    EXPECT_EQ(subtitle->text(), "Not publishing");
    EXPECT_EQ(panel.width(), 320);

    startStop->click();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s));
    EXPECT_TRUE(startStop->text().endsWith("Stop"));
    // This host listens on loopback alone: no phone reaches it.
    EXPECT_EQ(subtitle->text(), "Reachable only from this computer");

    // Return is the panel's default action.
    QTest::keyClick(&panel, Qt::Key_Return);
    EXPECT_FALSE(host.publishing());
    EXPECT_EQ(subtitle->text(), "Not publishing");

    // The startup card's switch keeps "autostart2" (on when absent) and starts nothing itself.
    auto* autoStart = child<QCheckBox>(panel, "kovra.access.autoStart");
    ASSERT_TRUE(autoStart);
    EXPECT_TRUE(autoStart->isChecked());
    autoStart->click();
    EXPECT_FALSE(defaults.boolValue("autostart2"));
    EXPECT_TRUE(defaults.contains("autostart2"));
    EXPECT_FALSE(host.publishing());

    child<QPushButton>(panel, "kovra.access.controlAnother")->click();
    EXPECT_EQ(opened, 1);
    // No command runs, no pointer pause: neither band shows.
    EXPECT_TRUE(child<QWidget>(panel, "kovra.access.execIndicator")->isHidden());
    EXPECT_TRUE(child<QWidget>(panel, "kovra.access.glideIndicator")->isHidden());
}

// A start that brings up no leg says why where the panel says "Not publishing": a machine with no
// network address and no relay, or a relay that does not answer; a stop takes the reason away.
// The sections ask for no more than the panel's fixed width: wider content would be cut at its
// right edge (the panel scrolls only up and down).
void expectFitsThePanel(HostPanel& panel)
{
    auto* sections = panel.findChild<QWidget*>(QStringLiteral("kovra.access.hostPanelSections"));
    ASSERT_TRUE(sections);
    const int room = panel.width();
    EXPECT_LE(sections->minimumSizeHint().width(), room);
    for (QWidget* w : sections->findChildren<QWidget*>())
        if (w->isVisibleTo(sections) && w->minimumSizeHint().width() > room)
            ADD_FAILURE() << w->objectName().toStdString() << " (" << w->metaObject()->className()
                          << ") needs " << w->minimumSizeHint().width() << " px of " << room;
}

TEST_F(PanelFixture, NotPublishingSaysWhy)
{
    struct Case {
        std::string relay;
        std::string subtitle;
    };
    const std::vector<Case> cases {
        { "", "Not publishing · no network address and no relay" },
        { "wss://relay.invalid", "Not publishing · no network address and the relay did not answer" },
    };
    for (const auto& c : cases) {
        auto s = services();
        s.loopbackOnly = false;
        auto permissions = std::make_shared<platform::SimPermissions>();
        permissions->setScreenCapture(true);
        s.permissions = permissions;
        s.interfaces
            = [] { return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress> {}); };
        s.relayEndpoint = c.relay;
        s.hooks.joinLeg
            = [](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> { co_return std::shared_ptr<HostLeg>(); };
        HostController host(std::move(s));
        HostPanel panel(host, theme, HostPanelParts {});
        auto* startStop = child<QPushButton>(panel, "kovra.access.startStop");
        auto* subtitle = child<QLabel>(panel, "kovra.access.panelSubtitle");
        ASSERT_TRUE(startStop && subtitle);
        startStop->click();
        EXPECT_TRUE(test::pumpUntil([&] { return subtitle->text() != "Not publishing"; }, 5s)) << c.relay;
        EXPECT_EQ(subtitle->text().toStdString(), c.subtitle) << host.status();
        expectFitsThePanel(panel);
        EXPECT_FALSE(host.publishing());
        host.stop();
        EXPECT_EQ(subtitle->text(), "Not publishing");
    }
}

TEST_F(PanelFixture, BandsShowWhileCommandsRunAndThePointerIsYielded)
{
    std::optional<std::string> yield;
    auto s = services();
    s.yieldReason = [&] { return yield; };
    HostController host(std::move(s));
    HostPanel panel(host, theme, {});
    panel.show();
    auto* exec = child<QWidget>(panel, "kovra.access.execIndicator");
    auto* glide = child<QWidget>(panel, "kovra.access.glideIndicator");
    ASSERT_TRUE(exec && glide);
    EXPECT_FALSE(exec->isVisible());
    EXPECT_FALSE(glide->isVisible());

    // A leg reports a command running; the heal tick reads the pointer yield.
    host.legEvents(1, false).execActiveChanged(true);
    yield = "typing at this computer";
    host.healTickNow();
    ASSERT_TRUE(test::pumpUntil([&] { return exec->isVisible(); }, 2s));
    EXPECT_TRUE(glide->isVisible());
    EXPECT_LT(exec->y(), glide->y()) << "the command band comes first";
    const auto texts = [](QWidget* band) {
        QStringList out;
        for (auto* l : band->findChildren<QLabel*>())
            out << l->text();
        return out;
    };
    EXPECT_TRUE(texts(exec).contains("Kovra is running commands"));
    EXPECT_TRUE(texts(glide).contains("Pointer paused: typing at this computer"));

    // An empty reason still shows the band; none hides it.
    yield = "";
    host.healTickNow();
    EXPECT_TRUE(texts(glide).contains("Pointer paused: "));
    yield.reset();
    host.healTickNow();
    EXPECT_FALSE(glide->isVisible());
}

TEST_F(PanelFixture, ClicksOpenCloseAndGuardThePanelAndTheMenuHasItsRows)
{
    HostController host(services());
    AppPresence presence(defaults, false);
    SimStatusItem* sim = nullptr;
    presence.makeStatusItem = [&] {
        auto item = std::make_unique<SimStatusItem>();
        sim = item.get();
        return item;
    };
    MenuBarPanel panel(presence);
    ASSERT_TRUE(panel.install([&] { return new HostPanel(host, theme, {}); }));
    ASSERT_TRUE(sim);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    sim->setGeometry(QRect(screen.right() - 40, screen.top(), 22, 22));

    sim->click(StatusItem::Button::left, sim->geometry().center());
    ASSERT_TRUE(panel.popover() && panel.popover()->isVisible());
    const QRect frame = panel.popover()->geometry();
    EXPECT_EQ(frame.top(), screen.top() + 22) << "hangs under the icon";
    EXPECT_TRUE(screen.contains(frame)) << "never off screen";
    EXPECT_TRUE(panel.popover()->windowFlags() & Qt::Popup);
    // Return pressed in the panel just opened is its Start/Stop: no control took the focus first.
    QTest::keyClick(panel.popover()->windowHandle(), Qt::Key_Return);
    EXPECT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s)) << "Return starts the host";

    // A second click closes it; one at once after that is refused; later it opens again.
    sim->click(StatusItem::Button::left, sim->geometry().center());
    ASSERT_TRUE(test::pumpUntil([&] { return !panel.popover(); }, 2s)) << "released after close";
    sim->click(StatusItem::Button::left, sim->geometry().center());
    EXPECT_FALSE(panel.popover()) << "the reopen guard";
    QTest::qWait(int(MenuBarPanel::kReopenGuard * 1000) + 50);
    sim->click(StatusItem::Button::left, sim->geometry().center());
    EXPECT_TRUE(panel.popover());
    panel.togglePanel();

    std::unique_ptr<QMenu> menu(panel.buildMenu());
    QStringList rows;
    for (QAction* a : menu->actions())
        rows << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(rows,
        QStringList({ "Open " + AppPresence::appName(), "Open Kovra Panel", "-", "Show In", "-",
            "Lock with Kovra Lock", "-", "Quit Kovra" }));
}

// Sharing started again from the open tray panel on screens of three heights, then the computer's
// address changing to ones of every length while it shows. A rebuild first gives the panel its
// full height, so its sections are about as tall as their room: sections whose width followed the
// scroll bar broke an address line differently with the bar than without it, and were resized to
// and fro without end (a crash). Each rebuild settles: the sections are as tall as their rows (or
// their room), the bar shows exactly when they are taller, the cards keep their right edge.
TEST_F(PanelFixture, TheOpenPanelSettlesAfterEachRebuildForAddressesOfEveryLength)
{
    HostController host(services());
    AppPresence presence(defaults, false);
    SimStatusItem* sim = nullptr;
    presence.makeStatusItem = [&] {
        auto item = std::make_unique<SimStatusItem>();
        sim = item.get();
        return item;
    };
    MenuBarPanel panel(presence);
    // The tray panel's own cards: the connect card (its addresses and phone words) and the startup card.
    ASSERT_TRUE(panel.install([&] {
        HostPanelParts parts;
        parts.settings = defaults;
        parts.lanSecret = [] { return std::string("0123456789abcdef"); };
        return new HostPanel(host, theme, std::move(parts));
    }));
    ASSERT_TRUE(sim);
    host.start();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing() && !host.webLinks().empty(); }, 5s));

    // Addresses of 7 to 15 characters: the address link grows by one monospaced letter (less than
    // the bar's width) a step.
    const std::vector<std::string> addresses { "1.2.3.4", "10.2.3.4", "10.20.3.4", "10.20.30.4",
        "10.20.30.41", "172.20.30.41", "172.200.30.41", "172.200.130.41", "172.200.130.141" };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The icon at the screen's top, a quarter down, and just above its middle: rooms of the whole
    // screen, three quarters of it and a half.
    for (const int down : { 0, screen.height() / 4, screen.height() / 2 - 40 }) {
        sim->setGeometry(QRect(screen.right() - 40, screen.top() + down, 22, 22));
        // A click opens it once the guard after the last close has passed.
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                if (!panel.popover())
                    sim->click(StatusItem::Button::left, sim->geometry().center());
                return panel.popover() && panel.popover()->isVisible();
            },
            2s));
        QWidget* popover = panel.popover();
        auto* hostPanel = popover->findChild<HostPanel*>();
        auto* scroll = popover->findChild<QScrollArea*>(QStringLiteral("kovra.access.hostPanelScroll"));
        auto* start = popover->findChild<QPushButton*>(QStringLiteral("kovra.access.startStop"));
        auto* card = popover->findChild<QWidget*>(QStringLiteral("kovra.access.connectCard"));
        auto* link
            = popover->findChild<ui::home::ElidedLabel*>(QStringLiteral("kovra.access.browserAddressLink"));
        ASSERT_TRUE(hostPanel && scroll && start && card && link);
        QWidget* sections = scroll->widget();
        QScrollBar* bar = scroll->verticalScrollBar();
        const auto settled = [&](const std::string& what) {
            SCOPED_TRACE(what + ", the icon " + std::to_string(down) + " px down");
            test::drainEvents();
            const QSize size = sections->size();
            const int most = bar->maximum();
            const int rows = sections->layout()->totalHeightForWidth(sections->width());
            const int shown = scroll->viewport()->height();
            EXPECT_EQ(size.height(), std::max(rows, shown)) << "as tall as its rows, or its room";
            EXPECT_EQ(most, std::max(0, rows - shown));
            EXPECT_EQ(bar->isVisible(), rows > shown) << "a bar exactly when the rows are taller";
            EXPECT_EQ(card->mapTo(hostPanel, card->rect().topRight()).x() + 1, hostPanel->width() - 16)
                << "the card keeps its right edge, the bar or none";
            EXPECT_TRUE(screen.contains(popover->geometry()));
            test::drainEvents();
            EXPECT_EQ(sections->size(), size) << "laid out once more after it settled";
            EXPECT_EQ(bar->maximum(), most);
        };
        // Sharing started again from the panel.
        start->click();
        ASSERT_TRUE(test::pumpUntil([&] { return !host.publishing(); }, 5s));
        start->click();
        ASSERT_TRUE(test::pumpUntil([&] { return host.publishing() && !host.webLinks().empty(); }, 5s));
        settled("started again");
        // The computer's address changes while the panel shows.
        for (const auto& address : addresses) {
            host.setLanIP(address);
            ASSERT_EQ(link->fullText().toStdString(), host.webLinks().back());
            settled(address);
        }
        popover->close();
        ASSERT_TRUE(test::pumpUntil([&] { return !panel.popover(); }, 2s));
    }
    host.stop();
}

// Pixels of `image` within 30 per channel of `colour`.
int near(const QImage& image, const QColor& colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::abs(c.red() - colour.red()) <= 30 && std::abs(c.green() - colour.green()) <= 30
                && std::abs(c.blue() - colour.blue()) <= 30;
        }
    return n;
}

TEST_F(PanelFixture, GrabsOfEachHostPhase)
{
    auto permissions = std::make_shared<platform::SimPermissions>();
    permissions->setScreenCapture(true);
    permissions->setAccessibility(true);
    auto s = services();
    s.permissions = permissions;
    HostController host(std::move(s));
    HostPanelParts parts;
    parts.settings = defaults;
    parts.lanSecret = [] { return std::string("c2VjcmV0"); };
    HostPanel panel(host, theme, std::move(parts));
    panel.refreshOnShow();
    panel.show();
    const QColor accent = theme.scheme().accent;
    struct Case {
        const char* what;
        bool publishing;
        int viewers;
        QColor pill; ///< the pill's dot and label
        bool startFilled; ///< the Start button on the accent (else Stop on the card)
    };
    const Case cases[] = {
        { "off", false, 0, Brand::ink3(), true },
        { "ready", true, 0, Brand::ok(), false },
        { "viewed by one", true, 1, accent, false },
        { "viewed by three", true, 3, accent, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.setPublishing(c.publishing);
        host.setViewers(c.viewers);
        QCoreApplication::processEvents();
        const QImage shot = panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
        auto* pill = child<QWidget>(panel, "kovra.access.livePill");
        auto* startStop = child<QPushButton>(panel, "kovra.access.startStop");
        const QImage pillShot = shot.copy(pill->geometry());
        const QImage buttonShot = shot.copy(startStop->geometry());
        EXPECT_GE(near(pillShot, c.pill), 6) << "the pill in its colour";
        const int area = buttonShot.width() * buttonShot.height();
        EXPECT_EQ(near(buttonShot, accent) > area / 2, c.startFilled);
        EXPECT_EQ(near(buttonShot, Brand::card()) > area / 2, !c.startFilled);
        // The cards by their conditions: the connect card always, no permissions card while both
        // grants are there, the browser section only with a web link and PIN.
        EXPECT_TRUE(child<QWidget>(panel, "kovra.access.connectCard")->isVisible());
        EXPECT_EQ(child<QWidget>(panel, "kovra.access.pairingQR")->size(),
            QSize(ConnectCard::kQrSide + 16, ConnectCard::kQrSide + 16))
            << "the code at its side on its white plate, never squeezed";
        EXPECT_FALSE(child<QWidget>(panel, "kovra.access.permissionsCard")->isVisible());
        EXPECT_FALSE(child<QWidget>(panel, "kovra.access.browserLink")->isVisible());
        EXPECT_TRUE(child<QWidget>(panel, "kovra.access.startupCard")->isVisible());
        EXPECT_TRUE(child<QWidget>(panel, "kovra.access.commandStrip")->isVisible());
    }

    // Another colour scheme while the panel is open: the pill, the Start fill, the mark and the
    // strip's verbs take its accents at once.
    auto* mark = panel.findChild<DivezoZedMark*>();
    ASSERT_TRUE(mark);
    const QRect markRect(mark->mapTo(&panel, QPoint(0, 0)), mark->size());
    const QColor accent2 = theme.scheme().accent2;
    EXPECT_GE(near(panel.grab().toImage().convertToFormat(QImage::Format_RGB32).copy(markRect), accent2), 6);
    host.setPublishing(false);
    host.setViewers(0);
    theme.select("ember");
    const QColor ember = theme.scheme().accent;
    ASSERT_NE(ember, accent);
    QCoreApplication::processEvents();
    const QImage shot = panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect button = child<QWidget>(panel, "kovra.access.startStop")->geometry();
    // The fill is the accent as deep as white words need it (4.5:1).
    EXPECT_GT(near(shot.copy(button), Brand::readableOn(ember, Qt::white)), button.width() * button.height() / 2);
    EXPECT_EQ(near(shot.copy(button), Brand::readableOn(accent, Qt::white)), 0);
    auto* strip = child<QWidget>(panel, "kovra.access.commandStrip");
    EXPECT_GE(near(shot.copy(strip->geometry()), theme.scheme().accent2), 6) << "the verbs in the new accent";
    EXPECT_GE(near(shot.copy(markRect), theme.scheme().accent2), 6) << "the mark in the new accent2";
    EXPECT_EQ(near(shot.copy(markRect), accent2), 0);
}

// What an address line shows of `full` keeps `mustRead` (the address, its port, the PIN a person
// reads out) whole, on two lines if it must, losing at most the start of a name.
void expectReadable(ui::home::ElidedLabel& line, const QString& mustRead)
{
    const QFontMetrics metrics(line.font());
    const int room = line.contentsRect().width();
    const QStringList lines = line.text().split(QLatin1Char('\n'));
    for (const QString& l : lines)
        EXPECT_LE(metrics.horizontalAdvance(l), room) << l.toStdString();
    QString shown = lines.join(QString());
    if (shown.startsWith(QChar(0x2026)))
        shown.remove(0, 1); // a name's start given up
    EXPECT_TRUE(line.fullText().endsWith(shown)) << line.text().toStdString();
    EXPECT_TRUE(shown.contains(mustRead)) << line.text().toStdString();
    // The panel lays its sections out again once the line's height changed.
    EXPECT_TRUE(test::pumpUntil([&] { return line.height() >= metrics.height() * int(lines.size()); }, 2s))
        << "each line in the row: " << line.height();
}

// The browser's two addresses (by name and by the LAN address, each with the PIN) are often wider
// than the panel: each keeps what a person reads out whole, and the Copy buttons give them whole.
TEST_F(PanelFixture, TheBrowserAddressesKeepTheirAddressPortAndPinReadable)
{
    auto s = services();
    s.loopbackOnly = false;
    const std::string port = std::to_string(s.gatewayPort);
    HostController host(std::move(s));
    host.setLanIP("127.0.0.1"); // stands in for the LAN address: nothing leaves loopback
    HostPanelParts parts;
    parts.settings = defaults;
    parts.lanSecret = [] { return std::string("c2VjcmV0"); };
    HostPanel panel(host, theme, std::move(parts));
    panel.show();
    host.startWebViewer();
    ASSERT_TRUE(host.webURL() && host.webPIN());
    QCoreApplication::processEvents();
    auto* byName = child<ui::home::ElidedLabel>(panel, "kovra.access.browserLink");
    auto* byAddress = child<ui::home::ElidedLabel>(panel, "kovra.access.browserAddressLink");
    ASSERT_TRUE(byName && byName->isVisible() && byAddress && byAddress->isVisible());
    const QString tail = QString::fromStdString(":" + port + "/?pin=" + *host.webPIN());
    expectReadable(*byName, QStringLiteral(".local") + tail);
    expectReadable(*byAddress, QStringLiteral("127.0.0.1") + tail);

    // A LAN address and a computer's name as long as people's are, in the same line of the panel.
    struct Case {
        const char* full;
        const char* mustRead;
    };
    const Case cases[] = {
        { "http://192.168.100.200:7883/?pin=482913", "192.168.100.200:7883/?pin=482913" },
        { "http://10.0.0.7:7883/?pin=482913", "10.0.0.7:7883/?pin=482913" },
        { "http://marguerites-workstation.local:7883/?pin=482913", "workstation.local:7883/?pin=482913" },
        { "http://the-studio-machine-on-the-second-floor-by-the-window.local:7883/?pin=482913",
            ".local:7883/?pin=482913" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full);
        byAddress->setFullText(QString::fromLatin1(c.full));
        QCoreApplication::processEvents();
        expectReadable(*byAddress, QString::fromLatin1(c.mustRead));
    }
    expectFitsThePanel(panel);
}

TEST_F(PanelFixture, BringBackRowFollowsTheLeaseSettings)
{
    HostController host(services());
    struct Case {
        const char* what;
        bool lease;
        std::optional<std::string> id;
        std::optional<std::string> name;
        std::optional<QString> row;
        QString link;
    };
    const Case cases[] = {
        { "lease off", false, "3f2a9c1d0b7e", "Attic", std::nullopt, {} },
        { "no backbone stored", true, std::nullopt, "Attic", std::nullopt, {} },
        { "named", true, "3f2a9c1d0b7e", "Attic", "Bring Attic here",
            "kovradesktop://focus?host=3f2a9c1d0b7e" },
        { "name absent", true, "3f2a9c1d0b7e", std::nullopt, "Bring Mac Studio here",
            "kovradesktop://focus?host=3f2a9c1d0b7e" },
        { "an id a link cannot hold", true, "a b&c", "Odd", "Bring Odd here",
            "kovradesktop://focus?host=a%20b%26c" },
        { "a name with an ampersand shows it", true, "3f2a9c1d0b7e", "Tom & Jerry", "Bring Tom && Jerry here",
            "kovradesktop://focus?host=3f2a9c1d0b7e" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaults.setBool("multi_device_lease", c.lease);
        defaults.remove("lease_backbone_host");
        defaults.remove("lease_backbone_name");
        if (c.id)
            defaults.setString("lease_backbone_host", *c.id);
        if (c.name)
            defaults.setString("lease_backbone_name", *c.name);
        std::vector<QString> links;
        HostPanelParts parts;
        parts.settings = defaults;
        parts.bringBack = [&](const QUrl& link) { links.push_back(link.toString(QUrl::FullyEncoded)); };
        HostPanel panel(host, theme, std::move(parts));
        panel.show();
        auto* row = child<QPushButton>(panel, "kovra.access.bringBackbone");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->isVisible(), c.row.has_value());
        if (!c.row)
            continue;
        EXPECT_EQ(row->text(), *c.row);
        EXPECT_LT(child<QWidget>(panel, "kovra.access.controlAnother")->y(), row->y());
        row->click();
        EXPECT_EQ(links, std::vector<QString>({ c.link }));
    }
}

TEST(CommandStrip, StatusLineTable)
{
    struct Case {
        QString stored;
        std::optional<QString> line;
    };
    const Case cases[] = {
        { "", std::nullopt },
        { " \n\t ", std::nullopt },
        { "checked 09:12 · v0.37.0 is ready to install", "v0.37.0 is ready to install" },
        { "checked 09:12 · Kovra Desktop is up to date", std::nullopt },
        { "all up to date here", std::nullopt },
        { "checked at nine", "checked at nine" },
        { "  downloading v0.37.0 (12 %)  ", "downloading v0.37.0 (12 %)" },
        { "checked 09:12 · a · b", "a · b" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        EXPECT_EQ(stripStatusText(c.stored), c.line);
    }
}

TEST_F(PanelFixture, CommandStripActsAndFollowsTheUpdaterStatus)
{
    AppSeams::shared().reset();
    AppSeams::shared().clearRecorded();
    HostController host(services());
    int opened = 0;
    int quits = 0;
    HostPanelParts parts;
    parts.openMainWindow = [&] { ++opened; };
    parts.quit = [&] { ++quits; };
    parts.settings = defaults;
    HostPanel panel(host, theme, std::move(parts));
    panel.show();
    auto* strip = child<QWidget>(panel, "kovra.access.commandStrip");
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->width(), 320) << "edge to edge";
    EXPECT_GE(strip->y() + strip->height(), panel.height() - 1) << "at the foot";

    child<QPushButton>(panel, "kovra.access.dashboard")->click();
    child<QPushButton>(panel, "kovra.access.checkForUpdates")->click();
    child<QPushButton>(panel, "kovra.access.lockButton")->click();
    // The tip names the key the app menu binds to Settings.
    QMenuBar bar;
    const auto opener = std::exchange(ui::appOpenSettings(), [] {});
    ui::addAppMenu(bar);
    ui::appOpenSettings() = opener;
    const auto* bound = bar.findChild<QAction*>(QStringLiteral("openSettings"));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->shortcut(), QKeySequence(QStringLiteral("Meta+,")));
    EXPECT_EQ(child<QPushButton>(panel, "kovra.access.settingsButton")->toolTip(), "Settings  Super+,");
    child<QPushButton>(panel, "kovra.access.settingsButton")->click();
    child<QPushButton>(panel, "kovra.access.quit")->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(AppSeams::shared().recorded(),
        std::vector<std::string>({ "updater: check now (interactive)",
            "host lock: engage by the menu-bar panel", "settings window: open" }));

    // The status line follows the stored status while the panel is open.
    auto* status = child<QLabel>(panel, "kovra.access.updateStatusLine");
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->isVisible());
    defaults.setString("kmm.updateStatus", "checked 09:12 · v0.37.0 is ready to install");
    ASSERT_TRUE(test::pumpUntil([&] { return status->isVisible(); }, 3s));
    EXPECT_EQ(status->text(), "v0.37.0 is ready to install");
    EXPECT_EQ(status->toolTip(), "checked 09:12 · v0.37.0 is ready to install");
    defaults.setString("kmm.updateStatus", "checked 09:20 · Kovra Desktop is up to date");
    ASSERT_TRUE(test::pumpUntil([&] { return !status->isVisible(); }, 3s));
    const auto versions = panel.findChildren<QLabel*>("kovra.access.versionLine");
    ASSERT_FALSE(versions.isEmpty());
    EXPECT_EQ(versions.front()->toolTip(), "checked 09:20 · Kovra Desktop is up to date");
    AppSeams::shared().reset();
}

TEST_F(PanelFixture, PermissionsCardFollowsTheGrants)
{
    AppSeams::shared().clearRecorded();
    auto permissions = std::make_shared<platform::SimPermissions>();
    // A grant once seen stays confirmed for a controller's life: a fresh one per case.
    const auto makeHost = [&] {
        auto s = services();
        s.permissions = permissions;
        s.timings.permissionPollPass = 100ms;
        return std::make_unique<HostController>(std::move(s));
    };
    struct Case {
        bool screen;
        bool ax;
        bool card;
    };
    const Case cases[]
        = { { false, true, true }, { true, false, true }, { false, false, true }, { true, true, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.screen) + std::to_string(c.ax));
        permissions->setScreenCapture(c.screen);
        permissions->setAccessibility(c.ax);
        auto host = makeHost();
        HostPanel panel(*host, theme, {});
        panel.refreshOnShow();
        panel.show();
        auto* card = child<QWidget>(panel, "kovra.access.permissionsCard");
        ASSERT_TRUE(card);
        EXPECT_EQ(card->isVisible(), c.card);
        if (!c.card)
            continue;
        auto* screenRow = child<QWidget>(*card, "kovra.access.permScreen");
        auto* axRow = child<QWidget>(*card, "kovra.access.permAccessibility");
        EXPECT_EQ(screenRow->findChild<QPushButton*>("grant")->isVisible(), !c.screen);
        EXPECT_EQ(screenRow->findChild<QLabel*>("granted")->isVisible(), c.screen);
        EXPECT_EQ(axRow->findChild<QPushButton*>("grant")->isVisible(), !c.ax);
        EXPECT_TRUE(child<QPushButton>(*card, "kovra.access.permWizard")->isVisible());
    }
    // Granting while the panel is open (the poll a "Grant" starts) takes the card away.
    permissions->setScreenCapture(false);
    permissions->setAccessibility(true);
    auto host = makeHost();
    HostPanel panel(*host, theme, {});
    panel.refreshOnShow();
    panel.show();
    auto* card = child<QWidget>(panel, "kovra.access.permissionsCard");
    child<QPushButton>(*child<QWidget>(*card, "kovra.access.permScreen"), "grant")->click();
    EXPECT_EQ(AppSeams::shared().recorded().front(), "permissions: ask for screen recording");
    permissions->setScreenCapture(true);
    EXPECT_TRUE(test::pumpUntil([&] { return !card->isVisible(); }, 8s));
}

TEST_F(PanelFixture, ViewingCardListsALegsViewerAndItsDisconnectEmptiesTheRoom)
{
    // A host leg's admission on the stand-in media server with a viewer room of the client
    // package; removal goes through that server's room service, as on the host.
    test::InProcessServer::Options media;
    media.secret = LanAuth::secret();
    test::InProcessServer server(media);
    ASSERT_TRUE(server.start());
    test::ServerTestRooms rooms { server };
    auto& remover = ParticipantRemoval::remover();
    const auto saved = remover;
    remover = ParticipantRemoval::Remover { ViewerRemoval::remover() };
    Floor floor;
    HostLease lease;
    LegRoster roster;
    MacSeatRegistry seats;
    SessionAdmission::ManualOpenLedger ledger;
    AdmissionLeg::Options o;
    o.floor = &floor;
    o.lease = &lease;
    o.roster = &roster;
    o.seats = &seats;
    o.ledger = &ledger;
    o.leaseEnabled = [] { return false; };
    o.multiViewer = [] { return true; };
    o.connectedURL = server.url();
    parlane::RoomOptions hostOptions;
    hostOptions.singlePeerConnection = true;
    auto hostRoom = rooms.make(nullptr, std::nullopt, hostOptions);
    auto admission = AdmissionLeg::create(hostRoom, std::make_shared<LegPublisher>(), o);
    rooms.connect(*hostRoom, server.memberToken("mac-host-lan"));
    admission->adoptPresentParticipants();

    auto viewing = ViewingDevices::fedBy(roster);
    HostController host(services());
    HostPanelParts parts;
    parts.settings = defaults;
    parts.viewing = viewing.get();
    HostPanel panel(host, theme, std::move(parts));
    panel.show();
    auto* card = child<QWidget>(panel, "kovra.access.viewingDevices");
    auto* subtitle = child<QLabel>(panel, "kovra.access.panelSubtitle");
    ASSERT_TRUE(card && subtitle);
    EXPECT_TRUE(card->isHidden());
    host.start();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s));

    auto viewerRoom = rooms.make();
    rooms.connect(*viewerRoom, server.memberToken("ios-viewer-1"));
    host.setViewers(1); // what the leg's viewer count tells the host
    ASSERT_TRUE(test::pumpUntil([&] { return subtitle->text() == "iPhone or iPad connected"; }, 10s))
        << subtitle->text().toStdString();
    EXPECT_TRUE(card->isVisible());
    QPushButton* disconnect = nullptr;
    for (auto* b : card->findChildren<QPushButton*>())
        if (b->accessibleName() == "Disconnect iPhone or iPad")
            disconnect = b;
    ASSERT_TRUE(disconnect);
    // Below the shortcut rows, above the cards.
    test::drainEvents();
    EXPECT_GT(card->y(), child<QWidget>(panel, "kovra.access.controlAnother")->geometry().bottom());
    EXPECT_LT(card->geometry().bottom(), child<QWidget>(panel, "kovra.access.startupCard")->y());

    disconnect->click();
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return hostRoom->remoteParticipants().count(parlane::ParticipantIdentity("ios-viewer-1")) == 0;
        },
        10s));
    EXPECT_TRUE(test::pumpUntil([&] { return card->isHidden(); }, 10s));
    EXPECT_TRUE(viewing->devices().empty());
    EXPECT_EQ(subtitle->text(), "1 device connected"); // no list: the host's own count
    admission->retire();
    remover = saved;
}

} // namespace
} // namespace kovra
