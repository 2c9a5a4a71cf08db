// Two computers on one machine as a person uses them: one case per scene, each the scene function
// that `scripts/demo --scenes` runs, on a pair of computers of its own. A scene that cannot run here
// is skipped with its reason; one that fails names its step.
#include "scene.h"
#include "scene_drive.h"
#include "screen_looks.h"
#include "two_computers.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>

namespace kovra::scenes {
namespace {

class SceneTest : public ::testing::TestWithParam<std::string> {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "--- A's log ---\n%s\n--- B's log ---\n%s\n",
                computers_.log(Computer::A).c_str(), computers_.log(Computer::B).c_str());
        computers_.end();
    }
    TwoComputers computers_;
};

TEST_P(SceneTest, RunsAsAPersonUsesIt)
{
    const Scene* scene = findScene(GetParam());
    ASSERT_TRUE(scene);
    SceneOptions options;
    // The pictures stay with the test's own folder unless a place for them is named.
    options.pngFolder = qEnvironmentVariable("KOVRA_SCENE_PNGS").toStdString();
    const SceneOutcome outcome = runScene(*scene, computers_, options);
    for (const auto& [name, value] : outcome.figures)
        std::printf("%s: %s %.2f\n", scene->name.c_str(), name.c_str(), value);
    for (const auto& note : outcome.notes)
        std::printf("%s: %s\n", scene->name.c_str(), note.c_str());
    if (outcome.skipped)
        GTEST_SKIP() << *outcome.skipped;
    EXPECT_FALSE(outcome.failedStep) << "failed at " << outcome.failedStep.value_or("");
    // What both computers' windows showed a person, read from their live widgets: this platform's
    // words only, and nothing cut off.
    const QStringList faults = computers_.shownTextFaults();
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
}

// Scenes one after the other on one pair of computers, as `scripts/demo --scenes` plays them: the
// home window A is handed in the sign-in scene starts its web engine meanwhile (the web seat is
// the default), and A hosts on through the lock scene, run as root too.
TEST(SceneSequence, AHostThatStartedItsWebEngineInOneSceneHostsOnThroughTheNext)
{
    TwoComputers computers;
    for (const char* name : { "signin", "lock" }) {
        const SceneOutcome outcome = runScene(*findScene(name), computers, {});
        if (outcome.skipped) {
            computers.end();
            GTEST_SKIP() << name << ": " << *outcome.skipped;
        }
        EXPECT_FALSE(outcome.failedStep) << name << " failed at " << outcome.failedStep.value_or("");
        if (std::string_view(name) == "signin") {
            EXPECT_TRUE(computers.waitForLog(Computer::A,
                "web seat: the web engine started ahead of the first seat", std::chrono::seconds(60)))
                << "A's web engine did not start";
        }
        EXPECT_TRUE(computers.running(Computer::A)) << "A ended during the " << name << " scene";
        if (::testing::Test::HasFailure())
            break;
    }
    // The web engine A started took its switches: it said nothing of a sandbox it could not start.
    EXPECT_EQ(computers.log(Computer::A).find("without --no-sandbox"), std::string::npos);
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "--- A's log ---\n%s\n--- B's log ---\n%s\n", computers.log(Computer::A).c_str(),
            computers.log(Computer::B).c_str());
    computers.end();
}

// Where no keyring runs (no session bus), B keeps the grant in its owner-only file store and the
// scene says so.
TEST(SceneFileStore, PairingKeepsTheGrantInTheFileStoreWithoutAKeyring)
{
    TwoComputers::Options options;
    options.gnomeKeyring = false;
    TwoComputers computers(options);
    const SceneOutcome outcome = runScene(*findScene("pairing"), computers, {});
    if (outcome.skipped)
        GTEST_SKIP() << *outcome.skipped;
    EXPECT_FALSE(outcome.failedStep) << "failed at " << outcome.failedStep.value_or("")
                                     << "\n--- A's log ---\n"
                                     << computers.log(Computer::A) << "\n--- B's log ---\n"
                                     << computers.log(Computer::B);
    EXPECT_EQ(computers.keyring(), Keyring::fileStore);
    EXPECT_NE(std::find(outcome.notes.begin(), outcome.notes.end(),
                  "B keeps the grant in the owner-only file store (no keyring runs on B)"),
        outcome.notes.end());
    computers.end();
}

// What the scenes read off a grab, on small pictures drawn for the case.
TEST(ScreenLooks, ButtonsAndPatchesAreFoundWhereTheyAreDrawn)
{
    const auto picture = [](int width, int height, Colour fill) {
        glass::WindowGrab grab;
        grab.width = width;
        grab.height = height;
        grab.bgra.resize(size_t(width) * size_t(height) * 4);
        for (size_t i = 0; i < grab.bgra.size(); i += 4) {
            grab.bgra[i] = fill.b;
            grab.bgra[i + 1] = fill.g;
            grab.bgra[i + 2] = fill.r;
        }
        return grab;
    };
    const auto paint = [](glass::WindowGrab& grab, GrabArea a, Colour c) {
        for (int y = a.y; y < a.y + a.height; ++y)
            for (int x = a.x; x < a.x + a.width; ++x) {
                uint8_t* p = grab.bgra.data() + (size_t(y) * size_t(grab.width) + size_t(x)) * 4;
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
            }
    };
    const Colour panel { 20, 20, 24 }, accent { 120, 90, 240 }, white { 255, 255, 255 };
    // A filled button with its text across the middle: found from its first row to its last.
    auto grab = picture(320, 200, panel);
    paint(grab, { 16, 60, 288, 32 }, accent);
    paint(grab, { 140, 70, 40, 12 }, white);
    const auto band = filledBand(grab, 40, 200, 30, 290, 4);
    ASSERT_TRUE(band);
    EXPECT_EQ(band->y, 60);
    EXPECT_EQ(band->height, 32);
    // A thin rule or a band of the panel's own colour is no button.
    auto rule = picture(320, 200, panel);
    paint(rule, { 0, 100, 320, 4 }, accent);
    EXPECT_FALSE(filledBand(rule, 40, 200, 30, 290, 4));
    EXPECT_FALSE(filledBand(picture(320, 200, panel), 0, 200, 30, 290, 4));

    // A coloured patch on grey: its bounds; too few coloured pixels are none.
    auto side = picture(280, 140, { 60, 60, 60 });
    paint(side, { 150, 100, 70, 20 }, accent);
    const auto patch = colouredPatch(side, { 0, 0, 280, 140 }, 60, 60);
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->x, 150);
    EXPECT_EQ(patch->width, 70);
    EXPECT_EQ(patch->height, 20);
    EXPECT_FALSE(colouredPatch(side, { 0, 0, 100, 140 }, 60, 60));
    EXPECT_EQ(pixelsNear(side, { 0, 0, 280, 140 }, accent, 10), 70 * 20);
}

// A stand-in for the accessibility bus launcher (org.a11y.Bus, whose GetAddress names the bus it
// answers on) and, when `registry` is set, for a registry that lists no program. It answers from
// a thread of its own, as those services answer from processes of their own.
class AccessibilityStandIn : public QDBusVirtualObject {
public:
    AccessibilityStandIn(QString address, bool registry)
        : address_(std::move(address))
        , registry_(registry)
    {
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QDBusConnection bus(connection);
        if (message.member() == QLatin1String("GetAddress")) {
            bus.send(message.createReply(address_));
            return true;
        }
        if (registry_ && message.member() == QLatin1String("GetChildren")) {
            QDBusArgument none;
            none.beginArray(QMetaType::fromType<QDBusObjectPath>()); // a(so), empty
            none.endArray();
            bus.send(message.createReply(QVariant::fromValue(none)));
            return true;
        }
        return false;
    }

private:
    QString address_;
    bool registry_;
};

// What the scenes report when they find no control: a registry whose call failed (here: none
// runs, so the bus answers with an error) names that D-Bus error; a registry that answered with
// no program says so. Told apart, a busy or missing registry is no longer reported as an empty one.
TEST(SceneAccessibility, ARegistryThatFailsIsToldFromOneThatListsNoProgram)
{
    struct Case {
        bool registry;
        const char* error;
    };
    for (const Case c : { Case { false,
                              "the accessibility registry did not answer GetChildren: "
                              "org.freedesktop.DBus.Error.ServiceUnknown" },
             Case { true, "no program on the accessibility bus" } }) {
        SCOPED_TRACE(c.registry ? "a registry listing no program" : "no registry");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile config(dir.filePath("bus.conf"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir=%1</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(dir.path())
                .toUtf8());
        config.close();
        QProcess daemon;
        daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1") });
        if (!daemon.waitForStarted(10000))
            GTEST_SKIP() << "dbus-daemon does not start here";
        while (!daemon.canReadLine() && daemon.waitForReadyRead(10000)) { }
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty()) << "dbus-daemon printed no address";

        QThread thread;
        thread.start();
        AccessibilityStandIn standIn(address, c.registry);
        standIn.moveToThread(&thread);
        const QString name = QStringLiteral("scene-standin-%1").arg(c.registry);
        {
            QDBusConnection serving = QDBusConnection::connectToBus(address, name);
            ASSERT_TRUE(serving.isConnected());
            ASSERT_TRUE(serving.registerService(QStringLiteral("org.a11y.Bus")));
            ASSERT_TRUE(serving.registerVirtualObject(QStringLiteral("/org/a11y/bus"), &standIn));
            if (c.registry) {
                ASSERT_TRUE(serving.registerService(QStringLiteral("org.a11y.atspi.Registry")));
                ASSERT_TRUE(serving.registerVirtualObject(
                    QStringLiteral("/org/a11y/atspi/accessible/root"), &standIn));
            }
            AccessibleControls controls(address);
            EXPECT_FALSE(controls.find(QStringLiteral("Session")));
            EXPECT_EQ(controls.error().rfind(c.error, 0), 0u) << controls.error();
            serving.unregisterObject(QStringLiteral("/org/a11y/bus"));
            serving.unregisterObject(QStringLiteral("/org/a11y/atspi/accessible/root"));
        }
        QDBusConnection::disconnectFromBus(name);
        thread.quit();
        thread.wait();
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneTest,
    ::testing::Values("pairing", "tray", "signin", "lock", "window", "fit", "cable", "ribbon", "approval",
        "quit", "update"),
    [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
} // namespace kovra::scenes
