// Keep-connected at launch in the real kovra-desktop on the test's Xvfb: with one kept device that
// only the pairing service lists (no roster cached), a start in the tray (no home window shown,
// so no devices pane asks for a listing) or a person's start makes the app's viewer model, lists
// the devices quietly, and the first 5-second check opens the kept device's session, once.
#include "cloud_server.h"
#include "desktop_child.h"
#include "kovra_build_paths.h"
#include "platform/paths.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/xvfb_test_main.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBearer = "5e1f00112233445566778899aabbccddeeff00112233445566778899aabbccdd";

struct Start {
    const char* what;
    const char* variable; // set to "1" for the run
    const char* homeLine; // none: the home window shows
};

void startsWithTheKeptDevice(const Start& start, const QString& xdotool)
{
    test::TempHome home;
    // The pairing service knows the host and the grant this viewer holds for it.
    cloud::CloudSettings cloudSettings;
    cloudSettings.bearer = kBearer;
    cloudSettings.relayUrl = "ws://127.0.0.1:1";
    cloudSettings.relaySecret = "relay-secret-of-the-keep-connected-case";
    cloud::CloudServer cloud(cloudSettings, (home.path() + "/cloud-state.json").toStdString());
    ASSERT_TRUE(cloud.listenPlain(QHostAddress::LocalHost, 0));
    const std::string deviceId = "studio0a1b2c";
    cloud::DeviceRecord studio;
    studio.deviceId = deviceId;
    studio.installKey = "install-key-of-the-studio";
    studio.name = "Studio";
    studio.pairing = "pairing-of-the-studio";
    ASSERT_TRUE(cloud.state().registerDevice(studio));
    const std::string grant = "grant-of-this-viewer-for-the-studio";
    ASSERT_TRUE(cloud.state().addGrant(grant, cloud::CloudState::roomOf(deviceId), "Viewer"));

    const QString folder = QString::fromStdString(platform::Paths::config().string());
    QDir().mkpath(folder);
    {
        QSettings settings(folder + "/KovraDesktop.ini", QSettings::IniFormat);
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(cloud.port());
        // Nothing hosts; every service is the stand-in's or a closed port.
        settings.setValue("autostart2", false);
        settings.setValue("cloud.pairingBase", base);
        settings.setValue("cloud.webViewerOrigin", base);
        settings.setValue("cloud.accountBase", "http://127.0.0.1:1");
        settings.setValue("cloud.allowPlainForTests", true);
        settings.setValue("cloud.bearer", kBearer);
        settings.setValue("cloud.defaultRelayUrl", "ws://127.0.0.1:1");
        settings.setValue("viewer.loopbackOnly", true);
        settings.setValue("device_id_v1", "0a1b2c3d4e5f");
        // The grant as an earlier version kept it (carried into the keyring at first read).
        settings.setValue("viewer_grants_v1",
            QString::fromStdString(nlohmann::json { { deviceId, grant } }.dump()));
        settings.setValue("keep_connected_devices", QStringList { QString::fromStdString(deviceId) });
    }

    // Someone is at this computer: input moments ago (the check waits while nobody is).
    for (const char* at : { "10", "20" }) {
        QProcess move;
        move.start(xdotool, { "mousemove", at, at });
        ASSERT_TRUE(move.waitForFinished(10000));
    }
    QMap<QString, QString> extra { { "KOVRA_SIM_KEYCHAIN", "ok" } };
    if (start.variable)
        extra.insert(start.variable, "1");
    test::DesktopChild app(home.path(), extra);
    ASSERT_TRUE(app.started());
    const auto seen = [&](const QString& text, std::chrono::milliseconds within) { return app.seen(text, within); };
    const auto count = [&](const QString& text) { return app.output().count(text); };
    const QString key = QString::fromStdString(deviceId);

    if (start.homeLine) {
        EXPECT_TRUE(seen(start.homeLine, 30s)) << app.log();
    }
    // The first check (5 s after launch) finds the device listed and someone here.
    ASSERT_TRUE(seen("keep-connected: " + key + " opening: he is here", 30s)) << app.log();
    const QString opened = "viewer: opening session \u2192 Studio (" + key + "), reason=open together (1 devices)";
    ASSERT_TRUE(seen(opened, 15s)) << app.log();
    // Launched once, though both the viewer and the tray's start-up ask; one model, one open.
    EXPECT_EQ(count("keep-connected: watching 1 device(s) from launch"), 1) << app.log();
    EXPECT_EQ(count("keep-connected: listing the devices for the kept ones"), 1) << app.log();
    EXPECT_EQ(count("keep-connected: " + key + " opening:"), 1) << app.log();
    EXPECT_EQ(count(opened), 1) << app.log();
}

TEST(KeepConnectedLaunchOnX, AStartInTheTrayOrByThePersonListsTheKeptDeviceAndOpensItOnce)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (!test::onXvfbDisplay() || xdotool.isEmpty())
        GTEST_SKIP() << "needs the test's Xvfb and xdotool";
    const Start starts[] = {
        { "told to start quietly", "KOVRA_LAUNCH_QUIET",
            "launch: the home window waits in the tray (KOVRA_LAUNCH_QUIET)" },
        { "relaunched by the app", "VQ_BACKGROUND_LAUNCH",
            "launch: the home window waits in the tray (login or update launch)" },
        { "started by the person", nullptr, nullptr },
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.what);
        startsWithTheKeptDevice(start, xdotool);
    }
}

} // namespace
} // namespace kovra
