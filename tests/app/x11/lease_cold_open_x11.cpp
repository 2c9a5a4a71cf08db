// The lease's cold open in the real kovra-desktop on the test's Xvfb: with the multi-device lease on
// and a backbone host remembered, a person's click (xdotool's, which the app counts as a person's)
// opens the backbone's session through the focus link (the viewer model is asked for it), unless
// that session was closed by hand here.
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

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(LeaseColdOpenOnX, APointerArrivalOpensTheBackboneUnlessItWasClosedByHand)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (!test::onXvfbDisplay() || xdotool.isEmpty())
        GTEST_SKIP() << "needs the test's Xvfb and xdotool";
    test::TempHome home;
    // Nothing hosts or leaves this machine: no auto-start, the services on a closed loopback port.
    const QString folder = QString::fromStdString(platform::Paths::config().string());
    QDir().mkpath(folder);
    const QString ini = folder + "/KovraDesktop.ini";
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue("autostart2", false);
        settings.setValue("cloud.pairingBase", "http://127.0.0.1:1");
        settings.setValue("cloud.accountBase", "http://127.0.0.1:1");
        settings.setValue("cloud.allowPlainForTests", true);
        settings.setValue("cloud.defaultRelayUrl", "");
        settings.setValue("multi_device_lease", true);
        settings.setValue("lease_backbone_host", "Studio-0A1B2C");
        settings.setValue("lease_backbone_name", "Studio");
        // Closed by hand in an earlier run (stored lower-cased).
        settings.setValue("lease_hand_closed", QStringList { "studio-0a1b2c" });
    }

    test::DesktopChild app(home.path(), { { "KOVRA_SIM_KEYCHAIN", "ok" } });
    ASSERT_TRUE(app.started());
    const auto seen = [&](const QString& text, std::chrono::milliseconds within) { return app.seen(text, within); };
    ASSERT_TRUE(seen("launch: the home window waits in the tray", 30s)) << app.log();
    const auto clickAt = [&](int x, int y) {
        QProcess click;
        click.start(xdotool, { "mousemove", QString::number(x), QString::number(y), "click", "1" });
        ASSERT_TRUE(click.waitForFinished(10000));
    };
    const QString cold
        = "lease: no seat to Studio on this computer; opening it cold on a pointer arrival (ruling 2)";

    // Closed by hand: the arrival leaves it closed.
    test::pumpUntil([] { return false; }, 2500ms); // the app's clock is up, and no hands for 2 s
    clickAt(100, 100);
    EXPECT_FALSE(seen(cold, 3s)) << app.log();

    // Opened again elsewhere (the mark is gone): the next arrival after a pause opens it cold.
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.remove("lease_hand_closed");
    }
    test::pumpUntil([] { return false; }, 2500ms);
    clickAt(200, 150);
    EXPECT_TRUE(seen(cold, 15s)) << app.log();
    EXPECT_TRUE(seen("url: focus link -> no session open for Studio-0A1B2C; opening the full session", 10s))
        << app.log();
}

} // namespace
} // namespace kovra
