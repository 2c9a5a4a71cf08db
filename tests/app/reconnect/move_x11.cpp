// A move end to end on the test's Xvfb under openbox, over a temporary home and a system root of
// the test's own: the first launch records this computer; a new machine id makes the clone guard
// renew the identity and the next launch open the checklist, whose rows say so; the wizard is
// grabbed from the X server, Done is clicked through the X server (xdotool), and the launch after
// it is quiet. (KOVRA_TEST_GRAB_DIR keeps the grab.)
#include "app/account/device_identity.h"
#include "app/reconnect/kovra_reconnect.h"
#include "app/reconnect/reconnect_wizard.h"
#include "platform/system_info.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_test_main.h"

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

using namespace std::chrono_literals;
namespace W = VQReconnectWizard;
namespace M = VQDeviceMove;
namespace K = KovraReconnect;

constexpr const char* kWizardAsked = "permission wizard";

void writeMachine(const std::filesystem::path& root, const std::string& id, const std::string& host)
{
    std::filesystem::create_directories(root / "etc");
    std::ofstream(root / "etc/machine-id") << id << "\n";
    std::ofstream(root / "etc/hostname") << host << "\n";
}

QStringList subtitles()
{
    QStringList out;
    if (W::window)
        for (auto* l : W::window->findChildren<QLabel*>("reconnectSubtitle"))
            out << l->text();
    return out;
}

TEST(ReconnectMoveOnX, DetectionChecklistDoneAndTheQuietLaunchAfter)
{
    const QString openbox = QStandardPaths::findExecutable("openbox");
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (!test::onXvfbDisplay() || openbox.isEmpty() || xdotool.isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    QProcess wm;
    wm.start(openbox, {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    kovra::test::waitForWindowManager(qgetenv("DISPLAY").toStdString());

    test::TempHome home;
    const std::filesystem::path root = home.path().toStdString() + "/system";
    writeMachine(root, "11111111111111111111111111111111", "old-studio");
    const platform::SystemInfo system(root);
    account::DeviceIdentity::Context identity(platform::Defaults::standard());
    identity.hardwareUUID = [system] { return system.machineId(); };
    int lanRenewals = 0;
    identity.renewLanSecret = [&] { ++lanRenewals; };
    M::rawIDSource = [system] { return system.machineId(); };
    M::deviceNameSource = [system] { return system.prettyHostName(); };

    // The rows' owners: a screen grant the test holds off, everything else as it stands.
    std::vector<std::string> asked;
    asked.reserve(4);
    K::Owners owners;
    owners.settings = platform::Defaults::standard();
    owners.permissions = [&] {
        VQPermission screen;
        screen.id = "screen";
        screen.title = "Screen Recording";
        screen.settingsURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
        screen.probe = [] { return false; };
        return std::vector { screen };
    };
    owners.account = [] { return account::AccountDisplayState {}; };
    owners.railIntent = [] { return false; };
    owners.loginStatus = [] { return std::optional<platform::ServiceStatus>(); };
    owners.openPane = [&](const std::string& url) { asked.push_back(url); };
    owners.presentPermissionWizard = [&] { asked.emplace_back(kWizardAsked); };
    owners.identityRenewed = [] { return account::DeviceIdentity::renewedThisRun(); };
    std::vector<std::string> events;
    const auto launch = [&] {
        W::reset();
        W::onEvent = [&](const std::string& e) { events.push_back(e); };
        const std::string id = account::DeviceIdentity::id(identity); // settled before the wizard
        W::configure(
            K::product(),
            [](bool dark) { return dark ? QColor(0x9d, 0x8c, 0xff) : QColor(0x5b, 0x3f, 0xe0); },
            K::items(owners));
        K::tookTheMove = W::presentIfMoved();
        return id;
    };

    // First launch here: recorded, nothing shown.
    const std::string firstID = launch();
    EXPECT_FALSE(K::tookTheMove);
    ASSERT_TRUE(M::load("kovra"));
    EXPECT_EQ(M::load("kovra")->deviceName, "old-studio");
    EXPECT_FALSE(account::DeviceIdentity::renewedThisRun());

    // The data arrives on another computer.
    writeMachine(root, "22222222222222222222222222222222", "new-desk");
    const std::string secondID = launch();
    EXPECT_NE(secondID, firstID) << "the clone guard renewed the device id";
    EXPECT_EQ(lanRenewals, 1);
    EXPECT_TRUE(K::tookTheMove);
    ASSERT_TRUE(test::pumpUntil([] { return W::window && W::window->isVisible(); }, 10s));
    EXPECT_EQ(events, std::vector<std::string> { "reconnect_shown" });
    ASSERT_TRUE(test::pumpUntil([] { return !subtitles().contains("Checking\u2026"); }, 5s));
    const QStringList rows = subtitles();
    EXPECT_TRUE(rows.contains("Ready to set up on this computer")) << rows.join(" | ").toStdString();
    EXPECT_TRUE(rows.contains("This computer has a new identity here; sign in to register it"));
    EXPECT_TRUE(rows.contains(
        "This computer has a new identity here, so devices paired with the old one pair again"));

    // The wizard as the X server shows it: its light background and the tinted Done button.
    QTest::qWait(300);
    const QRect frame = W::window->geometry();
    const QImage grab = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    if (const QByteArray keep = qgetenv("KOVRA_TEST_GRAB_DIR"); !keep.isEmpty())
        grab.save(QString::fromLocal8Bit(keep) + "/reconnect-move-x11.png");
    EXPECT_EQ(qGray(grab.pixel(frame.left() + 4, frame.top() + 4)), 250);
    auto* done = W::window->findChild<QPushButton*>("reconnectDone");
    ASSERT_TRUE(done);
    const QPoint doneAt = done->mapToGlobal(done->rect().center());
    EXPECT_EQ(grab.pixelColor(doneAt + QPoint(-done->width() / 2 + 6, 0)), QColor(0x5b, 0x3f, 0xe0));

    // Done, clicked through the X server.
    QProcess::execute(
        xdotool, { "mousemove", QString::number(doneAt.x()), QString::number(doneAt.y()), "click", "1" });
    ASSERT_TRUE(test::pumpUntil([] { return !W::window; }, 10s));
    EXPECT_EQ(events.back(), "reconnect_done_pending");
    EXPECT_EQ(M::load("kovra")->fingerprint, M::fingerprint("22222222222222222222222222222222", "kovra"));
    EXPECT_EQ(M::load("kovra")->deviceName, "new-desk");

    // The launch after Done is quiet, and the identity stays.
    events.clear();
    EXPECT_EQ(launch(), secondID);
    EXPECT_FALSE(K::tookTheMove);
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(W::window);
    EXPECT_TRUE(events.empty());
    W::reset();
    M::rawIDSource = {};
    M::deviceNameSource = {};
    wm.terminate();
    wm.waitForFinished(3000);
}

} // namespace
} // namespace kovra
