#include "../../viewer/connect/scripted_http.h"
#include "app/services/app_seams.h"
#include "app/shell/brand.h"
#include "app/shell/notification_center.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/screen_sharing_link.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/ui/input/immersion_hud.h"
#include "app/ui/input/immersion_menu.h"
#include "app/ui/picture_chip.h"
#include "app/ui/ribbon/glyph_reveal.h"
#include "app/ui/ribbon/ribbon_bar.h"
#include "app/ui/ribbon/system_shortcut.h"
#include "app/ui/session/about_window.h"
#include "app/ui/session/device_picker.h"
#include "app/ui/session/session_window.h"
#include "app/ui/session/session_windows.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/host_look.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/model/apple_host.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/picture/connect_card.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/support/picture_fit.h"
#include "platform/network_interfaces.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/window_frame_probe.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace kovra::ui;
using kovra::viewer::ManualClock;
using kovra::viewer::control::ManualTimers;

namespace {

template <typename Condition> bool waitUntil(Condition condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (condition())
            return true;
        QTest::qWait(50);
    }
    return condition();
}

// Everything a session window needs, on a manual clock and the simulated window manager unless a
// test swaps them.
struct WindowRig {
    kovra::test::TempHome home;
    kovra::platform::Defaults defaults = kovra::platform::Defaults::standard();
    kovra::viewer::QualityStore quality { defaults };
    kovra::viewer::BudgetStore budget { defaults };
    kovra::viewer::ConstantFPSStore cfps { defaults };
    ManualClock clock;
    ManualTimers timers { clock };
    kovra::viewer::NotificationCenter center;
    kovra::platform::SimWindowSystem sim;
    std::vector<std::string> lines;
    std::vector<std::string> opened; // Screen Sharing addresses handed on
    const QWidget* front = nullptr;

    SessionScreen::Services screenServices()
    {
        SessionScreen::Services s { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {}, {} };
        s.openScreenSharing = [this](const std::string& address) {
            return openScreenSharing(address, [&](const kovra::platform::ProcessSpec& launch) {
                opened.push_back(launch.arguments.at(0));
                return true;
            });
        };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.isFront = [this](const QWidget* screen) { return screen == front; };
        return s;
    }
    SessionWindow::Services windowServices(kovra::platform::WindowSystem& windows,
        kovra::viewer::control::ControlTimers& windowTimers, const kovra::viewer::Clock& windowClock)
    {
        SessionWindow::Services s { screenServices(),
            WindowStateLearner::Services { windows, defaults, windowTimers, windowClock,
                [] { return qtDisplayAreas(); }, [this](const std::string& line) { lines.push_back(line); } },
            {}, {}, {}, {}, {} };
        return s;
    }
    bool logged(const std::string& part) const
    {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

SessionRequest studio()
{
    return { "mac-1", "Studio", "https://relay.example/s?room=r1", "studio.local", false, false };
}

} // namespace

TEST(SessionScreen, ControlTextsGoToTheNativeSeatElseThePageElseNowhere)
{
    WindowRig rig;
    SessionScreen screen(
        { "u", "Studio", std::nullopt, false, "mac-1", false, {} }, new QWidget, rig.screenServices());
    std::vector<std::string> native, scripts;
    bool nativeTakes = false;
    screen.injectControl(R"({"t":"listApps"})"); // no seat at all: dropped
    screen.bridge()->nativeSend = [&](const std::string& json) {
        native.push_back(json);
        return nativeTakes;
    };
    screen.bridge()->runPageScript = [&](const std::string& script) { scripts.push_back(script); };
    screen.injectControl(R"({"t":"text","s":"a'b\"é"})");
    nativeTakes = true;
    screen.injectControl(R"({"t":"listApps"})");
    EXPECT_EQ(native.size(), 2u);
    ASSERT_EQ(scripts.size(), 1u) << "taken by the native seat: not sent twice";
    EXPECT_EQ(scripts[0],
        "window.kovraInject && window.kovraInject(JSON.parse(decodeURIComponent('"
        "%7B%22t%22%3A%22text%22%2C%22s%22%3A%22a%27b%5C%22%C3%A9%22%7D')))");
}

TEST(SessionScreen, ViewSizeIsSentOnceAfterHalfASecondOfQuiet)
{
    WindowRig rig;
    QWidget window;
    auto* screen = new SessionScreen({ "u", "Studio", std::nullopt, false, "mac-1", false, {} }, new QWidget,
        rig.screenServices(), &window);
    std::vector<std::string> sent;
    screen->bridge()->nativeSend = [&](const std::string& json) {
        sent.push_back(json);
        return true;
    };
    for (int i = 0; i < 10; ++i) {
        screen->resize(1000 + i, 700);
        screen->reportViewSize(false);
        rig.timers.advance(0.1);
    }
    EXPECT_TRUE(sent.empty());
    rig.timers.advance(0.4);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"t":"viewSize","pxW":1009,"pxH":700})");
    EXPECT_TRUE(rig.logged("viewSize: session window shows 1009x700 px for Studio"));
    screen->resize(100, 700); // 100 px is not enough
    screen->reportViewSize(true);
    rig.timers.advance(1);
    EXPECT_EQ(sent.size(), 1u);
}

TEST(SessionScreen, MenuNoticesActOnlyForTheScreenInFrontAndTheLockTextStays34Seconds)
{
    WindowRig rig;
    SessionScreen a(
        { "u", "Studio", "studio.local", false, "mac-1", false, {} }, new QWidget, rig.screenServices());
    bool closedB = false;
    SessionScreen b({ "u", "Den", "den.local; reboot", false, "mac-2", false, [&] { closedB = true; } },
        new QWidget, rig.screenServices());
    std::vector<std::string> toA, toB;
    a.bridge()->nativeSend = [&](const std::string& j) { return toA.push_back(j), true; };
    b.bridge()->nativeSend = [&](const std::string& j) { return toB.push_back(j), true; };
    rig.front = &b;
    rig.center.post("kovraMenuInject", std::string(R"({"t":"floor","a":"take"})"));
    EXPECT_TRUE(toA.empty());
    EXPECT_EQ(toB, std::vector<std::string> { R"({"t":"floor","a":"take"})" });

    rig.center.post("kovraMenuSwitchApple");
    EXPECT_TRUE(rig.opened.empty()) << "an address with shell text is never handed on";
    EXPECT_FALSE(closedB);
    rig.front = &a;
    rig.center.post("kovraMenuSwitchApple");
    EXPECT_EQ(rig.opened, std::vector<std::string> { "vnc://studio.local" });

    a.flashLockHUD("Keyboard came back to this computer\nthe lock timed out.");
    rig.timers.advance(3.0);
    a.flashLockHUD("again");
    rig.timers.advance(3.0);
    EXPECT_EQ(a.lockHUD(), "again");
    rig.timers.advance(0.5);
    EXPECT_EQ(a.lockHUD(), std::nullopt);
}

// The keyboard notice can come while the session still connects: it keeps clear of the connect
// card's words in the middle, in each of the card's looks, and is in the middle over a picture.
TEST(SessionScreen, TheKeyboardNoticeKeepsClearOfTheConnectCardsWords)
{
    WindowRig rig;
    const auto notice = *ImmersionHUD::message(kovra::viewer::CaptureLevel::immersive, "deskpc", std::nullopt);
    using kovra::ConnectCardStyle;
    for (const auto style : { ConnectCardStyle::bleed, ConnectCardStyle::rail, ConnectCardStyle::ring }) {
        SCOPED_TRACE(kovra::ConnectCardStyles::rawValue(style));
        auto* picture = new QWidget;
        auto* card = new ConnectCard(kovra::ThemeStore::shared(), "deskpc", 2, std::nullopt, {}, style, picture);
        SessionScreen screen(
            { "u", "deskpc", std::nullopt, false, "mac-1", false, {} }, picture, rig.screenServices());
        screen.resize(1280, 800);
        screen.show();
        card->setGeometry(picture->rect());
        card->grab(); // painted, as it is before any notice comes
        const QRect words(
            card->mapTo(&screen, card->paintedContent().topLeft()), card->paintedContent().size());
        ASSERT_FALSE(words.isEmpty());
        screen.flashLockHUD(notice);
        const QRect shown = screen.hud()->geometry();
        EXPECT_FALSE(shown.intersects(words)) << "notice " << shown.top() << "-" << shown.bottom()
                                              << ", words " << words.top() << "-" << words.bottom();
        EXPECT_TRUE(screen.rect().contains(shown));
        EXPECT_LE(std::abs(shown.center().x() - screen.rect().center().x()), 1);
        card->hide();
        screen.flashLockHUD(notice);
        const QPoint off = screen.hud()->geometry().center() - screen.rect().center();
        EXPECT_LE(off.manhattanLength(), 2) << "over a picture: the middle";
    }
}

// The notice stays clear of the card's words when they move while it shows: the next step's card
// (whose label wraps where "Found" did not) and a window that grows to full screen, at the sizes
// a session window takes, in each of the card's looks.
TEST(SessionScreen, TheKeyboardNoticeStaysClearOfTheCardsWordsAsTheyMove)
{
    WindowRig rig;
    const auto notice
        = *ImmersionHUD::message(kovra::viewer::CaptureLevel::immersive, "deskpc", std::nullopt);
    using kovra::ConnectCardStyle;
    struct Road {
        const char* what;
        QSize from, to;
        bool nextStep;
    };
    const Road roads[] = {
        { "the next step's card at 1280x800", { 1280, 800 }, { 1280, 800 }, true },
        { "the next step's card at 1024x768", { 1024, 768 }, { 1024, 768 }, true },
        { "the next step's card at 640x480", { 640, 480 }, { 640, 480 }, true },
        { "a window that grows to full screen", { 1024, 640 }, { 1280, 800 }, false },
        { "a window that shrinks", { 1280, 800 }, { 800, 520 }, false },
    };
    for (const auto style : { ConnectCardStyle::bleed, ConnectCardStyle::rail, ConnectCardStyle::ring })
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(kovra::ConnectCardStyles::rawValue(style)) + ", " + road.what);
            auto* picture = new QWidget;
            auto* column = new QVBoxLayout(picture);
            column->setContentsMargins(0, 0, 0, 0);
            auto* card = new ConnectCard(kovra::ThemeStore::shared(), "deskpc", road.nextStep ? 1 : 2,
                std::nullopt, {}, style, picture);
            column->addWidget(card);
            SessionScreen screen(
                { "u", "deskpc", std::nullopt, false, "mac-1", false, {} }, picture, rig.screenServices());
            screen.resize(road.from);
            screen.show();
            QCoreApplication::processEvents();
            card->grab(); // painted before the notice comes
            screen.flashLockHUD(notice);
            if (road.nextStep) {
                delete card; // the surface drops a step's card for the next one's
                card = new ConnectCard(
                    kovra::ThemeStore::shared(), "deskpc", 2, std::nullopt, {}, style, picture);
                column->addWidget(card);
                card->show();
            } else {
                screen.resize(road.to);
            }
            QCoreApplication::processEvents();
            ASSERT_EQ(card->size(), picture->size());
            card->grab(); // its next paint
            const QRect words(
                card->mapTo(&screen, card->paintedContent().topLeft()), card->paintedContent().size());
            ASSERT_FALSE(words.isEmpty());
            ASSERT_TRUE(screen.hud()->isVisible());
            const QRect shown = screen.hud()->geometry();
            EXPECT_FALSE(shown.intersects(words)) << "notice " << shown.top() << "-" << shown.bottom()
                                                  << ", words " << words.top() << "-" << words.bottom();
            EXPECT_TRUE(screen.rect().contains(shown));
        }
}

// The front session's record (the menus, the bar and the ribbon read it) ends with the screen
// that opened it, not with a screen behind it; the Session menu's Reconnect is noted there, so
// the picture coming back is timed from it.
TEST(SessionScreen, TheFrontSessionsRecordEndsWithItsScreenAndNotesAReconnect)
{
    WindowRig rig;
    auto& telemetry = kovra::SessionTelemetry::shared();
    telemetry.sessionClosed();
    QWidget windowA, windowB;
    auto* a = new SessionScreen({ "u", "Studio", std::nullopt, false, "mac-1", false, {} }, new QWidget,
        rig.screenServices(), &windowA);
    windowA.show();
    EXPECT_EQ(telemetry.sessionName, "Studio");
    auto* b = new SessionScreen(
        { "u", "Den", std::nullopt, false, "mac-2", false, {} }, new QWidget, rig.screenServices(), &windowB);
    windowB.show();
    EXPECT_EQ(telemetry.sessionName, "Den");

    rig.front = b;
    b->bridge()->nativeReconnect = [] {};
    telemetry.reconnectRequestedAt.reset();
    rig.center.post("kovraMenuReconnect");
    EXPECT_TRUE(telemetry.reconnectRequestedAt);

    delete a;
    EXPECT_EQ(telemetry.sessionName, "Den") << "a screen behind leaves the front record";
    delete b;
    EXPECT_EQ(telemetry.sessionName, std::nullopt);
    EXPECT_EQ(telemetry.activeDeviceId, std::nullopt);
}

// Closing windows while their waits are pending: the full-screen steps, the app list and the
// quality passes must neither run against the freed window nor be lost silently before it goes.
TEST(SessionWindow, ClosingMidWaitLeavesNoStepBehind)
{
    WindowRig rig;
    for (int round = 0; round < 3; ++round) {
        auto services = rig.windowServices(rig.sim, rig.timers, rig.clock);
        services.alwaysFullScreen = round == 1;
        std::vector<std::string> sent;
        auto window = std::make_unique<SessionWindow>(studio(), new QWidget, services);
        window->screen().bridge()->nativeSend
            = [&sent](const std::string& j) { return sent.push_back(j), true; };
        window->show();
        rig.timers.advance(0.05 + round);
        window->close();
        const size_t afterClose = sent.size();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"t":"listApps"})"), 2)
            << "still due: sent at once";
        EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"t":"constantFps","on":false})"), 3);
        window.reset();
        rig.timers.advance(30);
        EXPECT_EQ(sent.size(), afterClose);
    }
}

TEST(SessionWindow, CarriesTheSessionMenuAndAStartedSessionAsksForListsAndQuality)
{
    WindowRig rig;
    auto services = rig.windowServices(rig.sim, rig.timers, rig.clock);
    services.menuFacts = [] {
        SessionMenuFacts f;
        f.sessionName = "Studio";
        return f;
    };
    std::vector<std::string> failover;
    services.sessionOpened = [&](const std::string& d) { failover.push_back("opened " + d); };
    services.sessionClosed = [&](const std::string& d) { failover.push_back("closed " + d); };
    SessionRequest request = studio();
    request.autoStarted = true;
    SessionWindow window(request, new QWidget, services);
    std::vector<std::string> sent;
    window.screen().bridge()->nativeSend = [&](const std::string& j) { return sent.push_back(j), true; };
    window.show();
    EXPECT_EQ(window.windowTitle(), "Studio");
    EXPECT_GE(window.minimumWidth(), 720);
    EXPECT_GE(window.minimumHeight(), 480);
    EXPECT_FALSE(window.screen().controlOn()) << "a session the app opened itself starts view only";
    ASSERT_EQ(window.menuBar()->actions().size(), 3);
    EXPECT_EQ(window.menuBar()->actions()[0]->text(), "Session");
    EXPECT_EQ(window.menuBar()->actions()[0]->menu()->actions()[0]->text(), "Reconnect to Studio");
    EXPECT_EQ(window.menuBar()->actions()[1]->text(), "View");
    EXPECT_EQ(window.menuBar()->actions()[2]->menu()->actions()[0]->text(), "About Kovra Desktop");
    rig.timers.advance(3.0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"t":"listApps"})"), 1);
    rig.timers.advance(9.5);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"t":"listApps"})"), 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"t":"constantFps","on":false})"), 3);
    window.close();
    EXPECT_EQ(failover, (std::vector<std::string> { "opened mac-1", "closed mac-1" }));
}

// A window's services for "Studio" in front, with the picture fit and the fit switch.
static SessionWindow::Services studioMenuServices(
    WindowRig& rig, kovra::viewer::PictureFit& fit, kovra::viewer::MacFitPreference& macFit)
{
    auto services = rig.windowServices(rig.sim, rig.timers, rig.clock);
    services.menuFacts = [] {
        SessionMenuFacts f;
        f.sessionName = "Studio";
        return f;
    };
    services.fit = &fit;
    services.macFit = &macFit;
    return services;
}

// The View menu: the picture fit commands reach the session's seat, and Enter/Exit Full Screen
// with ⌃⌘F toggles the window as the person's own choice, its title following the state. Each road
// into and out of full screen (the menu, its chord typed, the bar's button) is logged as the one
// taken, with the state it enters or leaves.
TEST(SessionWindow, TheViewMenuFitsThePictureAndItsChordLeavesFullScreen)
{
    WindowRig rig;
    kovra::viewer::PictureFit fit(rig.defaults, rig.center);
    kovra::viewer::MacFitPreference macFit(rig.defaults, rig.center);
    auto services = studioMenuServices(rig, fit, macFit);
    std::vector<std::string> sent; // outlives the window, whose bridge writes into it
    SessionWindow window(studio(), new QWidget, services);
    window.screen().bridge()->nativeSend = [&](const std::string& j) { return sent.push_back(j), true; };
    window.show();
    rig.front = &window.screen();

    QMenu* view = window.menuBar()->actions().at(1)->menu();
    ASSERT_TRUE(view);
    emit view->aboutToShow();
    const auto items = view->actions();
    // Picture Fit, the fit switch, a divider, full screen, and after another divider the window
    // picker, shown only while the session offers it.
    ASSERT_EQ(items.size(), 6);
    EXPECT_EQ(items[5]->objectName(), QStringLiteral("openTarnwell"));
    EXPECT_FALSE(items[5]->isVisible()) << "no session here lends windows";
    int pickerOpened = 0;
    window.screen().setOpenTarnwell([&] { ++pickerOpened; }, [] { return true; });
    emit view->aboutToShow();
    EXPECT_TRUE(items[4]->isVisible() && items[5]->isVisible());
    EXPECT_EQ(items[5]->text(), QStringLiteral("Tarnwell: Bring a Window Over…"));
    items[5]->trigger();
    EXPECT_EQ(pickerOpened, 1);
    ASSERT_TRUE(items[0]->menu());
    EXPECT_TRUE(items[0]->menu()->isEnabled()) << "a session is in front";
    EXPECT_TRUE(items[2]->isSeparator());
    QAction* full = window.fullScreenAction();
    ASSERT_EQ(items[3], full);
    EXPECT_EQ(full->text(), "Enter Full Screen");
    EXPECT_EQ(full->shortcut(), QKeySequence(Qt::CTRL | Qt::META | Qt::Key_F));
    EXPECT_EQ(SystemShortcut::search(window.menuBar(), "toggleFullScreen"), QStringLiteral("⌃⌘F"));
    EXPECT_EQ(full->toolTip(),
        "Studio fills this screen; ⌃⌘F or this item again leaves full screen. Esc goes to "
        "Studio.");

    items[0]->menu()->actions().at(1)->trigger(); // Fill Window
    EXPECT_EQ(fit.mode(), kovra::viewer::PictureFitMode::fill);
    EXPECT_NE(std::find(sent.begin(), sent.end(), R"({"t":"fit","mode":"fill"})"), sent.end());

    full->trigger();
    ASSERT_TRUE(rig.sim.state(window.winId())->fullScreen);
    EXPECT_TRUE(rig.logged("viewer: Enter Full Screen in the View menu for 'Studio': entering full screen"));
    emit view->aboutToShow();
    EXPECT_EQ(full->text(), "Exit Full Screen");
    rig.clock.advance(0.5);
    full->trigger();
    EXPECT_FALSE(rig.sim.state(window.winId())->fullScreen);
    EXPECT_TRUE(rig.logged("viewer: Exit Full Screen in the View menu for 'Studio': leaving full screen"));
    EXPECT_TRUE(rig.logged("left full screen: the person's choice (the View menu)"));

    // The chord typed, in and out; then the bar's button in and the chord out.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 5000));
    const auto chord = [&] {
        rig.clock.advance(0.5);
        QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier | Qt::MetaModifier);
    };
    const auto bar = [&] {
        rig.clock.advance(0.5);
        window.screen().toggleWindowFullScreen();
    };
    struct Road {
        std::function<void()> take;
        bool full;
        std::string line, exit;
    };
    const Road roads[] = {
        { chord, true, "viewer: the full-screen chord Ctrl+Super+F for 'Studio': entering full screen", "" },
        { chord, false, "viewer: the full-screen chord Ctrl+Super+F for 'Studio': leaving full screen",
            "left full screen: the person's choice (the full-screen chord)" },
        { bar, true, "viewer: the full screen button for 'Studio': entering full screen", "" },
        { bar, false, "viewer: the full screen button for 'Studio': leaving full screen",
            "left full screen: the person's choice (the full screen button)" },
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.line);
        rig.lines.clear();
        road.take();
        EXPECT_EQ(rig.sim.state(window.winId())->fullScreen, road.full);
        EXPECT_TRUE(rig.logged(road.line)) << ::testing::PrintToString(rig.lines);
        if (!road.exit.empty()) {
            EXPECT_TRUE(rig.logged(road.exit)) << ::testing::PrintToString(rig.lines);
        }
        EXPECT_FALSE(rig.logged("View menu")) << ::testing::PrintToString(rig.lines);
    }
}

// The menus as a person opens them: every entry in this platform's words, titles in title case
// and no code names.
TEST(SessionWindow, ItsMenusAsShownSayOnlyThisPlatformsWords)
{
    WindowRig rig;
    kovra::viewer::PictureFit fit(rig.defaults, rig.center);
    kovra::viewer::MacFitPreference macFit(rig.defaults, rig.center);
    auto services = studioMenuServices(rig, fit, macFit);
    PlatformTextFilter* filter = PlatformTextFilter::install();
    SessionWindow window(studio(), new QWidget, services);
    window.screen().bridge()->nativeSend = [](const std::string&) { return true; };
    window.screen().setOpenTarnwell([] {}, [] { return true; });
    window.show();
    rig.front = &window.screen();
    QStringList shown, wrong;
    std::function<void(QMenu*)> open = [&](QMenu* menu) {
        emit menu->aboutToShow();
        menu->popup(window.geometry().center());
        QCoreApplication::processEvents();
        for (const ShownText& text : shownTexts(menu)) {
            shown.append(text.text);
            if (const QStringList words = foreignWords(text.text, text.verbatim); !words.isEmpty())
                wrong.append(text.where + ": \"" + text.text + "\" says " + words.join(", "));
        }
        for (QAction* action : menu->actions())
            if (action->menu() && action->isVisible())
                open(action->menu());
        menu->hide();
    };
    for (QAction* top : window.menuBar()->actions())
        if (top->menu())
            open(top->menu());
    window.close();
    delete filter;
    const QString all = shown.join("\n");
    EXPECT_TRUE(all.contains(QStringLiteral("\nBring a Window Over…"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("Fit the Other Computer to This Screen"))) << all.toStdString();
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join("\n").toStdString();
}

TEST(SessionWindow, OpensTheWayHeLeftItOnTheSimulatedManager)
{
    WindowRig rig;
    auto services = rig.windowServices(rig.sim, rig.timers, rig.clock);
    {
        SessionWindow window(studio(), new QWidget, services);
        window.show();
        window.keeper().toggleFullScreenByHim(FullScreenAsk::Asker::menu);
        EXPECT_TRUE(rig.sim.state(window.winId())->fullScreen);
        rig.clock.advance(0.5);
        window.keeper().toggleFullScreenByHim(FullScreenAsk::Asker::menu);
        EXPECT_TRUE(rig.logged("left full screen: the person's choice (the View menu)"));
        rig.sim.minimize(window.winId());
        EXPECT_TRUE(SessionDisplayState::read(rig.defaults, "mac-1").minimized());
    }
    // The app reopening it keeps it minimised; the manager ignoring the first try gets a second.
    rig.sim.grants = false;
    SessionRequest automatic = studio();
    automatic.autoStarted = true;
    SessionWindow again(automatic, new QWidget, services);
    again.show();
    EXPECT_EQ(again.keeper().lastDecision().kind, OpeningDecision::Kind::stayMinimized);
    rig.timers.advance(1.6);
    EXPECT_TRUE(rig.logged("did not minimize on try 1; trying once more"));
    rig.sim.grants = true;
    rig.timers.advance(0.1);
    rig.sim.minimize(again.winId());
    rig.timers.advance(2);
    EXPECT_FALSE(rig.logged("did not minimize on try 2"));
}

TEST(SessionWindow, FullScreenIsTriedAgainUntilSixTries)
{
    WindowRig rig;
    rig.sim.grants = false; // a manager that never takes it
    auto services = rig.windowServices(rig.sim, rig.timers, rig.clock);
    services.alwaysFullScreen = true;
    SessionWindow window(studio(), new QWidget, services);
    window.show();
    for (int i = 0; i < 80; ++i)
        rig.timers.advance(0.5);
    EXPECT_EQ(window.keeper().owedTries(), 6);
    EXPECT_EQ(std::count(rig.sim.requests.begin(), rig.sim.requests.end(), "fullscreen on"), 12);
    EXPECT_TRUE(rig.logged("try 6 of 6"));
    EXPECT_TRUE(window.keeper().owed());
}

// The primary display comes back while the window sits full screen on the side display: one
// check after the burst of changes, out of full screen as the app's own move, placed on the
// primary, and back into full screen there, since it was in full screen before the move.
TEST(SessionWindow, MovesHomeWhenThePrimaryComesBack)
{
    WindowRig rig;
    const auto area = [](const char* uuid, QRect frame) {
        DisplayArea a;
        a.uuid = uuid;
        a.number = uint32_t(frame.x() + 1);
        a.frame = frame;
        a.visible = frame.adjusted(0, 25, 0, 0);
        a.name = uuid;
        return a;
    };
    const DisplayArea primary = area("PRIMARY", { 0, 0, 1920, 1080 });
    const DisplayArea side = area("SIDE", { 1920, 0, 1280, 1024 });
    std::vector<DisplayArea> screens { side };
    auto services = rig.windowServices(rig.sim, rig.timers, rig.clock);
    services.windows.screens = [&] { return screens; };
    SessionWindow window(studio(), new QWidget, services);
    window.show();
    ASSERT_TRUE(side.frame.contains(window.geometry().center()));
    window.keeper().toggleFullScreenByHim(FullScreenAsk::Asker::menu);
    ASSERT_TRUE(rig.sim.state(window.winId())->fullScreen);
    const QSize size = window.size();

    screens = { primary, side };
    for (int i = 0; i < 5; ++i)
        window.keeper().screensChanged();
    rig.timers.advance(1.4);
    EXPECT_FALSE(rig.logged("moving home"));
    rig.timers.advance(0.2);
    EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                  [](const std::string& l) { return l.find("moving home") != std::string::npos; }),
        1);
    EXPECT_TRUE(rig.logged(
        "'Studio' moving home to PRIMARY, the primary display (that display just arrived; it is on SIDE)"));
    EXPECT_TRUE(rig.logged("left full screen: not the person's choice (Kovra's own move)"));
    EXPECT_FALSE(SessionDisplayState::read(rig.defaults, "mac-1").mode(std::string("SIDE"))
        == std::optional<DisplayMode>(DisplayMode::windowed))
        << "the app's own exit is not the person's choice";
    rig.timers.advance(0.5);
    EXPECT_FALSE(window.keeper().movingHome());
    EXPECT_TRUE(primary.visible.contains(window.geometry())) << "placed on the primary";
    EXPECT_EQ(window.size(), size);
    rig.timers.advance(0.3);
    EXPECT_TRUE(rig.sim.state(window.winId())->fullScreen) << "back in full screen on the primary";

    // Another display coming or going later moves nothing.
    screens = { primary };
    window.keeper().screensChanged();
    rig.timers.advance(2);
    EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                  [](const std::string& l) { return l.find("moving home") != std::string::npos; }),
        1);
}

// The picker over a viewer model whose listing and ladder are scripted (no pairing service here):
// rows in roster order by shown name, a row opened through the model into a session window, the
// roster listed again at each showing, and the local-network paths watched only while shown.
TEST(DevicePicker, ListsTheRosterAndOpensARowInASessionWindow)
{
    using namespace kovra::viewer;
    using kovra::ViewerDevice;
    kovra::test::TempHome home;
    auto device = [](const std::string& id, const std::string& name, std::optional<std::string> label) {
        ViewerDevice d;
        d.deviceId = id;
        d.name = name;
        d.platform = "mac";
        d.room = "kovra-" + id;
        d.label = std::move(label);
        return d;
    };
    std::vector<ViewerDevice> roster { device("m1", "Studio", std::nullopt),
        device("m2", "  Attic <b>&</b> ", std::string("  ")), device("m3", "Den", std::string(" Office ")) };
    int listings = 0;
    std::vector<std::string> minted;
    auto services = ViewerModelServices::standard();
    services.listDevices = [&]() -> QCoro::Task<kovra::ViewerAPI::DevicesWithEvidence> {
        ++listings;
        kovra::ViewerAPI::DevicesWithEvidence answer;
        answer.outcome.listed = true;
        answer.outcome.count = int(roster.size());
        answer.devices = roster;
        co_return answer;
    };
    services.mint
        = [&](ViewerDevice d, bool, parlane::CancelToken) -> QCoro::Task<kovra::ViewerAPI::ConnectResult> {
        minted.push_back(d.deviceId);
        co_return kovra::ViewerAPI::ConnectResult { QUrl(QStringLiteral("https://relay.example/s?room=kovra-")
                                                        + QString::fromStdString(d.deviceId)),
            std::nullopt };
    };
    services.appleHost = [](const ViewerDevice&) { return std::optional<std::string> {}; };
    services.lanHostname = [](const ViewerDevice&) { return std::optional<std::string> {}; };
    services.thisDeviceId = [] { return std::string(); };
    services.nativeCreds = [](const std::string&) { return std::optional<kovra::NativeSeatCreds> {}; };
    services.hasAdoptableSeat = [](const std::string&) { return false; };
    services.frontSessionWindow = [](const std::string&, const std::string&, OpenOrigin) { return false; };
    services.reserveOpen = [](const std::string&) { return true; };
    services.beginFreshSession = [](const std::string&, const std::string&) {};
    services.sleep = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    ViewerModel model(std::move(services));

    kovra::platform::SimBonjourBrowser browser;
    std::vector<SessionRequest> windows;
    DevicePicker picker(model, browser, [&](const SessionRequest& r) { windows.push_back(r); });
    std::vector<std::string> watched;
    int unwatched = 0;
    picker.setPathWatch({ [&](const std::string& host, uint16_t port) {
                             watched.push_back(host + ":" + std::to_string(port));
                         },
        [&] { ++unwatched; } });
    browser.announce({ "Studio", "studio.local.", 7883, {} });
    picker.show();
    ASSERT_TRUE(waitUntil([&] { return picker.rowTexts().size() == 3; }, 5000));
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(picker.rowTexts(), (std::vector<std::string> { "Studio", "Attic <b>&</b>", "Office" }));
    // A nickname given on this computer is the name a row shows, from the moment it is given.
    kovra::DeviceAliases::shared().set(std::string(" Loft "), "m1");
    EXPECT_EQ(picker.rowTexts(), (std::vector<std::string> { "Loft", "Attic <b>&</b>", "Office" }));
    kovra::DeviceAliases::shared().set(std::nullopt, "m1");
    EXPECT_EQ(picker.rowTexts().front(), "Studio");
    EXPECT_TRUE(browser.browsing());
    EXPECT_EQ(browser.type, "_kovramymac._tcp.");
    watched.clear(); // what the browse found as it started
    browser.announce({ "Attic", "attic.local.", 7883, {} });
    EXPECT_EQ(watched, (std::vector<std::string> { "attic.local.:7883", "studio.local.:7883" }));

    picker.openRow(5); // no such row: nothing
    picker.openRow(2);
    ASSERT_TRUE(waitUntil([&] { return !windows.empty(); }, 5000)) << "the row opened no session window";
    EXPECT_EQ(minted, (std::vector<std::string> { "m3" }));
    EXPECT_EQ(windows.front().deviceId, "m3");
    EXPECT_FALSE(windows.front().autoStarted) << "opened by the person";

    picker.hide();
    EXPECT_FALSE(browser.browsing());
    EXPECT_EQ(unwatched, 1);
    roster.pop_back();
    picker.show(); // listed again at every showing
    EXPECT_TRUE(waitUntil([&] { return picker.rowTexts().size() == 2; }, 5000));
    EXPECT_EQ(listings, 2);
}

namespace {

constexpr const char* kSessionWindowChild = "KOVRA_SESSION_WINDOW_CHILD";
// Set to openbox's path for the child that starts the window manager itself.
constexpr const char* kSessionWindowBareChild = "KOVRA_SESSION_WINDOW_BARE_CHILD";

} // namespace

// Runs as the child of the next test, on its Xvfb display under openbox: the real window manager
// takes the window into full screen and back, minimises it, and the next opening finds its place.
TEST(SessionWindowOnXChild, FullScreenMinimiseAndReopenAtItsPlace)
{
    if (qEnvironmentVariableIsEmpty(kSessionWindowChild))
        GTEST_SKIP() << "runs only as the child of the X display test";
    WindowRig rig;
    auto windows = kovra::platform::makeWindowSystem(kovra::platform::WindowSystemBackend::x11);
    ASSERT_TRUE(windows);
    ASSERT_TRUE(windows->managed());
    auto timers = kovra::viewer::control::ControlTimers::mainLoop();
    const auto& clock = kovra::viewer::Clock::system();
    auto services = rig.windowServices(*windows, *timers, clock);
    const auto state = [&](const QWidget& w) {
        return windows->state(w.winId()).value_or(kovra::platform::WindowState {});
    };
    QRect placed;
    {
        SessionWindow window(studio(), new QWidget, services);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
        ASSERT_EQ(window.menuBar()->actions().value(0)->text(), "Session");
        ASSERT_TRUE(window.menuBar()->isVisible());
        const auto pictureArea = [&] { return window.screen().geometry(); };
        EXPECT_GT(pictureArea().top(), 0) << "windowed, the menu bar is above the picture";
        window.keeper().enterFullScreen("a test asked");
        ASSERT_TRUE(waitUntil([&] { return state(window).fullScreen; }, 8000));
        ASSERT_TRUE(waitUntil([&] { return !window.keeper().owed(); }, 3000))
            << "the entry's notice settles the owed entry";
        // Every row of the display is the picture's: a host of this display's size shows one to one.
        EXPECT_TRUE(waitUntil([&] { return pictureArea() == QRect(0, 0, 1280, 1024); }, 5000))
            << "the picture has " << frameText(pictureArea()) << " of the full-screen window";
        EXPECT_FALSE(window.menuBar()->isVisible()) << "the menu bar stays in full screen";
        // The View menu's chord still reaches its command while the bar is hidden (counted here in
        // place of the window's own answer, so the window stays in full screen).
        QObject::disconnect(window.fullScreenAction(), &QAction::triggered, &window, nullptr);
        int chord = 0;
        QObject::connect(window.fullScreenAction(), &QAction::triggered, [&] { ++chord; });
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 5000))
            << "the full-screen window never became active";
        QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier | Qt::MetaModifier);
        EXPECT_EQ(chord, 1) << "the full-screen chord is lost with the menu bar";
        window.keeper().toggleFullScreenByHim(FullScreenAsk::Asker::barButton);
        ASSERT_TRUE(waitUntil([&] { return !state(window).fullScreen; }, 8000));
        EXPECT_TRUE(waitUntil(
            [&] { return rig.logged("left full screen: the person's choice (the full screen button)"); },
            3000));
        EXPECT_TRUE(waitUntil([&] { return window.menuBar()->isVisible() && pictureArea().top() > 0; }, 5000))
            << "leaving full screen did not bring the menu bar back";
        window.setGeometry(140, 120, 800, 600);
        ASSERT_TRUE(waitUntil(
            [&] { return SessionDisplayState::read(rig.defaults, "mac-1").frame() == window.geometry(); },
            5000))
            << frameText(window.geometry());
        placed = window.geometry();
        windows->minimize(window.winId());
        ASSERT_TRUE(waitUntil([&] { return state(window).minimized; }, 8000));
        ASSERT_TRUE(
            waitUntil([&] { return SessionDisplayState::read(rig.defaults, "mac-1").minimized(); }, 3000));
        window.close();
    }
    SessionWindow reopened(studio(), new QWidget, services); // opened by the person: not minimised
    reopened.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&reopened, 10000));
    EXPECT_FALSE(SessionDisplayState::read(rig.defaults, "mac-1").minimized());
    EXPECT_TRUE(waitUntil([&] { return reopened.geometry() == placed; }, 5000))
        << frameText(reopened.geometry()) << " vs " << frameText(placed);
    EXPECT_TRUE(rig.logged("(primary display; saved frame already there)"));
}

// Opens a session window remembered as big as the 1280x1024 display on the child's X server and
// hands it to `use` once exposed.
void withAWindowAsBigAsTheDisplay(const std::function<void(SessionWindow&)>& use)
{
    WindowRig rig;
    auto windows = kovra::platform::makeWindowSystem(kovra::platform::WindowSystemBackend::x11);
    ASSERT_TRUE(windows);
    auto timers = kovra::viewer::control::ControlTimers::mainLoop();
    const auto& clock = kovra::viewer::Clock::system();
    auto services = rig.windowServices(*windows, *timers, clock);
    SessionDisplayState record;
    record.saveFrame(QRect(0, 0, 1280, 1024), std::nullopt);
    ASSERT_TRUE(record.write(rig.defaults, "mac-1"));
    SessionWindow window(studio(), new QWidget, services);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
    use(window);
    window.close();
}

// The window manager's frame of `window` as the X server has it, kept in `seen`: true when it is
// framed (bigger than the client) and the frame lies inside the work area.
bool framedInsideTheWorkArea(const SessionWindow& window, std::optional<kovra::test::FrameOnScreen>& seen)
{
    seen = kovra::test::frameOnScreen(xcb_window_t(window.winId()));
    return seen && !seen->workArea.isEmpty() && seen->frame.size() != window.geometry().size()
        && seen->workArea.contains(seen->frame);
}

std::string frameWords(const std::optional<kovra::test::FrameOnScreen>& seen)
{
    return seen ? "frame " + kovra::test::rectWords(seen->frame) + " in the work area "
            + kovra::test::rectWords(seen->workArea)
                : std::string("never framed");
}

// A window remembered as big as this display opens under openbox with its whole frame in the work
// area (the title bar a person grabs it by on screen), and comes back there from full screen.
TEST(SessionWindowOnXChild, AWindowAsBigAsTheDisplayKeepsItsFrameOnScreen)
{
    if (qEnvironmentVariableIsEmpty(kSessionWindowChild))
        GTEST_SKIP() << "runs only as the child of the X display test";
    withAWindowAsBigAsTheDisplay([](SessionWindow& window) {
        std::optional<kovra::test::FrameOnScreen> seen;
        const auto inside = [&] { return framedInsideTheWorkArea(window, seen); };
        ASSERT_TRUE(waitUntil(inside, 8000)) << frameWords(seen);
        const QRect first = seen->frame;
        window.keeper().toggleFullScreenByHim(FullScreenAsk::Asker::barButton);
        ASSERT_TRUE(waitUntil([&] { return window.keeper().state().fullScreen; }, 8000));
        window.keeper().toggleFullScreenByHim(FullScreenAsk::Asker::barButton);
        ASSERT_TRUE(waitUntil([&] { return !window.keeper().state().fullScreen; }, 8000));
        EXPECT_TRUE(waitUntil([&] { return inside() && seen->frame == first; }, 8000))
            << "back from full screen: " << frameWords(seen) << ", first at " << kovra::test::rectWords(first);
    });
}

// A window remembered as big as the display, shown before the window manager runs (a session reopened
// at login, or a manager that frames it late under load): once the manager adopts and frames it, its
// whole frame comes inside the work area.
TEST(SessionWindowOnXBareChild, ShownBeforeTheWindowManagerItsFrameComesInsideOnceFramed)
{
    const QString openbox = qEnvironmentVariable(kSessionWindowBareChild);
    if (openbox.isEmpty())
        GTEST_SKIP() << "runs only as the child of the X display test";
    withAWindowAsBigAsTheDisplay([&](SessionWindow& window) {
        QProcess wm;
        wm.start(openbox, {});
        ASSERT_TRUE(wm.waitForStarted(5000));
        ASSERT_TRUE(kovra::test::waitForWindowManager(qEnvironmentVariable("DISPLAY").toStdString()));
        std::optional<kovra::test::FrameOnScreen> seen;
        EXPECT_TRUE(waitUntil([&] { return framedInsideTheWorkArea(window, seen); }, 8000)) << frameWords(seen);
        wm.terminate();
        wm.waitForFinished(3000);
    });
}

TEST(SessionWindowOnX, AWindowShownBeforeTheWindowManagerIsFramedInsideTheWorkArea)
{
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (openbox.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs openbox and Xvfb";
    kovra::test::XvfbServer xvfb(1280, 1024);
    ASSERT_TRUE(xvfb.ok());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert(kSessionWindowBareChild, openbox);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        { "--gtest_filter=SessionWindowOnXBareChild.*", "-platform", "xcb" });
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

// The person's road to the bar's full-screen button while Immersive: xdotool points at it on the
// real bar, its card names it, and its click takes the window into full screen under openbox.
TEST(SessionWindowOnXChild, TheBarsFullScreenButtonAnswersThePointerWhileImmersive)
{
    if (qEnvironmentVariableIsEmpty(kSessionWindowChild))
        GTEST_SKIP() << "runs only as the child of the X display test";
    kovra::test::TempHome home;
    auto& tap = kovra::viewer::SystemKeyTap::shared();
    tap.services().trusted = [] { return true; };
    tap.level.set(kovra::viewer::CaptureLevel::immersive);
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->resize(1100, 700);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    auto* ribbon = window->findChild<RibbonBar*>(QStringLiteral("sessionRibbon"));
    ASSERT_TRUE(ribbon) << "the window's bar is not the ribbon";
    QWidget* keys = ribbon->itemWidget(kovra::viewer::StripEntry::keys);
    ASSERT_TRUE(keys && keys->findChild<ImmersionMenu*>());
    ASSERT_TRUE(waitUntil(
        [&] {
            return keys->findChild<ImmersionMenu*>()->chip()->look().name
                == std::optional<std::string>("Immersive");
        },
        3000));
    QWidget* button = ribbon->itemWidget(kovra::viewer::StripEntry::fullscreen);
    ASSERT_TRUE(button);
    // A session opens in full screen unless the person said otherwise: the walk's state.
    ASSERT_TRUE(kovra::FullScreenPreference::alwaysForAll());
    const auto settled = [&](bool full) {
        return waitUntil(
            [&] {
                return window->keeper().state().fullScreen == full && window->isFullScreen() == full
                    && !window->keeper().owed() && button->isVisible()
                    && (window->geometry().width() == 1280) == full;
            },
            8000);
    };
    ASSERT_TRUE(settled(true)) << "the session never settled in full screen";
    // Immersive with the window in front: the keyboard grab is on, as in the walk.
    tap.sessionDidStart();
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return tap.tapRunning(); }, 5000)) << "Immersive took no keyboard grab";
    const auto xdotool = [](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("xdotool"), args);
        return p.waitForFinished(5000) && p.exitCode() == 0;
    };
    GlyphReveal* card = ribbon->revealLabel();
    ASSERT_TRUE(card);
    // Out of full screen by the button, then back in, each time pointed at where it is now.
    for (const bool fullAfter : { false, true }) {
        QCoreApplication::processEvents();
        const QPoint at = button->mapToGlobal(button->rect().center());
        ASSERT_TRUE(xdotool({ "mousemove", QString::number(at.x()), QString::number(at.y()) }));
        EXPECT_TRUE(waitUntil(
            [&] { return card->isVisible() && card->name().contains(QStringLiteral("Full Screen")); }, 5000))
            << "pointing at the button at " << at.x() << "," << at.y() << " showed no card naming it (card: '"
            << card->name().toStdString() << "', under the pointer: "
            << (QApplication::widgetAt(at) ? QApplication::widgetAt(at)->metaObject()->className() : "nothing")
            << ")";
        ASSERT_TRUE(xdotool({ "click", "1" }));
        ASSERT_TRUE(settled(fullAfter)) << "the button's click did not " << (fullAfter ? "enter" : "leave")
                                        << " full screen";
        // Moved off the bar, so the next pointing is a new hover.
        ASSERT_TRUE(xdotool({ "mousemove", "5", "1000" }));
        ASSERT_TRUE(waitUntil([&] { return !card->isVisible(); }, 5000));
    }
    tap.sessionDidEnd();
    tap.level.set(kovra::viewer::CaptureLevel::off);
    window->close();
}

TEST(SessionWindowOnX, OpenboxTakesItIntoFullScreenAndBackAndItReopensAtItsPlace)
{
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (openbox.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs openbox and Xvfb";
    kovra::test::XvfbServer xvfb(1280, 1024);
    ASSERT_TRUE(xvfb.ok());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.start(openbox, {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    kovra::test::waitForWindowManager(xvfb.display());
    env.insert(kSessionWindowChild, "1");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        { "--gtest_filter=SessionWindowOnXChild.*", "-platform", "xcb" });
    ASSERT_TRUE(child.waitForStarted(10000));
    const bool finished = child.waitForFinished(60000);
    wm.terminate();
    wm.waitForFinished(3000);
    ASSERT_TRUE(finished);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

TEST(SessionWindows, OneWindowPerRequestValue)
{
    kovra::test::TempHome home;
    int pictures = 0;
    SessionWindows windows([&](const SessionRequest&) {
        ++pictures;
        return new QWidget;
    });
    SessionWindow* first = windows.open(studio());
    EXPECT_EQ(windows.open(studio()), first) << "an open request is brought forward";
    SessionRequest renamed = studio();
    renamed.name = "Studio 2";
    SessionWindow* second = windows.open(renamed);
    EXPECT_NE(second, first) << "requests that differ in any field are two windows";
    EXPECT_EQ(pictures, 2);
    EXPECT_EQ(windows.windows().size(), 2u);
    second->close();
    EXPECT_EQ(windows.find(renamed), nullptr) << "a closed window is not brought back";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(windows.windows().size(), 1u);
}

// The app's session windows follow the key tap: a session that opens taking the keyboard says so
// (counted under "viewer.immersive.announced"), and each later level change flashes its notice,
// or, when the level has none, why a lock let the keyboard go.
TEST(SessionWindows, TheKeyTapsLevelFlashesTheImmersionNotice)
{
    kovra::test::TempHome home;
    auto& tap = kovra::viewer::SystemKeyTap::shared();
    tap.services().trusted = [] { return true; };
    tap.level.set(kovra::viewer::CaptureLevel::immersive);
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->show();
    auto* hud = window->findChild<ImmersionHUD*>();
    ASSERT_TRUE(hud) << "no window shows the notice";
    EXPECT_TRUE(hud->isVisible());
    EXPECT_EQ(hud->text().rfind("Immersive on Studio\n", 0), 0u) << hud->text();
    EXPECT_EQ(kovra::platform::Defaults::standard().integer("viewer.immersive.announced"), 1);

    tap.lockDropReason.set("the lock timed out");
    tap.level.set(kovra::viewer::CaptureLevel::off);
    EXPECT_EQ(hud->text(), "Keyboard came back to this computer\nthe lock timed out.");
    tap.level.set(kovra::viewer::CaptureLevel::locked);
    EXPECT_EQ(hud->text().rfind("Keyboard locked to Studio\n", 0), 0u) << hud->text();
    EXPECT_TRUE(hud->isVisible());
    tap.level.set(kovra::viewer::CaptureLevel::off);
    tap.lockDropReason.set(std::nullopt);
}

// A display or an app picked on the bar of an app's session window is recorded as the front
// session's choice, as a pick in the Session menu is: the launcher's "narrowed" mark and the
// menu's tick follow it.
TEST(SessionWindows, TheBarsDisplayAndAppPicksAreTheFrontSessionsChoice)
{
    kovra::test::TempHome home;
    auto& tel = kovra::SessionTelemetry::shared();
    std::vector<std::string> sent;
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->show();
    QCoreApplication::processEvents();
    window->screen().bridge()->nativeSend
        = [&sent](const std::string& json) { return sent.push_back(json), true; };
    tel.currentDisplay = 1;
    tel.focusedAppBundle.reset();

    auto actions = window->screen().ribbonActions();
    actions.selectDisplay(2);
    EXPECT_EQ(tel.currentDisplay, 2);
    actions.focusApp({ "Mail", "org.gnome.Evolution" });
    EXPECT_EQ(tel.focusedAppBundle, std::optional<std::string>("org.gnome.Evolution"));
    actions.wholeScreen();
    EXPECT_EQ(tel.focusedAppBundle, std::nullopt);
    EXPECT_EQ(sent.size(), 3u) << "each pick is sent to the host too";
    tel.currentDisplay = 0;
}

// "Keep only this" on the bar of an app's session window takes the floor and asks the host to drop
// each other viewer the host named, as the bar counts them.
TEST(SessionWindows, TheBarsKeepOnlyThisDropsTheOtherViewersTheHostNamed)
{
    kovra::test::TempHome home;
    auto& tel = kovra::SessionTelemetry::shared();
    std::vector<std::string> sent;
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->show();
    QCoreApplication::processEvents();
    window->screen().bridge()->nativeSend
        = [&sent](const std::string& json) { return sent.push_back(json), true; };
    tel.hostData(R"({"t":"occupants","list":[{"id":"web-1"}],"elsewhere":[{"id":"mac-2"}]})");
    ASSERT_EQ(tel.otherViewerCount(), 2);

    window->screen().ribbonActions().keepOnlyThis();
    EXPECT_EQ(sent,
        (std::vector<std::string> { R"({"t":"floor","a":"take"})", R"({"t":"dropViewer","vid":"web-1"})",
            R"({"t":"dropViewer","vid":"mac-2"})" }));
    tel.sessionClosed();
}

// A device chosen in a session window's bar opens its own window after the app's taskbar presence
// step, as one opened from the home window does.
TEST(SessionWindows, ADeviceChosenInTheBarOpensAfterTheTaskbarPresenceStep)
{
    kovra::test::TempHome home;
    std::vector<std::string> calls;
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    windows.sessionWillOpen
        = [&] { calls.push_back("presence, " + std::to_string(windows.windows().size()) + " open"); };
    kovra::ViewerDevice desk;
    desk.deviceId = "mac-2";
    desk.name = "Desk";
    windows.devicePorts().listDevices
        = [desk]() -> QCoro::Task<std::vector<kovra::ViewerDevice>> { co_return { desk }; };
    windows.devicePorts().connectURL = [&](kovra::ViewerDevice d) -> QCoro::Task<std::optional<std::string>> {
        calls.push_back("ladder " + d.deviceId);
        co_return "https://relay.example/s?room=" + d.deviceId;
    };
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->show();
    std::unique_ptr<DeviceStrip> strip(window->screen().deviceStrip(false, nullptr));
    ASSERT_TRUE(strip);
    strip->choose(desk);
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return windows.windows().size() == 2; }, std::chrono::seconds(10)))
        << "the chosen device opened no window";
    EXPECT_EQ(calls, (std::vector<std::string> { "ladder mac-2", "presence, 1 open" }));
    for (SessionWindow* open : windows.windows())
        open->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A device chosen in a session window's bar opens with the address the desktop's VNC viewer reaches
// it at, as one opened from the home window does: here the private tunnel's host, which owns the
// device's room and greets as a VNC server.
TEST(SessionWindows, ADeviceChosenInTheBarOpensWithItsScreenSharingAddress)
{
    using namespace kovra::viewer;
    kovra::test::TempHome home;
    // The tunnel host's gateway owns the room; its VNC port greets as a VNC server.
    kovra::test::ScriptedHttp gateway { [](const kovra::test::ScriptedRequest&) {
        return kovra::test::ScriptedAnswer {};
    } };
    QTcpServer vnc;
    ASSERT_TRUE(vnc.listen(QHostAddress::LocalHost));
    QObject::connect(&vnc, &QTcpServer::newConnection, &vnc, [&vnc] {
        while (QTcpSocket* peer = vnc.nextPendingConnection()) {
            QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
            peer->write("RFB 003.008\n");
        }
    });
    struct Restore {
        kovra::ViewerConnectServices saved = kovra::viewerConnectServices();
        ~Restore()
        {
            kovra::viewerConnectServices() = saved;
            AppleHost::RailProbe::reset();
            AppleHost::VncProbe::reset();
        }
    } restore;
    auto& services = kovra::viewerConnectServices();
    services.railHost = "127.0.0.1";
    services.gatewayPort = gateway.port();
    services.interfaces = [] {
        return std::vector<kovra::LocalInterface> { { "wg0", "wg0", kovra::PathMedium::wired,
            *kovra::platform::parseIpv4("10.77.0.5"), *kovra::platform::parseIpv4("255.255.255.0") } };
    };
    ManualClock clock;
    AppleHost::RailProbe::reset(&clock);
    AppleHost::VncProbe::reset(&clock, vnc.serverPort());
    kovra::ViewerDevice desk;
    desk.deviceId = "mac-2";
    desk.name = "Desk";
    desk.platform = "linux";
    desk.room = "kovra-mac-2";
    // The probes answer from their caches (never waiting): once both have answered.
    AppleHost::RailProbe::cachedAddress(desk.room);
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return AppleHost::RailProbe::cachedAddress(desk.room).has_value(); }));
    AppleHost::VncProbe::serves("127.0.0.1");
    ASSERT_TRUE(kovra::test::pumpUntil([] { return AppleHost::VncProbe::serves("127.0.0.1") == true; }));

    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    windows.devicePorts().listDevices
        = [desk]() -> QCoro::Task<std::vector<kovra::ViewerDevice>> { co_return { desk }; };
    windows.devicePorts().connectURL = [](kovra::ViewerDevice d) -> QCoro::Task<std::optional<std::string>> {
        co_return "https://relay.example/s?room=" + d.room;
    };
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->show();
    std::unique_ptr<DeviceStrip> strip(window->screen().deviceStrip(false, nullptr));
    ASSERT_TRUE(strip);
    strip->choose(desk);
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return windows.windows().size() == 2; }, std::chrono::seconds(10)))
        << "the chosen device opened no window";
    EXPECT_EQ(windows.windows()[1]->request().appleHost, std::optional<std::string>("127.0.0.1"));
    for (SessionWindow* open : windows.windows())
        open->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A closed session window lets a held update go in once nothing else is live.
TEST(SessionWindows, AClosedWindowArmsTheHeldUpdate)
{
    kovra::test::TempHome home;
    std::vector<std::string> armed;
    auto& seams = kovra::AppSeams::shared();
    seams.armUpdateWhenIdle = [&armed](const std::string& reason) { armed.push_back(reason); };
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    QPointer<SessionWindow> window = windows.open(studio());
    ASSERT_TRUE(window);
    window->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(armed.empty());
    window->close();
    ASSERT_TRUE(kovra::test::pumpUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !armed.empty();
    })) << "the closed window armed nothing";
    EXPECT_EQ(armed, (std::vector<std::string> { "the session window closed" }));
    seams.reset();
}

// The road link's and the automatic quality's steps of the session in front show in its picture
// chip and menus: a step down names the tier it stepped to, an automatic step its rung; a step of
// a session behind another one changes nothing in front.
TEST(SessionWindows, TheFrontSessionShowsTheTierItsRoadAndAutomaticStepsChose)
{
    kovra::test::TempHome home;
    auto& tel = kovra::SessionTelemetry::shared();
    auto& tiers = kovra::viewer::QualityStore::shared();
    auto& centre = kovra::viewer::NotificationCenter::shared();
    const std::string tierBefore = tiers.resolve("mac-1");
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->resize(1100, 600);
    window->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(tel.activeDeviceId, std::optional<std::string>("mac-1"));

    tiers.set("full", "mac-1");
    tel.quality = "full";
    centre.post("kovraRoadStep", "Studio", { { "step", "down" }, { "why", "the link lost packets" } });
    EXPECT_EQ(tiers.resolve("mac-1"), "balanced");
    EXPECT_EQ(tel.quality, "balanced");

    tiers.set("autoSharp", "mac-1");
    tel.quality = "autoSharp";
    tel.autoRung.clear();
    const nlohmann::json step { { "rung", "balanced@30" }, { "maxDim", 1920 }, { "cropDim", 1600 },
        { "fps", 30 }, { "chroma444", true }, { "action", "down" }, { "reason", "loss" } };
    centre.post("kovraAutoQualityStep", "Studio", step);
    EXPECT_EQ(tel.autoRung, "balanced@30");
    const auto said = kovra::viewer::PictureChipText::from(window->screen().pictureFacts());
    EXPECT_TRUE(said.reduced && said.autoRungWord) << "the chip says the picture was stepped down";

    // Another session comes in front: Studio's steps no longer write the front record.
    SessionRequest desk = studio();
    desk.deviceId = "mac-2";
    desk.name = "Desk";
    SessionWindow* other = windows.open(desk);
    ASSERT_TRUE(other);
    other->show();
    ASSERT_EQ(tel.activeDeviceId, std::optional<std::string>("mac-2"));
    const std::string frontQuality = tel.quality, frontRung = tel.autoRung;
    tiers.set("full", "mac-1");
    centre.post("kovraRoadStep", "Studio", { { "step", "down" }, { "why", "the link lost packets" } });
    centre.post("kovraAutoQualityStep", "Studio", step);
    EXPECT_EQ(tiers.resolve("mac-1"), "balanced");
    EXPECT_EQ(tel.quality, frontQuality);
    EXPECT_EQ(tel.autoRung, frontRung);
    // The shared record and store go back as the next case expects them.
    tel.quality = "full";
    tel.autoRung.clear();
    tiers.set(tierBefore, "mac-1");
}

namespace {

// The row titled `title` anywhere in `rows` (submenus searched too); an empty row when none is.
kovra::viewer::RibbonMenuRow rowTitled(
    const std::vector<kovra::viewer::RibbonMenuRow>& rows, const std::string& title)
{
    for (const auto& row : rows) {
        if (row.title == title)
            return row;
        if (auto found = rowTitled(row.children, title); !found.title.empty())
            return found;
    }
    return {};
}

} // namespace

// The bar's own menu in the app's session window, chosen as the person chooses it (the right-click
// menu of a bar item): each row does what it says to the real bar and window.
TEST(SessionWindows, TheBarMenuMovesFloatsStacksAndSizesTheRealBar)
{
    kovra::test::TempHome home;
    auto& tap = kovra::viewer::SystemKeyTap::shared();
    tap.services().trusted = [] { return true; };
    tap.level.set(kovra::viewer::CaptureLevel::off);
    auto& store = kovra::SessionBarStore::shared();
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->resize(900, 600);
    window->show();
    QCoreApplication::processEvents();
    SessionScreen& screen = window->screen();
    auto* ribbon = window->findChild<RibbonBar*>(QStringLiteral("sessionRibbon"));
    ASSERT_TRUE(ribbon) << "the window's bar is not the ribbon";
    // A secondary click on the bar opens its menu; every editable item's menu carries it too.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(1, 1), ribbon->mapToGlobal(QPoint(1, 1)));
    QCoreApplication::sendEvent(ribbon, &click);
    // The menu that opened (the picture chip, when a leg is known, holds a menu of its own).
    QMenu* popup = nullptr;
    for (auto* menu : ribbon->findChildren<QMenu*>())
        if (menu->isVisible())
            popup = menu;
    ASSERT_TRUE(popup) << "a secondary click on the bar opened no menu";
    // One list: begin() and end() of two copies of actions() walk two different lists.
    const QList<QAction*> shown = popup->actions();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
        [](const QAction* a) { return a->text() == QStringLiteral("Customize Bar…"); }));
    popup->close();
    bool carried = false;
    for (const auto entry : ribbon->entries())
        carried = carried || !rowTitled(ribbon->entryMenuRows(entry), "Customize Bar…").title.empty();
    EXPECT_TRUE(carried) << "no item's menu carries the bar's menu";
    const auto menu = [&] { return ribbon->barMenuRows(); };
    const auto choose = [&](const std::string& title) {
        const auto row = rowTitled(menu(), title);
        ASSERT_FALSE(row.title.empty()) << "no row " << title;
        kovra::viewer::chooseRibbonRow(row, ribbon->services());
        QCoreApplication::processEvents();
    };
    const auto container = [&] { return &screen.barContainer(); };

    // Float, lay out in a row, stack again: the bar lives in a panel of its own, turned each time.
    EXPECT_TRUE(rowTitled(menu(), "Put Bar Back in the Window").title.empty());
    choose("Float Bar in Its Own Window");
    ASSERT_TRUE(container()->detachedPanel());
    EXPECT_TRUE(store.detached());
    EXPECT_EQ(ribbon->window(), container()->detachedPanel()) << "the bar did not leave the window";
    EXPECT_TRUE(rowTitled(menu(), "Keep Below the Top Panel").title.empty()) << "offered while floating";
    const QWidget* column = container()->detachedPanel();
    choose("Lay Bar Out in a Row");
    EXPECT_FALSE(store.detachedVertical());
    ASSERT_TRUE(container()->detachedPanel());
    QCoreApplication::processEvents();
    EXPECT_NE(container()->detachedPanel(), column) << "a row needs a panel of its own";
    EXPECT_GT(ribbon->parentWidget()->sizeHint().width(), ribbon->parentWidget()->sizeHint().height());
    choose("Stack Bar in a Column");
    EXPECT_TRUE(store.detachedVertical());
    EXPECT_GT(ribbon->parentWidget()->sizeHint().height(), ribbon->parentWidget()->sizeHint().width());

    // A move puts the floating bar back into the window at the spot chosen.
    choose("Bottom left");
    EXPECT_FALSE(store.detached());
    EXPECT_EQ(container()->detachedPanel(), nullptr);
    EXPECT_EQ(ribbon->window(), window->window());
    EXPECT_EQ(store.placement().anchor, kovra::BarAnchor::bottomLeading);
    const QRect stage = ribbon->parentWidget()->rect();
    EXPECT_EQ(ribbon->geometry().left(), 8);
    EXPECT_EQ(ribbon->geometry().bottom(), stage.bottom() - 8);
    EXPECT_EQ(rowTitled(menu(), "Bottom left").symbol, "checkmark");

    // Below the menu bar: the top row keeps clear of the panel (32 points with none).
    choose("Top center");
    const int top = ribbon->geometry().top();
    EXPECT_NE(rowTitled(menu(), "Keep Below the Top Panel").symbol, "checkmark");
    choose("Keep Below the Top Panel");
    EXPECT_TRUE(store.belowMenuBar());
    EXPECT_EQ(ribbon->geometry().top(), top + 32);
    EXPECT_EQ(rowTitled(menu(), "Keep Below the Top Panel").symbol, "checkmark");
    choose("Keep Below the Top Panel");
    EXPECT_EQ(ribbon->geometry().top(), top);

    // The sizes: the smallest bar holds the search item alone.
    const auto full = ribbon->entries().size();
    choose("Smallest bar (search only)");
    EXPECT_EQ(store.size(), BarForm::micro);
    EXPECT_LT(ribbon->entries().size(), full);
    EXPECT_EQ(rowTitled(menu(), "Smallest bar (search only)").symbol, "checkmark");
    choose("Full bar");
    EXPECT_EQ(store.size(), BarForm::large);
    EXPECT_EQ(ribbon->entries().size(), full);

    // Touch size: the bar's items are drawn 1.75 times larger and the bar claims the room for them.
    const auto searchSize = [&] {
        const QWidget* search = ribbon->itemWidget(kovra::viewer::StripEntry::search);
        return search ? search->size() : QSize();
    };
    const QSize small = searchSize();
    const QSize barSmall = ribbon->size();
    ASSERT_FALSE(small.isEmpty());
    choose("Touch-Size Buttons");
    EXPECT_TRUE(store.touchSize());
    EXPECT_EQ(searchSize(), QSize(qRound(small.width() * 1.75), qRound(small.height() * 1.75)));
    EXPECT_GT(ribbon->height(), barSmall.height() * 3 / 2) << "the bar kept its old frame";
    EXPECT_EQ(rowTitled(menu(), "Touch-Size Buttons").symbol, "checkmark");
    choose("Touch-Size Buttons");
    EXPECT_EQ(searchSize(), small);
    EXPECT_EQ(ribbon->size(), barSmall);
}

// The hand-back row names the installed chord and gives the keyboard back; the host's profile rows
// change its settings and the window's edge follows a colour pick at once.
TEST(SessionWindows, TheBarMenuHandsTheKeyboardBackAndPicksTheHostsColour)
{
    kovra::test::TempHome home;
    auto& tap = kovra::viewer::SystemKeyTap::shared();
    tap.services().trusted = [] { return true; };
    tap.level.set(kovra::viewer::CaptureLevel::off);
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->resize(900, 600);
    window->show();
    QCoreApplication::processEvents();
    SessionScreen& screen = window->screen();
    const auto menu = [&] { return screen.barStyleMenu(); };
    EXPECT_EQ(menu().front().title, "Studio on This Computer")
        << "without a taken keyboard the host's profile leads";

    tap.level.set(kovra::viewer::CaptureLevel::immersive);
    const auto handBack = menu().front();
    EXPECT_EQ(handBack.title,
        "Give My Keyboard Back ("
            + kovra::viewer::describe(kovra::viewer::CaptureDecision::shared().releaseChord()) + ")");
    handBack.run();
    EXPECT_EQ(tap.level.get(), kovra::viewer::CaptureLevel::shortcuts);
    EXPECT_NE(menu().front().title.rfind("Give My Keyboard Back", 0), 0u);

    const auto defaults = kovra::platform::Defaults::standard();
    const int own = kovra::viewer::HostPalette::ownIndex("mac-1");
    const int other = (own + 4) % 10;
    const auto& swatch = kovra::viewer::HostPalette::swatches[std::size_t(other)];
    const QColor picked = QColor::fromRgbF(float(swatch.red), float(swatch.green), float(swatch.blue));
    rowTitled(menu(), std::string(swatch.name)).run();
    EXPECT_EQ(defaults.integer("kovra.host.color.mac-1"), other);
    ASSERT_TRUE(screen.hostEdge()->isVisible());
    EXPECT_EQ(screen.grab().toImage().pixelColor(1, 300).name(), picked.name())
        << "the edge kept the old colour";
    rowTitled(menu(), "Show the Host Color Edge").run();
    EXPECT_FALSE(screen.hostEdge()->isVisible());
    rowTitled(menu(), "Lock Keyboard When I View Studio Full Screen").run();
    EXPECT_TRUE(kovra::viewer::HostProfile::lockOnFullScreen(std::string("mac-1"), defaults));
    tap.level.set(kovra::viewer::CaptureLevel::off);
}

// The ribbon of the app's session window carries the picture quality chip beside the transport
// chip: it reads the front session's tier and the leg's tone, and a tier picked from its menu goes
// to the host and into the session record.
TEST(SessionWindows, TheRibbonCarriesThePictureChipAndItsTierPickReachesTheHost)
{
    kovra::test::TempHome home;
    auto& tel = kovra::SessionTelemetry::shared();
    tel.quality = "full";
    // The session opens at the tier kept for its device, and the record says so.
    const std::string before = kovra::viewer::QualityStore::shared().resolve("mac-1");
    kovra::viewer::QualityStore::shared().set("balanced", "mac-1");
    auto& transport = kovra::SessionTransport::shared();
    const auto legsBefore = transport.byRoom.get();
    transport.set("r1", { "LAN", "on this network", kovra::SessionTransport::Tone::best });
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->resize(1100, 600);
    window->show();
    QCoreApplication::processEvents();
    SessionScreen& screen = window->screen();
    auto* ribbon = window->findChild<RibbonBar*>(QStringLiteral("sessionRibbon"));
    ASSERT_TRUE(ribbon);
    PictureChip* chip = screen.pictureChip();
    ASSERT_TRUE(chip) << "no window places the picture chip";
    EXPECT_TRUE(ribbon->itemWidget(kovra::viewer::StripEntry::picture)->isAncestorOf(chip));
    EXPECT_TRUE(chip->isVisible());
    EXPECT_EQ(tel.quality, "balanced") << "the record kept another tier than the session opened at";
    EXPECT_EQ(chip->text().word, "Balanced");
    EXPECT_TRUE(chip->text().reducedOnAGoodPath) << "the leg's tone did not reach the chip";
    EXPECT_NE(chip->text().helpText.find("Click to change it."), std::string::npos);

    // A new tier in the record shows at the next figure refresh; the menu keeps the picker.
    tel.quality = "fast";
    screen.refreshFigures();
    EXPECT_EQ(chip->text().word, "Low Bandwidth");
    EXPECT_NE(chip->text().helpText.find("Click to change it."), std::string::npos);
    ASSERT_TRUE(chip->menu());
    QStringList titles;
    for (const QAction* a : chip->menu()->actions())
        if (!a->text().isEmpty())
            titles << a->text();
    EXPECT_EQ(titles,
        (QStringList {
            "Auto (Full Sharpness)", "Sharpest (native)", "Balanced (1920)", "✓ Low Bandwidth (1280)" }));

    std::vector<std::string> sent;
    screen.bridge()->nativeSend = [&](const std::string& json) { return sent.push_back(json), true; };
    chip->menu()->actions().at(1)->trigger();
    EXPECT_EQ(tel.quality, "full");
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.front().find(R"("t":"quality")"), std::string::npos) << sent.front();
    screen.bridge()->nativeSend = nullptr; // the sends due at teardown find no `sent`

    // While the seat has no picture (the host gone, a rejoin waiting) the chip's colour does not
    // say the picture is fine, and it comes back with the picture.
    ASSERT_EQ(chip->text().dot, kovra::viewer::ChipDot::ok);
    bool lost = true;
    screen.bridge()->pictureLost = [&] { return lost; };
    screen.refreshFigures();
    EXPECT_EQ(chip->text().dot, kovra::viewer::ChipDot::warn);
    EXPECT_EQ(chip->dotColor(), kovra::Brand::warn());
    EXPECT_NE(chip->text().helpText.find("no picture is arriving now"), std::string::npos)
        << chip->text().helpText;
    lost = false;
    screen.refreshFigures();
    EXPECT_EQ(chip->text().dot, kovra::viewer::ChipDot::ok);
    screen.bridge()->pictureLost = nullptr;
    tel.quality = "full";
    kovra::viewer::QualityStore::shared().set(before, "mac-1");
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    transport.byRoom.set(legsBefore); // later windows of this process know no leg for "r1"
}

// The keyboard item of the ribbon is the capture chip: it follows the key tap, and a click opens
// the immersion panel, whose tiles set the level while it stays open.
TEST(SessionWindows, TheKeysItemIsTheCaptureChipAndOpensTheImmersionPanel)
{
    kovra::test::TempHome home;
    auto& tap = kovra::viewer::SystemKeyTap::shared();
    tap.services().trusted = [] { return true; };
    tap.level.set(kovra::viewer::CaptureLevel::off);
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->resize(1100, 600);
    window->show();
    QCoreApplication::processEvents();
    auto* ribbon = window->findChild<RibbonBar*>(QStringLiteral("sessionRibbon"));
    ASSERT_TRUE(ribbon);
    QWidget* keys = ribbon->itemWidget(kovra::viewer::StripEntry::keys);
    ASSERT_TRUE(keys);
    auto* menu = keys->findChild<ImmersionMenu*>();
    ASSERT_TRUE(menu) << "the keyboard item is no capture chip";
    EXPECT_EQ(menu->chip()->look().name, std::optional<std::string>("Typing only"));
    tap.level.set(kovra::viewer::CaptureLevel::shortcuts);
    EXPECT_EQ(menu->chip()->look().name, std::optional<std::string>("System keys"))
        << "the chip missed the tap";
    EXPECT_EQ(menu->chip()->toolTip().toStdString(), menu->helpText());

    // A click on the chip, as the person makes it, opens the panel under it.
    QTest::mouseClick(menu->chip(), Qt::LeftButton, {}, QPoint(6, menu->chip()->height() / 2));
    ImmersionPanel* panel = menu->panel();
    ASSERT_TRUE(panel) << "the click opened no panel";
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->texts().contains(QStringLiteral("Keyboard → Studio")));
    QPushButton* immersive = nullptr;
    for (auto* b : panel->findChildren<QPushButton*>())
        if (b->text().endsWith(QStringLiteral("Immersive")))
            immersive = b;
    ASSERT_TRUE(immersive);
    const int shortPanel = panel->window()->height();
    immersive->click();
    EXPECT_EQ(tap.level.get(), kovra::viewer::CaptureLevel::immersive);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    ASSERT_TRUE(menu->panel());
    EXPECT_GT(menu->panel()->window()->height(), shortPanel) << "the hand-back row found no room";
    QPushButton* typing = nullptr;
    for (auto* b : menu->panel()->findChildren<QPushButton*>())
        if (b->text().endsWith(QStringLiteral("Typing only")))
            typing = b;
    ASSERT_TRUE(typing);
    typing->click();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    ASSERT_TRUE(menu->panel());
    EXPECT_EQ(menu->panel()->window()->height(), shortPanel) << "the popup kept the taller panel's room";
    EXPECT_EQ(menu->panel()->width(), 292);
    tap.level.set(kovra::viewer::CaptureLevel::immersive);
    EXPECT_EQ(menu->chip()->look().name, std::optional<std::string>("Immersive"));
    EXPECT_TRUE(menu->panel() && menu->panel()->isVisible()) << "a tile closed the panel";
    QTest::mouseClick(menu->chip(), Qt::LeftButton, {}, QPoint(6, menu->chip()->height() / 2));
    EXPECT_FALSE(menu->panel()) << "a second click left the panel open";
    tap.level.set(kovra::viewer::CaptureLevel::off);
}

// "Hide the Ribbon" puts the corner button in the ribbon's place, in this window and in the next
// one; the button's menu shows the ribbon again.
TEST(SessionWindows, HidingTheRibbonShowsTheCornerButtonUntilItsMenuShowsTheRibbon)
{
    kovra::test::TempHome home;
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->resize(900, 600);
    window->show();
    QCoreApplication::processEvents();
    SessionScreen& screen = window->screen();
    auto* ribbon = window->findChild<RibbonBar*>(QStringLiteral("sessionRibbon"));
    ASSERT_TRUE(ribbon);
    EXPECT_FALSE(screen.dock());
    const auto hide = rowTitled(ribbon->trayRows(), "Hide the Ribbon (Kovra button in a corner)");
    ASSERT_FALSE(hide.title.empty());
    kovra::viewer::chooseRibbonRow(hide, ribbon->services());
    QCoreApplication::processEvents();
    ASSERT_TRUE(screen.dock()) << "hiding the ribbon showed no corner button";
    EXPECT_TRUE(screen.dock()->puck()->isVisible());
    EXPECT_FALSE(ribbon->isVisible()) << "the ribbon stayed";
    EXPECT_EQ(screen.dock()->geometry(), ribbon->parentWidget()->rect())
        << "the dock does not fill the stage";
    const QRect puck = screen.dock()->puck()->geometry();
    EXPECT_GT(puck.left(), screen.dock()->width() / 2) << "the puck is not in the top right corner";
    EXPECT_LT(puck.top(), screen.dock()->height() / 2);
    EXPECT_EQ(kovra::platform::Defaults::standard().string("kovra.ribbonPresentation"),
        std::optional<std::string>("dock"));

    // The next window opens with the button too.
    SessionRequest other = studio();
    other.name = "Lab";
    SessionWindow* second = windows.open(other);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->screen().dock());

    const auto rows = screen.dock()->menuRows();
    EXPECT_FALSE(rowTitled(rows, "Send Clipboard to Studio").title.empty());
    const auto show = rowTitled(rows, "Show the Ribbon");
    ASSERT_FALSE(show.title.empty());
    kovra::viewer::chooseRibbonRow(show, {});
    QCoreApplication::processEvents();
    EXPECT_FALSE(screen.dock());
    EXPECT_TRUE(ribbon->isVisible()) << "the ribbon did not come back";
    EXPECT_EQ(kovra::platform::Defaults::standard().string("kovra.ribbonPresentation"),
        std::optional<std::string>("ribbon"));
}

// A session that opens with the keys kept here offers, once per host, to send them across.
TEST(SessionWindows, TheKeysHintShowsOncePerHostAndSwitchesToImmersive)
{
    kovra::test::TempHome home;
    auto& tap = kovra::viewer::SystemKeyTap::shared();
    tap.services().trusted = [] { return true; };
    kovra::platform::Defaults::standard().setString("viewer.capture.level", "shortcuts");
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* window = windows.open(studio());
    ASSERT_TRUE(window);
    window->resize(900, 600);
    window->show();
    QCoreApplication::processEvents();
    SessionScreen& screen = window->screen();
    ASSERT_TRUE(screen.hintBar()) << "the hint is not shown";
    EXPECT_TRUE(screen.hintBar()->isVisible());
    EXPECT_NE(screen.hintBar()->text().indexOf(QStringLiteral("Send them to Studio?")), -1);
    EXPECT_EQ(screen.hintBar()->geometry().bottom(), screen.height() - 27)
        << "not 26 points above the bottom";
    screen.hintBar()->actionButton()->click();
    EXPECT_EQ(tap.level.get(), kovra::viewer::CaptureLevel::immersive);
    QCoreApplication::processEvents();
    EXPECT_FALSE(screen.hintBar());

    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    kovra::platform::Defaults::standard().setString("viewer.capture.level", "shortcuts");
    SessionWindow* again = windows.open(studio());
    ASSERT_TRUE(again);
    again->show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(again->screen().hintBar()) << "the same host was offered the hint twice";
    tap.level.set(kovra::viewer::CaptureLevel::off);
}

// Every session window's app menu brings the app's main window forward ("Your Devices", Meta+0),
// its shortcut each window's own so that two windows do not make it ambiguous.
TEST(SessionWindows, TheAppMenuBringsTheMainWindowForward)
{
    kovra::test::TempHome home;
    int shown = 0;
    appShowMainWindow() = [&] { ++shown; };
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionRequest other = studio();
    other.name = "Lab";
    for (SessionWindow* window : { windows.open(studio()), windows.open(other) }) {
        ASSERT_TRUE(window);
        QMenu* app = nullptr;
        for (QAction* a : window->menuBar()->actions())
            if (a->text() == QStringLiteral("Kovra Desktop"))
                app = a->menu();
        ASSERT_TRUE(app);
        QAction* devices = nullptr;
        for (QAction* a : app->actions())
            if (a->text() == QStringLiteral("Your Devices"))
                devices = a;
        ASSERT_TRUE(devices) << "no Your Devices row in the app menu";
        EXPECT_EQ(devices->shortcut(), QKeySequence(Qt::META | Qt::Key_0));
        EXPECT_EQ(devices->shortcutContext(), Qt::WindowShortcut);
        devices->trigger();
    }
    EXPECT_EQ(shown, 2);
    appShowMainWindow() = nullptr;
}

TEST(SessionWindows, EveryAppMenuQuitsAndOnlyWindowsWhoseKeysStayHereTakeCtrlQ)
{
    kovra::test::TempHome home;
    int quits = 0;
    appQuit() = [&] { ++quits; };
    const auto quitRow = [](QMenuBar& bar) -> QAction* {
        for (QAction* a : bar.actions())
            if (a->text() == QStringLiteral("Kovra Desktop"))
                for (QAction* row : a->menu()->actions())
                    if (row->text() == QStringLiteral("Quit Kovra"))
                        return row;
        return nullptr;
    };
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* session = windows.open(studio());
    ASSERT_TRUE(session);
    QAction* inSession = quitRow(*session->menuBar());
    ASSERT_TRUE(inSession) << "a session window's app menu has no Quit";
    EXPECT_TRUE(inSession->shortcut().isEmpty()) << "Ctrl+Q belongs to the far computer in a session";
    QMenuBar own;
    addAppMenu(own, {}, true);
    QAction* here = quitRow(own);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->shortcut(), QKeySequence(QKeySequence::Quit));
    inSession->trigger();
    here->trigger();
    EXPECT_EQ(quits, 2);
    appQuit() = nullptr;
}

TEST(SessionWindows, TheSessionMenuEndsWithDisconnectWhichClosesTheWindow)
{
    kovra::test::TempHome home;
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    QPointer<SessionWindow> window = windows.open(studio());
    ASSERT_TRUE(window);
    window->show();
    QMenu* menu = nullptr;
    for (QAction* a : window->menuBar()->actions())
        if (a->text() == QStringLiteral("Session"))
            menu = a->menu();
    ASSERT_TRUE(menu);
    // The window's own menu, even before a session is live, closes the window and so the session.
    QAction* disconnect = nullptr;
    emit menu->aboutToShow();
    for (QAction* a : menu->actions())
        if (a->text() == QStringLiteral("Disconnect"))
            disconnect = a;
    ASSERT_TRUE(disconnect) << "no Disconnect in the Session menu";
    disconnect->trigger();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !window || !window->isVisible(); }));
}
