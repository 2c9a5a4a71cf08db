// The home window of the real kovra-desktop on the test's Xvfb under openbox: a plain launch opens
// it on the section KOVRA_OPEN_SECTION names, Meta+K (xdotool) puts the caret in its search and
// typing there jumps to the devices, the window named by each page it shows; the live window is
// grabbed from the X server.
#include "desktop_child.h"
#include "kovra_build_paths.h"
#include "platform/paths.h"
#include "support/temp_home.h"
#include "x11/tray_support.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <set>

namespace kovra {
namespace {

using namespace std::chrono_literals;

QString outputOf(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(15000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(HomeWindowOnX, APlainLaunchOpensItAndMetaKFindsADevice)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    const QString import = QStandardPaths::findExecutable("import");
    test::TrayHost wm;
    if (!wm.why().isEmpty() || xdotool.isEmpty() || import.isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox, trayer, xdotool and import: " << wm.why().toStdString();
    test::TempHome home;
    // Nothing hosts or leaves this machine: no auto-start, the services on a closed loopback port.
    const QString settings = QString::fromStdString(platform::Paths::config().string());
    QDir().mkpath(settings);
    QFile ini(settings + "/KovraDesktop.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\nautostart2=false\ncloud.pairingBase=http://127.0.0.1:1\ncloud.accountBase=http://"
              "127.0.0.1:1\n"
              "cloud.allowPlainForTests=true\ncloud.defaultRelayUrl=\n");
    ini.close();

    // A person's own launch (not a quiet one).
    test::DesktopChild app(home.path(),
        { { "KOVRA_OPEN_SECTION", "settings" }, { "KOVRA_SIM_KEYCHAIN", "ok" }, { "KOVRA_LAUNCH_QUIET", "" } });
    ASSERT_TRUE(app.started());
    const auto seen = [&](const QString& text) { return app.seen(text, 30s); };
    ASSERT_TRUE(seen("home: section Settings")) << app.log();
    QString window;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            window
                = outputOf(xdotool, { "search", "--onlyvisible", "--name", "^Settings" }).section('\n', 0, 0);
            return !window.isEmpty();
        },
        20s))
        << "no home window named by its Settings page on the display";

    // The live window, as the X server shows it (once it has painted: it maps before it draws).
    const QString shot = home.path() + "/home-live.png";
    QImage image;
    std::size_t colours = 0;
    test::pumpUntil(
        [&] {
            outputOf(import, { "-window", window, shot });
            image = QImage(shot);
            std::set<QRgb> seen;
            for (int y = 0; y < image.height(); y += 7)
                for (int x = 0; x < image.width(); x += 7)
                    seen.insert(image.pixel(x, y));
            colours = seen.size();
            return colours > 8;
        },
        15s);
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 300); // the window fits the test display
    EXPECT_GT(colours, 8u) << "the grab looks blank";

    // Meta+K from anywhere in the window, then typing: the search jumps to the devices.
    outputOf(xdotool, { "windowactivate", "--sync", window });
    ASSERT_TRUE(test::pumpUntil([&] { return outputOf(xdotool, { "getactivewindow" }) == window; }, 10s))
        << "the home window never became active";
    // Without the shortcut the field has no caret: typing changes nothing.
    outputOf(xdotool, { "type", "--delay", "30", "q" });
    EXPECT_FALSE(app.seen("home: section Your Devices", 1500ms));
    outputOf(xdotool, { "key", "super+k" });
    outputOf(xdotool, { "type", "--delay", "30", "zz" });
    EXPECT_TRUE(seen("home: section Your Devices")) << app.log();
    // The window is named by the page it shows now, as the window manager reads it.
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return outputOf(xdotool, { "getwindowname", window }).startsWith("Your Devices");
        },
        10s))
        << outputOf(xdotool, { "getwindowname", window }).toStdString();
}

} // namespace
} // namespace kovra
