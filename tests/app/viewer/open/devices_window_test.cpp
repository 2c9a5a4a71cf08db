// The devices window's revive: a confirmation worded for the device's platform, and after
// "Revive" the flow's progress under the grid (signed out here, so it stops at the sign-in text
// without asking the service anything). Its tiles open through the viewer model, and the opener
// picks the seat.
#include "app/ui/dashboard/dashboard_tiles.h"
#include "app/ui/session/remote_revive.h"
#include "app/ui/session/reopen_offer.h"
#include "app/ui/session/session_window.h"
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/open/devices_window.h"
#include "app/viewer/open/session_opener.h"
#include "platform/bonjour.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(DevicesWindow, ReviveAsksFirstThenShowsItsProgress)
{
    kovra::test::TempHome home;
    kovra::DashboardModel model;
    kovra::viewer::DevicesWindow window(model);
    window.show();

    kovra::ViewerDevice pc;
    pc.deviceId = "pc-7";
    pc.name = "  ";
    pc.platform = "Windows";
    window.askRevive(pc);
    QMessageBox* box = window.reviveConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), "Revive this PC remotely?");
    EXPECT_TRUE(box->text().startsWith("Kovra on pc-7 will restart itself.")) << "a blank name: the id";

    // Cancel starts nothing.
    box->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !window.reviveConfirmation(); }, 5s));
    EXPECT_TRUE(window.revive().status()->all().empty());
    EXPECT_TRUE(window.reviveLine()->isHidden());

    window.askRevive(pc);
    box = window.reviveConfirmation();
    ASSERT_TRUE(box);
    box->defaultButton()->click();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !window.reviveLine()->isHidden(); }, 5s));
    EXPECT_EQ(window.reviveLine()->text().toStdString(), kovra::ui::revive_text::signIn());
}

// The Macs on this network that are not listed show under the grid, and the browser runs while
// the window is open.
TEST(DevicesWindow, NearbyMacsThatAreNotListed)
{
    kovra::test::TempHome home;
    auto owned = std::make_unique<kovra::platform::SimBonjourBrowser>();
    auto* sim = owned.get();
    kovra::LANBrowser& browser = kovra::LANBrowser::shared();
    browser.setBrowser(std::move(owned));
    browser.thisMacName = [] { return std::string("This Laptop"); };
    kovra::DashboardModel model;
    kovra::ViewerDevice studio;
    studio.deviceId = "s1";
    studio.name = "Studio";
    model.devices.set({ studio });
    {
        kovra::viewer::DevicesWindow window(model);
        window.show();
        EXPECT_TRUE(browser.started());
        EXPECT_TRUE(window.nearbyLine()->isHidden());
        sim->announce({ "Renamed Studio", "studio.local.", 7883, { { "id", "S1" } } });
        sim->announce({ "Kitchen", "kitchen.local.", 7883, { { "id", "k1" } } });
        EXPECT_FALSE(window.nearbyLine()->isHidden());
        EXPECT_EQ(window.nearbyLine()->text(), "On this network, not paired: Kitchen");
        kovra::ViewerDevice kitchen;
        kitchen.deviceId = "k1";
        kitchen.name = "Kitchen";
        model.devices.set({ studio, kitchen });
        EXPECT_TRUE(window.nearbyLine()->isHidden());
        window.close();
        EXPECT_FALSE(browser.started());
    }
    browser.setBrowser(std::make_unique<kovra::platform::SimBonjourBrowser>());
}

namespace {

using namespace kovra;
using namespace kovra::viewer;

// The viewer model over a scripted listing and mint: the first mint refuses, later ones answer.
struct ScriptedViewer {
    ViewerDevice host;
    int mints = 0;
    std::string url = "http://127.0.0.1:7883/viewer.html?lan=kovra-desk-1&control=1";

    ViewerModelServices services()
    {
        auto s = ViewerModelServices::standard();
        s.listDevices = [this]() -> QCoro::Task<ViewerAPI::DevicesWithEvidence> {
            ViewerAPI::DevicesWithEvidence listed;
            listed.outcome.listed = true;
            listed.outcome.count = 1;
            listed.devices = { host };
            co_return listed;
        };
        s.mint = [this](ViewerDevice, bool) -> QCoro::Task<ViewerAPI::ConnectResult> {
            if (++mints == 1)
                co_return ViewerAPI::ConnectResult { std::nullopt, MintRetry::Verdict::deviceUnreachable };
            co_return ViewerAPI::ConnectResult { QUrl(QString::fromStdString(url)), std::nullopt };
        };
        s.appleHost = [](const ViewerDevice&) { return std::optional<std::string> {}; };
        s.lanHostname = [](const ViewerDevice&) { return std::optional<std::string> {}; };
        s.targetIsShowingMe
            = [](std::string, std::string) -> QCoro::Task<std::optional<bool>> { co_return false; };
        s.hasAdoptableSeat = [](const std::string&) { return false; };
        s.frontSessionWindow = [](const std::string&, const std::string&, OpenOrigin) { return false; };
        s.reserveOpen = [](const std::string&) { return true; };
        s.beginFreshSession = [](const std::string&, const std::string&) {};
        return s;
    }
};

} // namespace

// A tile's click opens through the viewer model: a refused mint shows the model's sentence and
// "Try again" under the grid; the retry delivers the request, which becomes a web seat window
// while the native seat is off, even though the page has native credentials.
TEST(DevicesWindow, OpensThroughTheViewerModelAndItsRetry)
{
    kovra::test::TempHome home;
    NativeSeat::clear();
    ScriptedViewer script;
    script.host.deviceId = "desk-1";
    script.host.name = "Desk";
    script.host.platform = "mac";
    script.host.room = "kovra-desk-1";
    NativeSeat::registerCreds(script.url, NativeSeatCreds { "ws://127.0.0.1:7880", "t", "LAN" });

    ViewerModel model(script.services());
    std::vector<SessionRequest> webSeats;
    ViewerSessionOpener opener(
        { &model.dashboard(), nullptr, true, [&](const SessionRequest& request) -> QWidget* {
             webSeats.push_back(request);
             return new QWidget;
         } });
    model.openSession = [&](const SessionRequest& request) { opener.openRequest(request, script.host); };
    DevicesWindow window(model.dashboard(), &model);
    window.show();

    kovra::ui::DeviceTileView* tile = nullptr;
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            for (auto* shown : window.findChildren<kovra::ui::DeviceTileView*>())
                if (shown->device().deviceId == "desk-1" && shown->isVisible())
                    tile = shown;
            return tile != nullptr;
        },
        10s));
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !window.errorLine()->isHidden(); }, 10s));
    EXPECT_TRUE(window.errorLine()->text().contains("Desk")) << window.errorLine()->text().toStdString();
    EXPECT_FALSE(window.retryButton()->isHidden());
    EXPECT_TRUE(webSeats.empty());

    window.retryButton()->button()->click();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !webSeats.empty(); }, 10s));
    EXPECT_EQ(webSeats.front().deviceId, "desk-1");
    EXPECT_EQ(webSeats.front().url, script.url);
    EXPECT_TRUE(window.errorLine()->isHidden());
    ASSERT_EQ(opener.webSeats().size(), 1u);
    ASSERT_EQ(opener.windows().size(), 1u) << "the web seat opens in a session window";
    EXPECT_TRUE(opener.windows().front()->isAncestorOf(opener.webSeats().front()));
    opener.closeAll("the test ends");
    NativeSeat::clear();
}

// With the native seat switched on, a page without native credentials still opens a web seat;
// a program without the web view opens nothing.
TEST(DevicesWindow, APageWithoutNativeCredentialsOpensAWebSeat)
{
    kovra::test::TempHome home;
    NativeSeat::clear();
    kovra::platform::Defaults::standard().setBool("viewer_native_seat", true);
    SessionRequest request;
    request.deviceId = "desk-2";
    request.name = "Desk 2";
    request.url = "http://127.0.0.1:7883/viewer.html?lan=kovra-desk-2";

    int made = 0;
    ViewerSessionOpener opener({ nullptr, nullptr, true, [&](const SessionRequest&) -> QWidget* {
                                    ++made;
                                    return new QWidget;
                                } });
    opener.openRequest(request, ViewerDevice {});
    EXPECT_EQ(made, 1);
    EXPECT_EQ(opener.webSeats().size(), 1u);

    std::vector<std::string> failures;
    ViewerSessionOpener without({ nullptr, nullptr, true, nullptr });
    without.onFailed = [&](const std::string& why) { failures.push_back(why); };
    without.openRequest(request, ViewerDevice {});
    EXPECT_TRUE(without.webSeats().empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures.front().find("no web seat"), std::string::npos);
    opener.closeAll("the test ends");
}

// The switch: either variable exactly "1", else the setting (off when unset).
TEST(NativeSeatSwitch, VariablesThenTheSetting)
{
    struct Case {
        std::optional<std::string> tarnwell, nativeViewer;
        std::optional<bool> setting;
        bool on;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt, std::nullopt, false },
        { "1", std::nullopt, std::nullopt, true },
        { std::nullopt, "1", false, true },
        { "true", std::nullopt, std::nullopt, false }, // only "1" counts
        { "0", std::nullopt, true, true }, // another value falls through to the setting
        { "yes", "0", false, false },
        { std::nullopt, std::nullopt, true, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeSeat::enabledBy(c.tarnwell, c.nativeViewer, c.setting), c.on)
            << c.tarnwell.value_or("-") << " " << c.nativeViewer.value_or("-") << " "
            << (c.setting ? (*c.setting ? "true" : "false") : "-");
}
