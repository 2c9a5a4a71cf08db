// The viewer app's windows as the program wires them: the app menu (About, New Window) on the
// home window and the device picker windows it opens, the picker's modes and its quality-cell
// start, and a window-over link that leaves the home window behind the session in front.
#include "app/shell/app_shell.h"
#include "app/ui/bar/device_faces_view.h"
#include "app/ui/dashboard/connect_entry_card.h"
#include "app/ui/home/ruvozozud_window.h"
#include "app/ui/open/viewer_role.h"
#include "app/ui/session/about_window.h"
#include "app/ui/session/device_picker.h"
#include "app/ui/session/reopen_offer.h"
#include "app/ui/session/window_tabbing_guard.h"
#include "app/viewer/bar/device_faces.h"
#include "app/viewer/model/viewer_model.h"
#include "platform/bonjour.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace kovra;
using namespace kovra::viewer;

namespace {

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
        s.mint = [this](ViewerDevice, bool, parlane::CancelToken) -> QCoro::Task<ViewerAPI::ConnectResult> {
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

// Points the app's cloud settings at a closed loopback port and leaves plain text refused: the
// listings the windows start are turned down before any traffic leaves.
void keepCloudLocal()
{
    auto settings = kovra::platform::Defaults::standard();
    for (const char* key : { "cloud.pairingBase", "cloud.webViewerOrigin", "cloud.defaultRelayUrl" })
        settings.setString(key, "http://127.0.0.1:1");
    settings.setString("cloud.pairingSocketOrigin", "ws://127.0.0.1:1");
}

QAction* menuItem(QWidget& window, const QString& menu, const QString& item)
{
    for (auto* bar : window.findChildren<QMenuBar*>())
        for (QAction* top : bar->actions())
            if (top->text() == menu && top->menu())
                for (QAction* action : top->menu()->actions())
                    if (action->text() == item)
                        return action;
    return nullptr;
}

template <typename Window> Window* shownTopLevel()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

} // namespace

// The home window as "--devices" shows it: "New Window" opens a device picker window
// whose pills switch between its list, the simple face and the command face; closing it ends it.
TEST(ViewerApp, NewWindowOpensADevicePickerWithItsModes)
{
    kovra::test::TempHome home;
    keepCloudLocal();
    AppShell shell({ .version = QStringLiteral("0.0.1"), .build = QStringLiteral("test") });
    ViewerRole::shared().install(shell);
    const QStringList arguments { QStringLiteral("kovra-desktop"), QStringLiteral("--devices") };
    const LaunchSwitch* devicesSwitch = shell.switches().match(LaunchPhase::afterLaunch, arguments);
    ASSERT_TRUE(devicesSwitch);
    devicesSwitch->job(arguments);
    auto* devices = shownTopLevel<kovra::ui::home::RuvozozudWindow>();
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->section(), kovra::ui::home::RuvozozudSection::devices);
    ASSERT_TRUE(devices);
    QAction* fresh = menuItem(*devices, "Kovra Desktop", "New Window");
    ASSERT_TRUE(fresh);
    fresh->trigger();
    QPointer<kovra::ui::DevicePicker> picker = shownTopLevel<kovra::ui::DevicePicker>();
    ASSERT_TRUE(picker);
    EXPECT_TRUE(menuItem(*picker, "Kovra Desktop", "About Kovra Desktop"));
    EXPECT_TRUE(picker->findChild<kovra::ui::ConnectEntryCard*>());

    auto* pills = picker->findChild<kovra::ui::FacetSwitcher*>();
    ASSERT_TRUE(pills);
    EXPECT_TRUE(pills->pill(kovra::KovraFacet::dashboard)->isChecked());
    const auto shownFace = [&]() -> QWidget* {
        if (auto* simple = picker->findChild<kovra::ui::SimpleDeviceFace*>(); simple && simple->isVisible())
            return simple;
        if (auto* command = picker->findChild<kovra::ui::CommandDeviceFace*>();
            command && command->isVisible())
            return command;
        return nullptr;
    };
    EXPECT_EQ(shownFace(), nullptr) << "the list first";
    pills->pill(kovra::KovraFacet::simple)->click();
    ASSERT_TRUE(shownFace());
    EXPECT_TRUE(qobject_cast<kovra::ui::SimpleDeviceFace*>(shownFace()));
    pills->pill(kovra::KovraFacet::command)->click();
    EXPECT_TRUE(qobject_cast<kovra::ui::CommandDeviceFace*>(shownFace()));
    // The choice is the shared store's (its saving is the store's own case): the store keeps the
    // settings of the home it first met, which an earlier case of this program may have made.
    EXPECT_EQ(kovra::FacetStore::shared().selected(), kovra::KovraFacet::command);
    pills->pill(kovra::KovraFacet::dashboard)->click();

    picker->close();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return picker.isNull(); }, 5s));
    devices->hide();
}

// A picker window shown with KOVRA_AUTO_QUALITY_CELL naming a device connects to it once the
// roster lists it.
TEST(DevicePicker, TheQualityCellConnectsTheNamedDevice)
{
    kovra::test::TempHome home;
    ScriptedViewer script;
    script.host.deviceId = "desk-1";
    script.host.name = "Desk";
    script.host.platform = "mac";
    script.host.room = "kovra-desk-1";
    ViewerModel model(script.services());
    kovra::platform::SimBonjourBrowser browser;
    kovra::ui::DevicePicker picker(model, browser, [](const SessionRequest&) {});
    qputenv("KOVRA_AUTO_QUALITY_CELL", "Desk");
    picker.show();
    const bool connected = kovra::test::pumpUntil([&] { return script.mints > 0; }, 10s);
    qunsetenv("KOVRA_AUTO_QUALITY_CELL");
    EXPECT_TRUE(connected) << "the named device was never connected";
}

namespace {

// Counts the asks for `watched` to come forward: raises and activations.
class ForwardAsks : public QObject {
public:
    explicit ForwardAsks(QWidget& watched) { watched.installEventFilter(this); }
    int raised = 0, activated = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        raised += event->type() == QEvent::ZOrderChange;
        activated += event->type() == QEvent::WindowActivate;
        return false;
    }
};

} // namespace

// A window-over link handed to the running copy while a full-screen session is in front: the
// home window ("Your Devices", open behind the session) is not asked forward. The link's run is
// followed to its end (here the alert: the closed cloud lists no devices).
TEST(ViewerApp, AWindowOverLinkLeavesYourDevicesBehindTheSession)
{
    kovra::test::TempHome home;
    keepCloudLocal();
    kovra::platform::Defaults::standard().setBool("viewer_native_seat", true);
    AppShell shell({ .version = QStringLiteral("0.0.1"), .build = QStringLiteral("test") });
    ViewerRole& role = ViewerRole::shared();
    role.install(shell);
    auto* devices = role.showHome(kovra::ui::home::RuvozozudSection::devices);
    ASSERT_TRUE(devices);
    QWidget session;
    session.setWindowTitle(QStringLiteral("Desk"));
    session.showFullScreen();
    session.raise();
    session.activateWindow();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return QApplication::activeWindow() == &session; }, 5s));
    ForwardAsks asks(*devices);

    EXPECT_TRUE(role.openTearoff(QUrl(QStringLiteral(
        "kovradesktop://tarnwell?host=1a4f00000e2e&bundle=kovra-test-window&title=Field%20notes"))));
    QPointer<QMessageBox> alert;
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()
                    && box->windowTitle() == QStringLiteral("Cannot bring that window over"))
                    alert = box;
            return !alert.isNull();
        },
        20s))
        << "the link's run never ended";
    EXPECT_EQ(asks.raised, 0) << "\"Your Devices\" was raised over the session";
    EXPECT_EQ(asks.activated, 0) << "\"Your Devices\" was activated over the session";
    EXPECT_NE(QApplication::activeWindow(), devices);
    delete alert.data();
    devices->hide();
}

// A session the program cannot open (here: no web seat in this build, the native seat off) says
// why on the home window's devices pane, not only in the log.
TEST(ViewerApp, ASessionThatCannotOpenSaysWhyOnTheHomeWindow)
{
    kovra::test::TempHome home;
    keepCloudLocal();
    kovra::platform::Defaults::standard().setBool("viewer_native_seat", false);
    auto* window = ViewerRole::shared().showHome(kovra::ui::home::RuvozozudSection::devices);
    ASSERT_TRUE(window);
    auto* error = window->findChild<QLabel*>(QStringLiteral("rosterError"));
    auto* refresh = window->findChild<QPushButton*>(QStringLiteral("paneRefresh"));
    ASSERT_TRUE(error && refresh);
    // The listing the window starts ends first (its empty roster leaves its own line).
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !error->text().isEmpty() && refresh->isEnabled(); }, 10s));

    SessionRequest request;
    request.deviceId = "desk-unopened";
    request.name = "Desk";
    request.url = "http://127.0.0.1:1/viewer.html?room=kovra-desk-unopened";
    ViewerRole::shared().openSession(request);
    EXPECT_EQ(error->text().toStdString(), "No web seat in this program for Desk.");
    EXPECT_TRUE(error->isVisibleTo(window));
    window->hide();
}
