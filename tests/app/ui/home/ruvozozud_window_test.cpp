// The home window over a real host controller, the app's stores in a test home, a viewer model
// over a scripted roster and the cloud stand-in on loopback: sections, sidebar badges, search and
// Meta+K, grabs of every section, the install guide's QR code (read back with zbarimg), device
// cards, the This Mac pane's controls, the pair-approval banner against the stand-in, the account
// chip's sign-in, cancel and sign-out, and the help pane's watch shown inside the window.
#include "app/account/account_session.h"
#include "app/account/device_codes.h"
#include "app/account/lan_auth.h"
#include "app/host/host_controller.h"
#include "app/services/qr_code.h"
#include "app/settings/blocks/account_blocks.h"
#include "app/settings/shell/home_settings_section.h"
#include "app/settings/shell/settings_view.h"
#include "app/shell/brand.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/ui/account/paired_viewers_list.h"
#include "app/ui/dashboard/connect_entry_card.h"
#include "app/ui/dashboard/dashboard_tiles.h"
#include "app/ui/dashboard/device_tile_grid.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/ui/home/account_panes.h"
#include "app/ui/home/home_style.h"
#include "app/ui/home/ruvozozud_all_devices_pane.h"
#include "app/ui/home/ruvozozud_device_card.h"
#include "app/ui/home/ruvozozud_devices_pane.h"
#include "app/ui/home/ruvozozud_this_mac_pane.h"
#include "app/ui/home/ruvozozud_window.h"
#include "app/ui/menubar/hero_shot.h"
#include "app/ui/menubar/host_panel.h"
#include "app/ui/menubar/menubar_hooks.h"
#include "app/ui/open/session_opener.h"
#include "app/ui/session/remote_revive.h"
#include "app/ui/session/reopen_offer.h"
#include "app/ui/session/session_window.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/dashboard/auto_start.h"
#include "app/viewer/dashboard/combined_tiles.h"
#include "app/viewer/model/apple_host.h"
#include "app/viewer/model/roster_cache.h"
#include "app/viewer/support/viewer_clock.h"
#include "host/cloud_fixture.h"
#include "platform/bonjour.h"
#include "platform/sim/sim_permissions.h"
#include "rail/rail_rig.h"
#include "support/async_wait.h"
#include "support/free_port.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using namespace kovra;
using namespace kovra::ui::home;

namespace {

ViewerDevice rosterDevice(std::string id, std::string name, std::string platform = "mac")
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    return d;
}

// A host whose legs join at once (no media server), the app's stores over the test home's
// settings, and a viewer model whose roster is the fixture's.
class HomeFixture : public ::testing::Test {
protected:
    struct Leg : HostLeg {
        QCoro::Task<> shutdown() override { co_return; }
        QCoro::Task<> leaveRoomForQuit() override { co_return; }
    };

    void SetUp() override
    {
        auto browser = std::make_unique<platform::SimBonjourBrowser>();
        sim = browser.get();
        LANBrowser::shared().setBrowser(std::move(browser));
        LANBrowser::shared().thisMacName = [] { return std::string("Ada's Desk"); };
        viewerConnectServices().thisMacName = [] { return std::string("Viewer Mac"); };
    }
    void TearDown() override
    {
        LANBrowser::shared().setBrowser(std::make_unique<platform::SimBonjourBrowser>());
    }

    HostController::Services hostServices()
    {
        HostController::Services s { defaults };
        s.log = [](const std::string&) {};
        s.quitLog = s.log;
        s.permissions = permissions;
        s.deviceId = "0a1b2c3d4e5f";
        s.serverDirectory = std::filesystem::path(cloud.home.path().toStdString()) / "bin";
        s.loopbackOnly = hostLoopbackOnly;
        s.serverPort = test::freeLoopbackPort();
        s.gatewayPort = test::freeLoopbackPort();
        s.hooks.startHealWatchdog = [] {};
        s.timings.serverSettle = 10ms;
        s.hooks.joinLeg
            = [](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> { co_return std::make_shared<Leg>(); };
        return s;
    }

    viewer::ViewerModelServices modelServices()
    {
        auto s = viewer::ViewerModelServices::standard();
        s.listDevices = [this]() -> QCoro::Task<ViewerAPI::DevicesWithEvidence> {
            ++listings;
            ViewerAPI::DevicesWithEvidence listed;
            listed.outcome.listed = true;
            listed.outcome.count = static_cast<int>(roster.size());
            listed.devices = roster;
            co_return listed;
        };
        s.retryPendingGrants = []() -> QCoro::Task<bool> { co_return false; };
        s.sweepAccountPairing
            = [](std::vector<ViewerDevice>, std::optional<std::set<std::string>>) -> QCoro::Task<bool> {
            co_return false;
        };
        s.removeGrant = [this](const std::string& id) { removed.push_back(id); };
        s.mint = [this](ViewerDevice device, bool, parlane::CancelToken) -> QCoro::Task<ViewerAPI::ConnectResult> {
            minted.push_back(device.deviceId);
            if (mintAnswersAfter < 0 || static_cast<int>(minted.size()) <= mintAnswersAfter)
                co_return ViewerAPI::ConnectResult { std::nullopt, MintRetry::Verdict::deviceUnreachable };
            co_return ViewerAPI::ConnectResult { QUrl(QString::fromStdString(pageUrl)), std::nullopt };
        };
        s.targetIsShowingMe
            = [](std::string, std::string) -> QCoro::Task<std::optional<bool>> { co_return false; };
        s.hasAdoptableSeat = [](const std::string&) { return false; };
        s.appleHost = [](const ViewerDevice&) { return std::optional<std::string> {}; };
        s.lanHostname = [](const ViewerDevice&) { return std::optional<std::string> {}; };
        s.frontSessionWindow
            = [](const std::string&, const std::string&, viewer::OpenOrigin) { return false; };
        s.reserveOpen = [](const std::string&) { return true; };
        s.beginFreshSession = [](const std::string&, const std::string&) {};
        return s;
    }

    account::AccountSession::Services accountServices()
    {
        account::AccountSession::Services s(defaults, defaults);
        s.unsignedBuild = true;
        s.now = [] { return static_cast<double>(QDateTime::currentSecsSinceEpoch()); };
        s.log = [](const std::string&) {};
        s.systemLog = s.log;
        s.accountBase = [this] { return std::optional<QUrl>(QUrl(origin())); };
        s.call = account::AccountSession::Services::standard().call;
        // The fake browser: follows the authorize address to its redirect and hands that back as
        // the link the desktop would deliver.
        s.openBrowser = [this](const QUrl& url) {
            opened.push_back(url);
            if (!followBrowser)
                return true;
            QNetworkRequest request(url);
            request.setAttribute(
                QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            QNetworkReply* reply = network.get(request);
            QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
                reply->deleteLater();
                if (account)
                    account->handleCallback(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
            });
            return true;
        };
        return s;
    }

    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(cloud.server->port()); }

    RuvozozudWindowParts parts()
    {
        RuvozozudWindowParts p { .host = *host,
            .model = *model,
            .theme = theme,
            .lan = LANBrowser::shared(),
            .aliases = DeviceAliases::shared(),
            .recents = recents,
            .combos = combos,
            .tiles = tiles,
            .autoStart = autoStart,
            .account = *account,
            .settings = defaults };
        p.computerName = "Ada's Desk";
        p.deviceId = "0a1b2c3d4e5f";
        p.lanSecret = [] { return LanAuth::secret(); };
        p.copy = [this](const std::string& text) { copied.push_back(text); };
        p.makeSessionView = [this](const std::string& url, const std::string& name) -> QWidget* {
            watched.emplace_back(url, name);
            return new QLabel(QString::fromStdString(name));
        };
        p.version = "1.2.3";
        p.build = "45";
        p.makeSettings = &settings::homeSettingsSection; // as the program hands it down
        return p;
    }

    std::unique_ptr<RuvozozudWindow> makeWindow(std::optional<std::string> section = std::nullopt)
    {
        host = std::make_unique<HostController>(hostServices());
        model = std::make_unique<viewer::ViewerModel>(modelServices());
        account = std::make_unique<account::AccountSession>(accountServices(), false);
        auto p = parts();
        p.openSection = std::move(section);
        auto window = std::make_unique<RuvozozudWindow>(std::move(p));
        window->show();
        return window;
    }

    template <typename T> static T* child(QWidget* w, const char* name)
    {
        return w->findChild<T*>(QString::fromLatin1(name));
    }

    test::CloudFixture cloud;
    platform::Defaults defaults = platform::Defaults::standard();
    std::shared_ptr<platform::SimPermissions> permissions = std::make_shared<platform::SimPermissions>();
    ThemeStore theme { defaults };
    RecentSessions recents { defaults };
    CombinedTiles combos { defaults };
    TileLayoutStore tiles { defaults };
    AutoStart autoStart { defaults };
    QNetworkAccessManager network;
    platform::SimBonjourBrowser* sim = nullptr;
    std::vector<ViewerDevice> roster;
    int listings = 0;
    int mintAnswersAfter = -1; ///< mints refused before one answers (-1: all refused)
    std::string pageUrl = "http://127.0.0.1:7883/viewer.html?lan=kovra-desk-1&control=1";
    std::vector<std::string> removed, minted, copied;
    std::vector<QUrl> opened;
    bool followBrowser = true;
    std::vector<std::pair<std::string, std::string>> watched;
    std::unique_ptr<HostController> host;
    bool hostLoopbackOnly = true; // the host made next listens on loopback alone
    std::unique_ptr<viewer::ViewerModel> model;
    std::unique_ptr<account::AccountSession> account;
};

} // namespace

// The home window's texts, buttons and capsules take the sizes they are given, half pixels
// rounded: a style sheet that names a fractional pixel size drops it for the default font.
TEST(HomeStyle, EverySizeGivenIsTheSizeShown)
{
    QWidget parent;
    struct Case {
        double px;
        int shown;
    };
    const Case cases[] = { { 12, 12 }, { 12.5, 13 }, { 10.5, 11 }, { 8.5, 9 }, { 26, 26 } };
    for (const Case& c : cases) {
        QWidget* made[] = { textLabel(QStringLiteral("t"), c.px, 400, Brand::ink(), &parent),
            plainButton(QStringLiteral("b"), c.px, 500, Brand::ink(), &parent),
            new Capsule(QStringLiteral("c"), c.px, &parent) };
        auto* filled = new QPushButton(QStringLiteral("f"), &parent);
        styleFilled(filled, Brand::ok(), c.px);
        for (QWidget* w : { made[0], made[1], made[2], static_cast<QWidget*>(filled) }) {
            w->ensurePolished();
            EXPECT_EQ(w->font().pixelSize(), c.shown) << c.px << " " << w->metaObject()->className();
        }
    }
}

TEST_F(HomeFixture, SectionsBadgesSearchAndTheFindShortcut)
{
    roster = { rosterDevice("pc-1", "Tower", "Windows"), rosterDevice("m-1", "Mini", ""),
        rosterDevice("m-2", "Box", "linux") };
    recents.record("m-1", "Mini");
    recents.record("", "a link");
    sim->announce({ "Den iMac", "127.0.0.9", 7883, { { "id", "den-1" } } });
    auto window = makeWindow("help");
    ASSERT_TRUE(test::pumpUntil([&] { return model->devices().size() == 3; }, 5s))
        << "the window lists at once";
    EXPECT_EQ(window->section(), RuvozozudSection::help);
    EXPECT_EQ(window->highlighted(), RuvozozudSection::devices)
        << "help shows, Your Devices carries the highlight";
    EXPECT_EQ(window->currentDetail(), window->helpPane());
    ASSERT_TRUE(test::pumpUntil([&] { return window->badgeText(RuvozozudSection::nearby).has_value(); }, 5s));
    EXPECT_EQ(window->badgeText(RuvozozudSection::devices), "4");
    EXPECT_EQ(window->badgeText(RuvozozudSection::nearby), "1");
    EXPECT_EQ(window->badgeText(RuvozozudSection::recents), "2");
    EXPECT_EQ(window->badgeText(RuvozozudSection::help), std::nullopt);
    EXPECT_EQ(window->footer()->text(), "v1.2.3 (45)");

    // Typing while on help jumps to the devices; on Nearby the section stays, clearing changes nothing.
    EXPECT_FALSE(window->clearSearchButton()->isVisible());
    QTest::keyClicks(window->searchField(), "zebra");
    EXPECT_EQ(window->section(), RuvozozudSection::devices);
    EXPECT_TRUE(window->clearSearchButton()->isVisible());
    EXPECT_TRUE(window->devicesPane()->nothingMatches()->isVisible());
    EXPECT_EQ(window->devicesPane()->nothingTitle()->text(), "Nothing matches “zebra”");
    EXPECT_FALSE(window->devicesPane()->grid()->isVisible());
    EXPECT_FALSE(window->devicesPane()->band()->isVisible());
    window->setSection(RuvozozudSection::nearby);
    QTest::keyClick(window->searchField(), Qt::Key_Backspace);
    EXPECT_EQ(window->section(), RuvozozudSection::nearby);
    window->clearSearchButton()->click();
    EXPECT_EQ(window->searchField()->text(), "");
    EXPECT_EQ(window->section(), RuvozozudSection::nearby);
    EXPECT_FALSE(window->clearSearchButton()->isVisible());
    window->setSection(RuvozozudSection::thisMac);
    QTest::keyClicks(window->searchField(), "tow");
    EXPECT_EQ(window->section(), RuvozozudSection::devices);
    EXPECT_TRUE(window->devicesPane()->grid()->isVisible());
    EXPECT_FALSE(window->devicesPane()->band()->isVisible()) << "\"tow\" does not match this computer";
    EXPECT_FALSE(window->devicesPane()->combineButton()->isVisible())
        << "the combine row is for an empty search";
    window->searchField()->clear();
    EXPECT_TRUE(window->devicesPane()->combineButton()->isVisible());
    QTest::keyClicks(window->searchField(), "Mi");
    EXPECT_TRUE(window->devicesPane()->grid()->isVisible());
    EXPECT_FALSE(window->devicesPane()->combineButton()->isVisible());
    window->searchField()->clear();

    // Meta+K puts the caret in the search field from anywhere in the window.
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    window->devicesPane()->entryCard()->setFocus();
    QTest::keyClick(window.get(), Qt::Key_K, Qt::MetaModifier);
    EXPECT_TRUE(window->searchField()->hasFocus());

    // A grab of every section, off screen.
    const QString grabs = QDir::temp().filePath(QStringLiteral("kovra-home-grabs"));
    QDir().mkpath(grabs);
    for (const auto& info : homeSections()) {
        window->setSection(info.section);
        test::pumpUntil([] { return false; }, 50ms);
        const QImage shot = window->grab().toImage();
        EXPECT_GT(HeroShot::distinctColors(shot), 8) << info.raw << " looks blank";
        EXPECT_TRUE(
            shot.save(QDir(grabs).filePath(QStringLiteral("home-%1.png").arg(QLatin1String(info.raw)))));
    }
}

// The window is named by the page it shows, as a task bar and a viewer's window picker list it:
// a person's click on a sidebar row, a pairing request's way to This computer, the back button.
TEST_F(HomeFixture, TheWindowIsNamedByThePageItShows)
{
    auto window = makeWindow();
    EXPECT_EQ(window->windowTitle().toStdString(), "Your Devices");
    auto* list = child<QListWidget>(window.get(), "sectionList");
    ASSERT_TRUE(list);
    const auto clickRow = [&](const QString& label) {
        for (int i = 0; i < list->count(); ++i) {
            QListWidgetItem* item = list->item(i);
            const QWidget* row = list->itemWidget(item);
            const auto labels = row ? row->findChildren<QLabel*>() : QList<QLabel*>();
            if (std::any_of(
                    labels.begin(), labels.end(), [&](QLabel* l) { return l->text().endsWith(label); })) {
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
                return true;
            }
        }
        return false;
    };
    for (const char* label : { "Settings", "Nearby", "Help someone", "Recents", "Your Devices" }) {
        ASSERT_TRUE(clickRow(QString::fromLatin1(label))) << "no sidebar row " << label;
        EXPECT_EQ(window->windowTitle().toStdString(), label) << "after a click on " << label;
    }
    window->setSection(RuvozozudSection::thisMac);
    EXPECT_EQ(window->windowTitle().toStdString(), "This computer");
    window->backButton()->click();
    EXPECT_EQ(window->windowTitle().toStdString(), "Your Devices");
    // A search from Settings goes back to the devices, and so does the name.
    ASSERT_TRUE(clickRow(QStringLiteral("Settings")));
    QTest::keyClicks(window->searchField(), "a");
    EXPECT_EQ(window->section(), RuvozozudSection::devices);
    EXPECT_EQ(window->windowTitle().toStdString(), "Your Devices");
}

// Coming back to Your Devices reads the roster again without the loading state: a device added
// to the account meanwhile shows there.
TEST_F(HomeFixture, ComingBackToYourDevicesReadsTheRosterAgainQuietly)
{
    roster = { rosterDevice("m-1", "Mini") };
    auto window = makeWindow("thisMac");
    ASSERT_TRUE(test::pumpUntil([&] { return model->devices().size() == 1 && !model->loading.get(); }, 5s));
    const int before = listings;
    roster.push_back(rosterDevice("m-2", "Box"));
    window->setSection(RuvozozudSection::nearby);
    ASSERT_TRUE(test::pumpUntil([&] { return listings > before; }, 5s)) << "Nearby reads it on showing";
    ASSERT_TRUE(test::pumpUntil([&] { return model->devices().size() == 2; }, 5s));
    const int shown = listings;
    roster.push_back(rosterDevice("pc-1", "Tower", "windows"));
    bool loadingSeen = false;
    const auto watch = model->loading.subscribe([&](bool on) { loadingSeen = loadingSeen || on; });
    window->setSection(RuvozozudSection::devices);
    ASSERT_TRUE(test::pumpUntil([&] { return model->devices().size() == 3; }, 5s))
        << "the devices pane reads the roster each time it comes on screen";
    EXPECT_EQ(listings, shown + 1);
    EXPECT_FALSE(loadingSeen) << "quietly: the refresh control never reads \"Refreshing…\"";
}

TEST_F(HomeFixture, AnEmptyAccountShowsTheInstallGuideWhoseCodeIsThisComputersPairingLink)
{
    // The guide offers a phone code only where a phone can reach the host (it is never started here).
    hostLoopbackOnly = false;
    auto window = makeWindow();
    ASSERT_TRUE(test::pumpUntil([&] { return listings > 0 && !model->loading.get(); }, 5s));
    RuvozozudAllDevicesPane* pane = window->devicesPane();
    ASSERT_TRUE(test::pumpUntil([&] { return pane->installGuide()->isVisible(); }, 5s));
    EXPECT_FALSE(pane->grid()->isVisible());
    EXPECT_EQ(pane->installGuide()->subtitle()->text(),
        "Sign in there with the same Ostrel account as this computer, and it appears here, ready to control.");
    const QString expected = QR::connectURL(host->phoneURL(), host->room(), "kovrakey", LanAuth::secret());
    EXPECT_EQ(pane->installGuide()->qrText(), expected);
    // A search of spaces still shows the guide; any visible character does not.
    QTest::keyClicks(window->searchField(), "   ");
    EXPECT_TRUE(pane->installGuide()->isVisible());
    QTest::keyClicks(window->searchField(), "x");
    EXPECT_FALSE(pane->installGuide()->isVisible());
    window->searchField()->clear();

    // The picture is that link's code at 96 points, and the code reads back as the link (read from
    // a larger rendering: at 96 pixels a module of this long link is under two pixels).
    const QPixmap qr = pane->installGuide()->findChild<QLabel*>(QStringLiteral("guideQr"))->pixmap();
    EXPECT_EQ(qr.toImage().convertToFormat(QImage::Format_ARGB32),
        QR::image(expected, 96).convertToFormat(QImage::Format_ARGB32));
    const QString file = QDir(cloud.home.path()).filePath(QStringLiteral("guide-qr.png"));
    ASSERT_TRUE(QR::image(pane->installGuide()->qrText(), 384).save(file));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), { QStringLiteral("--raw"), QStringLiteral("-q"), file });
    ASSERT_TRUE(zbar.waitForFinished(20000));
    EXPECT_EQ(zbar.readAllStandardOutput().trimmed().toStdString(), expected.toStdString());
}

TEST_F(HomeFixture, RecentDeviceCardsControlRenameAndRemoveAfterAsking)
{
    roster = { rosterDevice("a", "Alpha"), rosterDevice("b", "Beta", "windows"), rosterDevice("c", "Gamma") };
    recents.record("a", "Alpha");
    recents.record("b", "Beta");
    auto window = makeWindow("recents");
    RuvozozudDevicesPane* pane = window->recentsPane();
    ASSERT_TRUE(test::pumpUntil([&] { return pane->cards().size() == 2; }, 5s));
    EXPECT_EQ(pane->cards()[0]->words().title, "Beta");
    EXPECT_TRUE(pane->cards()[0]->words().pc);
    EXPECT_EQ(pane->cards()[1]->words().title, "Alpha");

    // "Control" on Alpha puts it first among the recents before the session is asked for.
    pane->cards()[1]->controlButton()->click();
    EXPECT_EQ(recents.items().front().deviceId, "a");
    ASSERT_TRUE(test::pumpUntil([&] { return !minted.empty(); }, 5s));
    EXPECT_EQ(minted.front(), "a");
    ASSERT_TRUE(test::pumpUntil(
        [&] { return pane->cards().size() == 2 && pane->cards()[0]->words().title == "Alpha"; }, 5s));

    // Rename starts from the nickname when there is one.
    DeviceAliases::shared().set(std::string("Desk"), "a");
    std::vector<std::pair<std::string, std::string>> saved;
    pane->rename(roster[0]);
    ASSERT_TRUE(pane->renameDialog());
    EXPECT_EQ(pane->renameDialog()->field()->text(), "Desk");
    pane->renameDialog()->field()->setText("Kitchen");
    pane->renameDialog()->cancelButton()->click();
    DeviceAliases::shared().set(std::nullopt, "a");

    // The menu: no screen-sharing entries without the private tunnel.
    std::unique_ptr<QMenu> menu(pane->cards()[0]->makeMenu(nullptr));
    QStringList entries;
    for (QAction* action : menu->actions())
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(entries, (QStringList { "Rename…", "-", "Remove" }));
}

TEST_F(HomeFixture, RemoveAsksFirstAndClearRecentsEmptiesTheStore)
{
    roster = { rosterDevice("a", "Alpha") };
    recents.record("a", "Alpha");
    recents.record("gone", "Gone");
    host = std::make_unique<HostController>(hostServices());
    model = std::make_unique<viewer::ViewerModel>(modelServices());
    model->refresh();
    ASSERT_TRUE(test::pumpUntil([&] { return model->devices().size() == 1; }, 5s));
    std::vector<QString> asked;
    bool answer = false;
    RuvozozudDevicesParts p { .model = *model,
        .theme = theme,
        .lan = LANBrowser::shared(),
        .aliases = DeviceAliases::shared(),
        .recents = recents };
    p.confirm = [&](const QString& question) {
        asked.push_back(question);
        return answer;
    };
    RuvozozudDevicesPane pane(RuvozozudDeviceKind::recents, p);
    pane.show();
    pane.rebuildNow();
    ASSERT_EQ(pane.cards().size(), 1u);
    pane.remove(roster[0]);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].startsWith("Remove Alpha from your devices?"));
    EXPECT_TRUE(removed.empty()) << "declined: nothing dropped";
    answer = true;
    pane.remove(roster[0]);
    EXPECT_EQ(removed, (std::vector<std::string> { "a" }));

    // "Clear recents" shows while the store holds anything and removes its key.
    pane.rebuildNow();
    EXPECT_TRUE(pane.clearButton()->isVisibleTo(&pane));
    pane.clearButton()->click();
    EXPECT_TRUE(recents.items().empty());
    EXPECT_FALSE(defaults.contains("ruvozozud_recents_v1"));
    pane.rebuildNow();
    EXPECT_FALSE(pane.clearButton()->isVisibleTo(&pane));
    EXPECT_TRUE(pane.emptyStateShown());
}

TEST_F(HomeFixture, NearbyListsUnpairedMacsAndTheCardsTellHowTheyAreReached)
{
    roster = { rosterDevice("studio-1", "Studio"), rosterDevice("far-1", "Far") };
    roster[1].lastSeen = static_cast<double>(QDateTime::currentSecsSinceEpoch()) - 8 * 86400;
    recents.record("far-1", "Far");
    recents.record("studio-1", "Studio");
    sim->announce({ "Studio", "127.0.0.2", 7883, { { "id", "studio-1" } } });
    sim->announce({ "Den iMac", "127.0.0.9", 7883, { { "id", "den-1" } } });
    auto window = makeWindow("nearby");
    RuvozozudDevicesPane* nearby = window->nearbyPane();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return nearby->nearbyShown() == std::vector<std::string> { "Den iMac" }; }, 5s));
    QTest::keyClicks(window->searchField(), "zzz");
    ASSERT_TRUE(test::pumpUntil([&] { return nearby->emptyStateShown(); }, 5s));
    // The empty state's words as written: its non-breaking hyphen is UTF-8, not two Latin-1 signs.
    const auto* empty = nearby->findChild<QWidget*>(QStringLiteral("emptyState"));
    ASSERT_NE(empty, nullptr);
    QStringList shown;
    for (const auto* label : empty->findChildren<QLabel*>())
        shown << label->text();
    // The simulated browser is no mDNS daemon: the empty state says why nothing else shows.
    EXPECT_TRUE(shown.join('|').contains(QString::fromUtf8("no mDNS daemon (avahi-daemon) runs here")))
        << shown.join('|').toStdString();
    window->searchField()->clear();

    window->setSection(RuvozozudSection::recents);
    RuvozozudDevicesPane* list = window->recentsPane();
    ASSERT_TRUE(test::pumpUntil([&] { return list->cards().size() == 2; }, 5s));
    EXPECT_EQ(list->cards()[0]->badge()->text(), "NEARBY");
    EXPECT_EQ(list->cards()[1]->badge()->text(), "OFFLINE");
}

TEST_F(HomeFixture, TheThisMacPaneActsOnTheHostController)
{
    auto window = makeWindow("thisMac");
    RuvozozudThisMacPane* pane = window->thisMacPane();
    EXPECT_EQ(window->currentDetail(), window->backButton()->parentWidget());
    EXPECT_EQ(pane->subtitle()->text(), "Not publishing");
    EXPECT_TRUE(pane->pill()->text().endsWith("OFF"));
    pane->startStop()->click();
    ASSERT_TRUE(test::pumpUntil([&] { return host->publishing(); }, 5s));
    EXPECT_EQ(pane->subtitle()->text(),
        host->loopbackOnly() ? "Reachable only from this computer" : "Reachable from your devices");
    EXPECT_TRUE(pane->pill()->text().endsWith("READY"));
    EXPECT_TRUE(pane->startStop()->text().endsWith("Stop"));
    host->setViewers(3);
    EXPECT_EQ(pane->subtitle()->text(), "3 devices connected");
    EXPECT_TRUE(pane->pill()->text().endsWith("LIVE · 3"));
    host->setViewers(0);
    pane->startStop()->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !host->publishing(); }, 5s));

    // Host mode: the switches are the controller's settings; the paired viewers come and go with
    // account pairing, a fresh list each time.
    EXPECT_TRUE(pane->shareableSwitch()->isChecked());
    EXPECT_FALSE(pane->isolatedSwitch()->isChecked());
    EXPECT_TRUE(pane->accountPairingSwitch()->isChecked());
    // Its explanation tells the switch's state when never set, as the switch shows it.
    QString pairingWords;
    for (const QLabel* label : pane->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("no QR to scan")))
            pairingWords = label->text();
    EXPECT_TRUE(pairingWords.endsWith(QStringLiteral("On unless you turn it off.")))
        << pairingWords.toStdString();
    ASSERT_TRUE(pane->pairedViewers());
    EXPECT_TRUE(pane->pairedViewers()->loading()) << "the list starts checking";
    pane->isolatedSwitch()->click();
    EXPECT_TRUE(host->hostIsolated());
    EXPECT_TRUE(defaults.boolValue("hostmode.isolated"));
    pane->accountPairingSwitch()->click();
    EXPECT_FALSE(host->accountPairing());
    EXPECT_FALSE(pane->pairedViewers());
    pane->accountPairingSwitch()->click();
    ASSERT_TRUE(pane->pairedViewers());
    pane->shareableSwitch()->click();
    EXPECT_FALSE(host->hostShareable());

    // Permissions: a missing grant offers "Grant" and the hint, until the grants are read again.
    host->refreshPermissions();
    EXPECT_TRUE(pane->grantButton(0)->isVisibleTo(pane));
    EXPECT_TRUE(pane->grantButton(1)->isVisibleTo(pane));
    EXPECT_TRUE(pane->permissionHint()->isVisibleTo(pane));
    permissions->setScreenCapture(true);
    permissions->setAccessibility(true);
    host->refreshPermissions();
    EXPECT_FALSE(pane->grantButton(0)->isVisibleTo(pane));
    EXPECT_FALSE(pane->grantButton(1)->isVisibleTo(pane));
    EXPECT_FALSE(pane->permissionHint()->isVisibleTo(pane));

    // Startup: "autostart2" is on while absent, and the switch stores it.
    EXPECT_TRUE(pane->autoStartSwitch()->isChecked());
    pane->autoStartSwitch()->click();
    EXPECT_TRUE(defaults.contains("autostart2"));
    EXPECT_FALSE(defaults.boolValue("autostart2"));
    // The host panel's switch writes the same key; the open pane follows it.
    HostPanelParts panelParts;
    panelParts.settings = defaults;
    HostPanel panel(*host, theme, std::move(panelParts));
    auto* panelSwitch = panel.findChild<QCheckBox*>(QStringLiteral("kovra.access.autoStart"));
    ASSERT_TRUE(panelSwitch);
    EXPECT_FALSE(panelSwitch->isChecked());
    panelSwitch->click();
    ASSERT_TRUE(test::pumpUntil([&] { return pane->autoStartSwitch()->isChecked(); }, 5s))
        << "the pane shows the stored value";

    // Pairing: the code and address derive from the device id; copies go to the clipboard with
    // "Copied" for 1.5 s; a reset changes the link and keeps the code.
    RuvozozudPairingHero* pairing = pane->pairing();
    EXPECT_EQ(
        pairing->codeLabel()->text().toStdString(), account::DeviceIdentity::pairingCode("0a1b2c3d4e5f"));
    EXPECT_EQ(
        pairing->addressLabel()->text().toStdString(), account::DeviceIdentity::humanAddress("0a1b2c3d4e5f"));
    pairing->copyLinkButton()->click();
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(QString::fromStdString(copied[0]), pairing->qrText());
    EXPECT_TRUE(pairing->copiedLink());
    EXPECT_TRUE(pairing->copyLinkButton()->text().endsWith("Copied"));
    pairing->copyURLButton()->click();
    EXPECT_EQ(copied[1], host->phoneURL());
    EXPECT_EQ(host->phoneURL().rfind("ws://127.0.0.1:", 0), 0u) << "no LAN address here";
    // The host listens on loopback alone: the code's caption offers it to no phone camera.
    EXPECT_EQ(pairing->findChild<QLabel*>(QStringLiteral("pairingQrCaption"))->text(),
        QStringLiteral("Only this computer can use it: Kovra's settings file keeps sharing on this computer "
                       "alone (Settings has no switch for it)"));
    ASSERT_TRUE(test::pumpUntil([&] { return !pairing->copiedLink() && !pairing->copiedURL(); }, 3s));
    const QString before = pairing->qrText();
    const QString code = pairing->codeLabel()->text();
    pairing->resetButton()->click();
    EXPECT_NE(pairing->qrText(), before);
    EXPECT_EQ(pairing->codeLabel()->text(), code);
    pairing->modeButton(1)->click();
    EXPECT_EQ(host->mode(), NetMode::tailscale);
    // The tunnel segment's tip names the private tunnel it picks, not the internet relay.
    const QString tip = pairing->modeButton(1)->parentWidget()->toolTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("Rozeruva: your other devices reach it through your private tunnel")))
        << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("relay"))) << tip.toStdString();

    // Identity: blank text cannot connect; a text that is no room or link is refused on the card,
    // and still listed among the recents under its own text.
    RuvozozudIdentityCard* identity = pane->identity();
    EXPECT_EQ(
        identity->lanLine()->text().toStdString(), host->lanEnabled() ? host->phoneURL() : "relay only");
    identity->field()->setText("   ");
    EXPECT_FALSE(identity->connectButton()->isEnabled());
    identity->go();
    EXPECT_TRUE(recents.items().empty());
    identity->field()->setText("  https://example.com/nothing  ");
    EXPECT_TRUE(identity->connectButton()->isEnabled());
    QTest::keyClick(identity->field(), Qt::Key_Return);
    ASSERT_FALSE(recents.items().empty());
    EXPECT_EQ(recents.items().front().name, "https://example.com/nothing");
    EXPECT_EQ(recents.items().front().deviceId, "");
    ASSERT_TRUE(test::pumpUntil([&] { return identity->errorLine()->isVisibleTo(pane); }, 5s));
    EXPECT_EQ(identity->errorLine()->text(), "That doesn't look like a valid room or pair link.");
    EXPECT_EQ(identity->field()->text(), "  https://example.com/nothing  ") << "the text stays";

    // The back button returns to the devices.
    window->backButton()->click();
    EXPECT_EQ(window->section(), RuvozozudSection::devices);
    window->devicesPane()->band()->link()->click();
    EXPECT_EQ(window->section(), RuvozozudSection::thisMac);
}

TEST_F(HomeFixture, ALinkTypedIntoTheIdentityCardLeavesItsTokenAndSecretOutOfTheRecents)
{
    auto window = makeWindow("thisMac");
    RuvozozudIdentityCard* identity = window->thisMacPane()->identity();
    const struct {
        const char* typed;
        const char* listed;
    } rows[] = {
        // Refused on the card (no room), so nothing goes out.
        { "https://example.com/open?token=RELAY-TOKEN-9#secret=LAN-SECRET-9", "https://example.com/open" },
        { "kovradesktop://connect?room=den&url=wss%3A%2F%2Frelay.example&token=RELAY-TOKEN-8", "den" },
    };
    for (const auto& row : rows) {
        identity->field()->setText(QString::fromLatin1(row.typed));
        QTest::keyClick(identity->field(), Qt::Key_Return);
        ASSERT_FALSE(recents.items().empty()) << row.typed;
        EXPECT_EQ(recents.items().front().name, row.listed);
        EXPECT_EQ(identity->field()->text(), QString::fromLatin1(row.typed)) << "the text stays";
    }
    const auto stored = defaults.data("ruvozozud_recents_v1");
    ASSERT_TRUE(stored);
    for (const char* secret : { "RELAY-TOKEN", "LAN-SECRET" })
        EXPECT_FALSE(stored->contains(secret)) << secret << " in " << stored->toStdString();
}

TEST_F(HomeFixture, ThePairApprovalBannerShowsARequestFiledAtTheServiceAndAnswersIt)
{
    cloud.registerThisMac();
    cloud.server->offerPairingCode("ABC2DE", "0a1b2c3d4e5f");
    const auto request = test::await(ViewerAPI::requestPair("ABC2DE"), 10s);
    ASSERT_TRUE(request);

    // A first answer that never reaches the service: the row goes, then comes back at a later fetch.
    int refused = 0;
    bool failAnswers = true;
    PairApprovalBanner banner(theme, {}, [&](std::string rid, bool approve) -> QCoro::Task<bool> {
        if (failAnswers) {
            ++refused;
            co_return false;
        }
        const auto answering = ViewerAPI::respondPair(rid, approve);
        co_return co_await answering;
    });
    EXPECT_FALSE(banner.isVisibleTo(nullptr)) << "nothing waits: the banner takes no space";
    banner.poll().start();
    ASSERT_TRUE(test::pumpUntil([&] { return banner.requests().size() == 1; }, 10s));
    const std::string rid = banner.requests()[0].id;
    const QStringList texts = banner.rowTexts(rid);
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0], "Viewer Mac wants to control this computer");
    EXPECT_TRUE(texts[1].startsWith("They entered this computer's pairing code. · asked"))
        << texts[1].toStdString();

    banner.button(rid, true)->click();
    ASSERT_TRUE(test::pumpUntil([&] { return refused == 1 && banner.requests().empty(); }, 5s));
    EXPECT_FALSE(banner.busy());
    ASSERT_TRUE(test::pumpUntil([&] { return banner.requests().size() == 1; }, 10s))
        << "the request came back";
    EXPECT_EQ(test::await(ViewerAPI::pollPair(*request), 10s).status, "waiting");

    failAnswers = false;
    banner.button(rid, true)->click();
    EXPECT_EQ(banner.busy(), rid);
    EXPECT_EQ(banner.button(rid, true), nullptr) << "a busy row shows progress, no buttons";
    ASSERT_TRUE(test::pumpUntil([&] { return !banner.busy(); }, 10s));
    EXPECT_EQ(test::await(ViewerAPI::pollPair(*request), 10s).status, "approved");
    ASSERT_TRUE(test::pumpUntil([&] { return banner.requests().empty(); }, 10s));
    banner.poll().stop();
}

TEST_F(HomeFixture, TheAccountChipSignsInCancelsAndSignsOut)
{
    auto window = makeWindow();
    AccountChip* chip = window->accountChip();
    ASSERT_TRUE(test::pumpUntil([&] { return listings > 0 && !model->loading.get(); }, 5s));
    EXPECT_EQ(chip->textLine()->fullText(), "Sign in for all your devices");
    EXPECT_EQ(chip->button()->text(), "Sign in");

    // A browser that never answers: "Cancel" abandons the sign-in.
    followBrowser = false;
    chip->button()->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(chip->button()->text(), "Cancel");
    chip->button()->click();
    EXPECT_FALSE(account->busy());
    EXPECT_EQ(chip->button()->text(), "Sign in");
    EXPECT_FALSE(account->isSignedIn());

    // The fake browser follows the account service's redirect: signed in, and the list is read again.
    followBrowser = true;
    const int before = listings;
    chip->button()->click();
    ASSERT_TRUE(test::pumpUntil([&] { return account->isSignedIn(); }, 10s));
    ASSERT_TRUE(test::pumpUntil([&] { return listings > before; }, 5s));
    EXPECT_EQ(chip->textLine()->fullText().toStdString(), "Signed in with " + account->email().value_or("?"));
    EXPECT_EQ(chip->button()->text(), "Sign out");
    EXPECT_EQ(chip->textLine()->toolTip(),
        "Your Ostrel account. Any of your addresses signs in to the same account.");

    // The Settings section's Account pane shows the account's overview once it is shown.
    window->setSection(RuvozozudSection::settings);
    ASSERT_TRUE(
        test::pumpUntil([&] { return account->overviewState() == account::OverviewState::loaded; }, 10s));
    ASSERT_TRUE(account->overview());
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            auto* line = window->settingsView()->findChild<settings::SettingsLine*>("accountOverview");
            return line
                && line->textView()->text()
                == settings::overviewWords(true, account->overviewState(), account->overview());
        },
        5s));
    auto* address = window->settingsView()->findChild<QLabel*>("accountAddress");
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->text().startsWith("Signed in with "));

    const int signedInListings = listings;
    chip->button()->click();
    EXPECT_FALSE(account->isSignedIn());
    EXPECT_EQ(chip->button()->text(), "Sign in");
    ASSERT_TRUE(test::pumpUntil([&] { return listings > signedInListings; }, 5s)) << "the list is read again";
}

TEST_F(HomeFixture, SigningOutOnEitherRoadForgetsTheRosterTheAccountListed)
{
    const auto cache = viewer::RosterCache::url();
    ASSERT_TRUE(cache);
    // The account the cached roster was listed for ("" while nobody is signed in), or none.
    const auto storedTag = [&]() -> std::optional<std::string> {
        std::ifstream in(*cache);
        std::stringstream text;
        text << in.rdbuf();
        const auto envelope = nlohmann::json::parse(text.str(), nullptr, false);
        if (!in || !envelope.is_object() || !envelope.contains("account") || !envelope["account"].is_string())
            return std::nullopt;
        return envelope["account"].get<std::string>();
    };
    auto window = makeWindow();
    const auto program = viewer::RosterCache::signedInPerson();
    viewer::RosterCache::signedInPerson() = [this] { return account->person(); }; // as the launch ties it
    AccountChip* chip = window->accountChip();
    for (const std::string road : { "account chip", "settings" }) {
        roster = { rosterDevice("desk-1", "Desk") };
        window->setSection(RuvozozudSection::devices);
        chip->button()->click();
        ASSERT_TRUE(test::pumpUntil([&] { return account->isSignedIn(); }, 10s)) << road;
        ASSERT_TRUE(test::pumpUntil([&] { return storedTag().value_or("") != ""; }, 5s))
            << road << ": the account's roster is cached";
        // Signed out, this computer's own listing names no device, so nothing writes over the file.
        roster.clear();
        if (road == "account chip") {
            chip->button()->click();
        } else {
            window->setSection(RuvozozudSection::settings);
            QAbstractButton* signOut = nullptr;
            ASSERT_TRUE(test::pumpUntil(
                [&] {
                    for (auto* button : window->settingsView()->findChildren<QAbstractButton*>())
                        if (button->text() == "Sign out" && button->isVisibleTo(window.get()))
                            signOut = button;
                    return signOut != nullptr;
                },
                5s));
            signOut->click();
        }
        EXPECT_FALSE(account->isSignedIn()) << road;
        EXPECT_FALSE(std::filesystem::exists(*cache))
            << road << ": the signed-out account's roster stays cached";
    }
    viewer::RosterCache::signedInPerson() = program;
}

TEST_F(HomeFixture, TheHelpPaneWatchesTheOtherScreenInsideTheWindow)
{
    defaults.setString("cloud.webViewerOrigin", origin().toStdString());
    auto window = makeWindow("help");
    QTest::keyClicks(window->searchField(), "");
    ui::HelpSomeoneCard* card = window->helpPane()->card();
    card->create();
    ASSERT_TRUE(test::pumpUntil([&] { return card->link().has_value(); }, 10s));
    card->watch();
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched[0].second, "Their screen");
    EXPECT_EQ(QUrl(QString::fromStdString(watched[0].first)).path(), "/connect");
    ASSERT_TRUE(window->sessionView());
    EXPECT_EQ(window->currentDetail(), window->disconnectButton()->parentWidget());
    EXPECT_EQ(recents.items().front().name, "Their screen");
    EXPECT_EQ(recents.items().front().deviceId, "");
    card->watch();
    EXPECT_EQ(recents.items().size(), 2u) << "watches without a device are not merged";

    window->disconnectButton()->click();
    EXPECT_FALSE(window->sessionView());
    EXPECT_EQ(window->section(), RuvozozudSection::help);
    EXPECT_EQ(window->currentDetail(), window->helpPane());
    EXPECT_EQ(model->sessionName.get(), "");
}

TEST_F(HomeFixture, TheWindowCarriesTheAppMenuTheReopenOfferAndTheLanBrowseWhileShown)
{
    auto window = makeWindow();
    EXPECT_TRUE(LANBrowser::shared().started()) << "the browse runs while the window shows";
    QStringList menus;
    for (QAction* top : window->menuBar()->actions())
        menus << top->text();
    EXPECT_TRUE(menus.contains("Kovra Desktop"));
    auto* offer = window->devicesPane()->findChild<ui::UpdateReopenOfferCard*>();
    ASSERT_TRUE(offer);
    EXPECT_FALSE(offer->isVisible()) << "no offer, no card";
    model->reopenOffer.set({ { rosterDevice("desk-1", "Desk"), true } });
    ASSERT_TRUE(offer->isVisible());
    EXPECT_EQ(offer->sentence()->text().toStdString(),
        "Kovra updated while you were away, so your session with Desk is ready to reopen.");
    offer->dismissButton()->click();
    EXPECT_TRUE(model->reopenOffer.get().empty());
    EXPECT_FALSE(offer->isVisible());
    // The tab-guard harness tells this window, by its title, from a demo session window beside it.
    const WindowTabFacts session { kDemoNameA, "kovra-session", 1, "" };
    const WindowTabFacts home { window->windowTitle(), "kovra-dashboard", 2, "" };
    EXPECT_TRUE(tabGuardLine(1, { session, home }).endsWith("→ BOTH PRESENT ✓"));
    window->close();
    EXPECT_FALSE(LANBrowser::shared().started()) << "closed: the browse stops";
}

// A tile's revive asks first (worded for the platform), then writes its progress under the grid
// (signed out here, so it stops at the sign-in text without asking the service anything).
TEST_F(HomeFixture, ATilesReviveAsksFirstThenShowsItsProgress)
{
    auto window = makeWindow();
    RuvozozudAllDevicesPane* pane = window->devicesPane();
    ViewerDevice pc = rosterDevice("pc-7", "  ", "Windows");
    pane->askRevive(pc);
    QMessageBox* box = pane->reviveConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), "Revive this PC remotely?");
    EXPECT_TRUE(box->text().startsWith("Kovra on pc-7 will restart itself.")) << "a blank name: the id";
    box->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !pane->reviveConfirmation(); }, 5s));
    EXPECT_TRUE(pane->revive().status()->all().empty());
    EXPECT_TRUE(pane->reviveLine()->isHidden());
    pane->askRevive(pc);
    ASSERT_TRUE(pane->reviveConfirmation());
    pane->reviveConfirmation()->defaultButton()->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !pane->reviveLine()->isHidden(); }, 5s));
    EXPECT_EQ(pane->reviveLine()->text().toStdString(), ui::revive_text::signIn());
}

// A tile's click opens through the viewer model: a refused mint shows the model's sentence and
// "Try again" on the pane; the retry delivers the request, which becomes a web seat in a session
// window while the native seat is off, even though the page has native credentials.
TEST_F(HomeFixture, ATileOpensThroughTheViewerModelAndItsRetry)
{
    NativeSeat::clear();
    NativeSeat::registerCreds(pageUrl, NativeSeatCreds { "ws://127.0.0.1:7880", "t", "LAN" });
    roster = { rosterDevice("desk-1", "Desk") };
    roster[0].room = "kovra-desk-1";
    mintAnswersAfter = 1;
    auto window = makeWindow();
    std::vector<viewer::SessionRequest> webSeats;
    viewer::ViewerSessionOpener opener(
        { &model->dashboard(), nullptr, true, [&](const viewer::SessionRequest& request) -> QWidget* {
             webSeats.push_back(request);
             return new QWidget;
         }, {} });
    model->openSession
        = [&](const viewer::SessionRequest& request) { opener.openRequest(request, roster[0]); };
    RuvozozudAllDevicesPane* pane = window->devicesPane();
    ui::DeviceTileView* tile = nullptr;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            for (auto* shown : pane->findChildren<ui::DeviceTileView*>())
                if (shown->device().deviceId == "desk-1" && shown->isVisible())
                    tile = shown;
            return tile != nullptr;
        },
        10s));
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    ASSERT_TRUE(test::pumpUntil([&] { return pane->errorLine()->isVisibleTo(pane); }, 10s));
    EXPECT_TRUE(pane->errorLine()->text().contains("Desk")) << pane->errorLine()->text().toStdString();
    // Its mark is one a font has: no empty box beside the line.
    for (const ShownText& shown : shownTexts(pane->errorLine()->parentWidget()))
        EXPECT_FALSE(shown.cut) << shown.where.toStdString() << ": " << shown.text.toStdString();
    EXPECT_TRUE(webSeats.empty());
    pane->retryButton()->button()->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !webSeats.empty(); }, 10s));
    EXPECT_EQ(webSeats.front().deviceId, "desk-1");
    EXPECT_EQ(webSeats.front().url, pageUrl);
    EXPECT_FALSE(pane->errorLine()->isVisibleTo(pane));
    ASSERT_EQ(opener.windows().size(), 1u) << "the web seat opens in a session window";
    EXPECT_TRUE(opener.windows().front()->isAncestorOf(opener.webSeats().front()));
    opener.closeAll("the test ends");
    NativeSeat::clear();
}

// A computer's card offers the desktop's VNC viewer over the private tunnel: only once the home
// computer there has greeted as a VNC server, shown while the tunnel is this computer's, enabled
// only while it is up, which opens the tunnel's fixed address; a PC never offers it.
TEST(HomeDeviceCard, TheScreenSharingEntryFollowsThePrivateTunnel)
{
    test::TempHome home;
    // The tunnel's home computer on loopback: first a server that greets as something else.
    QTcpServer vnc;
    ASSERT_TRUE(vnc.listen(QHostAddress::LocalHost));
    QByteArray greeting = "SSH-2.0-OpenSSH_9.2\r\n";
    QObject::connect(&vnc, &QTcpServer::newConnection, &vnc, [&] {
        while (QTcpSocket* peer = vnc.nextPendingConnection()) {
            QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
            peer->write(greeting);
        }
    });
    const auto savedServices = viewerConnectServices();
    viewerConnectServices().railHost = "127.0.0.1";
    viewer::ManualClock clock;
    viewer::AppleHost::VncProbe::reset(&clock, vnc.serverPort());
    struct Restore {
        ViewerConnectServices saved;
        ~Restore()
        {
            viewerConnectServices() = saved;
            viewer::AppleHost::VncProbe::reset();
        }
    } restore { savedServices };
    ThemeStore theme { platform::Defaults::standard() };
    rail::test::Rig rig;
    rig.helper->scripts = { { "railUp", rail::test::silent() } };
    auto& tunnel = rig.make();
    const auto entries = [&](const std::string& platform) {
        RuvozozudDeviceCard::Inputs in;
        in.device = rosterDevice("id-1", "Studio", platform);
        in.rail = &tunnel;
        RuvozozudDeviceCard card(theme, std::move(in));
        std::unique_ptr<QMenu> menu(card.makeMenu(nullptr));
        QStringList out;
        for (QAction* action : menu->actions())
            out << (action->isSeparator() ? QStringLiteral("-")
                                          : action->text() + (action->isEnabled() ? "" : " (off)"));
        return out;
    };
    EXPECT_EQ(entries("mac"), (QStringList { "Rename…", "-", "Remove" })) << "not on the tunnel";

    tunnel.toggle(); // starting
    tunnel.setOnPrivateRailForRender(true);
    EXPECT_EQ(entries("mac"), (QStringList { "Rename…", "-", "Remove" })) << "not seen serving VNC yet";
    EXPECT_EQ(entries("Windows"), (QStringList { "Rename…", "-", "Remove" }));

    rig.interfaces.push_back({ "wg0", "10.77.0.3" });
    tunnel.refresh();
    ASSERT_EQ(tunnel.phase().kind, rail::RailPhase::up);
    // No VNC greeting there: no entry, also once the probe has answered.
    ASSERT_TRUE(test::pumpUntil([] { return viewer::AppleHost::VncProbe::serves("127.0.0.1").has_value(); }, 5s));
    EXPECT_EQ(viewer::AppleHost::VncProbe::serves("127.0.0.1"), false);
    EXPECT_EQ(entries("mac"), (QStringList { "Rename…", "-", "Remove" }));
    // A VNC server there: offered once the answer is read again (it is kept a minute).
    greeting = "RFB 003.008\n";
    clock.advance(61);
    ASSERT_TRUE(test::pumpUntil([] { return viewer::AppleHost::VncProbe::serves("127.0.0.1") == true; }, 5s));
    EXPECT_EQ(entries("mac"), (QStringList { "Open in VNC Viewer…", "-", "Rename…", "-", "Remove" }));
    RuvozozudDeviceCard::Inputs in;
    in.device = rosterDevice("id-1", "Studio");
    in.rail = &tunnel;
    RuvozozudDeviceCard card(theme, std::move(in));
    std::unique_ptr<QMenu> menu(card.makeMenu(nullptr));
    menu->actions().front()->trigger();
    EXPECT_EQ(rig.opened, (std::vector<std::string> { "vnc://10.77.0.2" }));
}

// "Rename…" on a tile names the device for the whole account at the service (trimmed, at most 48
// characters) and lists again; a name the service refuses is kept on this computer only.
TEST_F(HomeFixture, ARenameIsSavedForTheAccountOrKeptHereWhenRefused)
{
    cloud::DeviceRecord studio;
    studio.deviceId = "studio-1";
    studio.installKey = "k-studio";
    studio.pairing = "p-studio";
    ASSERT_TRUE(cloud.server->state().registerDevice(studio));
    cloud.server->state().addAccountToken("account-token-1");
    const auto saved = viewerConnectServices().accountToken;
    viewerConnectServices().accountToken = [] { return std::optional<std::string>("account-token-1"); };
    roster = { rosterDevice("studio-1", "Studio"), rosterDevice("gone-1", "Gone") };
    auto window = makeWindow();
    RuvozozudAllDevicesPane* pane = window->devicesPane();
    ASSERT_TRUE(test::pumpUntil([&] { return model->devices().size() == 2; }, 5s));

    pane->rename(roster[0]);
    ASSERT_TRUE(pane->renameDialog());
    EXPECT_EQ(pane->renameDialog()->field()->text(), "Studio") << "no nickname: the shown name";
    pane->renameDialog()->field()->setText("  Kitchen Mac  ");
    const int before = listings;
    pane->renameDialog()->saveButton()->click();
    EXPECT_FALSE(pane->renameDialog() && pane->renameDialog()->isVisible()) << "the dialog closes at once";
    ASSERT_TRUE(test::pumpUntil(
        [&] { return cloud.server->state().device("studio-1")->label == "Kitchen Mac"; }, 10s));
    ASSERT_TRUE(test::pumpUntil([&] { return listings > before; }, 5s)) << "listed again after the label";
    EXPECT_FALSE(DeviceAliases::shared().alias("studio-1"));

    // The service knows no such device: the name stays on this computer, cut to 48 characters.
    pane->rename(roster[1]);
    ASSERT_TRUE(pane->renameDialog());
    pane->renameDialog()->field()->setText(QString(60, QLatin1Char('x')));
    pane->renameDialog()->saveButton()->click();
    ASSERT_TRUE(test::pumpUntil([&] { return DeviceAliases::shared().alias("gone-1").has_value(); }, 10s));
    EXPECT_EQ(*DeviceAliases::shared().alias("gone-1"), std::string(48, 'x'));
    pane->rename(roster[1]);
    EXPECT_EQ(pane->renameDialog()->field()->text().toStdString(), std::string(48, 'x'))
        << "the nickname first";
    pane->renameDialog()->cancelButton()->click();
    viewerConnectServices().accountToken = saved;
}
