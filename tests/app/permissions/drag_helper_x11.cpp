// The drag helper live on the test's Xvfb with openbox: a stand-in System Settings window (an
// application whose desktop id is "com.apple.systempreferences"), the panel placed by the rules
// under it, following it, never taking the focus from the person's typing, closing on a grant;
// and the drag demo's lines reading as JSON whatever the windows and programs are called.
#include "app/host/permission_model.h"
#include "app/host/permission_probes.h"
#include "app/permissions/cli/drag_demo.h"
#include "app/permissions/drag/drag_helper.h"
#include "app/shell/launch_switches.h"
#include "app/ui/menubar/hero_shot.h"
#include "kovra_build_paths.h"
#include "support/async_wait.h"
#include "support/window_manager.h"
#include "support/xvfb_test_main.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace kovra {
namespace {

using Helper = VQPermissionDragHelper;

QString run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString xdotool(const QStringList& arguments)
{
    return run(QStringLiteral("xdotool"), arguments);
}

// A window of kovra-test-window: its id, and what it reports (keys typed into it).
class StandInWindow {
public:
    StandInWindow(
        const QString& program, const QString& title, const QString& size, const QStringList& more = {})
    {
        process_.setProgram(program);
        process_.setArguments(QStringList { QStringLiteral("--title"), title, QStringLiteral("--size"), size,
                                  QStringLiteral("--no-pattern") }
            + more);
        process_.start();
        test::pumpUntil([this] {
            output_ += QString::fromUtf8(process_.readAllStandardOutput());
            for (const QString& line : output_.split(QLatin1Char('\n')))
                if (line.startsWith(QLatin1String("ready ")))
                    id_ = line.section(QLatin1Char(' '), 1, 1);
            return !id_.isEmpty();
        });
    }
    ~StandInWindow()
    {
        process_.write("quit\n");
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    const QString& id() const { return id_; }
    QString output()
    {
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
        return output_;
    }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
    QString output_;
    QString id_;
};

struct DragHelperLive : ::testing::Test {
    QProcess wm;
    QString why;

    void SetUp() override
    {
        if (!test::onXvfbDisplay()) {
            why = "no Xvfb display";
            return;
        }
        const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (openbox.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
            why = "needs openbox and xdotool";
            return;
        }
        // The stand-in is System Settings by its desktop entry's id.
        const QString apps
            = QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("applications"));
        QDir().mkpath(apps);
        QFile entry(QDir(apps).filePath(QStringLiteral("com.apple.systempreferences.desktop")));
        entry.open(QIODevice::WriteOnly | QIODevice::Truncate);
        entry.write(
            "[Desktop Entry]\nType=Application\nName=System Settings\nExec=" KOVRA_TEST_WINDOW_PATH "\n");
        entry.close();
        wm.start(openbox, {});
        wm.waitForStarted(5000);
        kovra::test::waitForWindowManager(qgetenv("DISPLAY").toStdString());
    }
    void TearDown() override
    {
        Helper::shared().hide();
        if (wm.state() != QProcess::NotRunning) {
            wm.terminate();
            if (!wm.waitForFinished(3000))
                wm.kill();
            wm.waitForFinished(3000);
        }
    }

    /// Where the rules put a panel for the stand-in's window as the X server lists it now.
    std::optional<QRect> expected(qint64 pid, double height, std::optional<double> width)
    {
        const auto windows = Helper::onScreenWindows();
        const auto frame = VQDragHelperRules::settingsWindowFrame(windows, static_cast<std::int32_t>(pid));
        if (!frame)
            return std::nullopt;
        QScreen* screen = QGuiApplication::primaryScreen();
        const double h = screen->geometry().height();
        const QRectF visible = VQDragHelperRules::appKitRect(QRectF(screen->availableGeometry()), h);
        const QRectF placed
            = VQDragHelperRules::place(height, VQDragHelperRules::appKitRect(*frame, h), visible, width);
        const QRectF r = VQDragHelperRules::desktopRect(placed, h);
        return QRect(qRound(r.x()), qRound(r.y()), qRound(r.width()), qRound(r.height()));
    }
};

TEST_F(DragHelperLive, SitsUnderTheSettingsWindowFollowsItKeepsTheFocusAndClosesOnTheGrant)
{
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    StandInWindow settings(
        QStringLiteral(KOVRA_TEST_WINDOW_PATH), QStringLiteral("System Settings"), QStringLiteral("560x320"));
    ASSERT_FALSE(settings.id().isEmpty());
    xdotool({ QStringLiteral("windowmove"), settings.id(), QStringLiteral("20"), QStringLiteral("10") });
    xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), settings.id() });
    ASSERT_TRUE(test::pumpUntil([&] { return Helper::settingsPID() == settings.pid(); }))
        << "the stand-in is not taken for System Settings";

    bool granted = false;
    Helper::Request request;
    request.appName = "Kovra Desktop";
    request.pane = VQDragPane::screenRecording;
    request.probe = [&] { return granted; };
    auto& helper = Helper::shared();
    helper.present(std::move(request));
    ASSERT_TRUE(test::pumpUntil([&] { return helper.panel() && helper.panel()->isVisible(); }));
    // Under the window, where the rules put it for the frame the X server reports.
    ASSERT_TRUE(test::pumpUntil([&] {
        const auto want = expected(settings.pid(), 84, 380);
        return want && helper.panel()->frameGeometry() == *want;
    })) << "panel at "
        << helper.panel()->frameGeometry().x() << "," << helper.panel()->frameGeometry().y();

    // The focus stays with the settings window, and what is typed reaches it.
    EXPECT_EQ(xdotool({ QStringLiteral("getactivewindow") }), settings.id());
    xdotool(
        { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("kovra") });
    EXPECT_TRUE(test::pumpUntil([&] { return settings.output().count(QStringLiteral("key ")) >= 5; }))
        << settings.output().toStdString();
    EXPECT_EQ(xdotool({ QStringLiteral("getactivewindow") }), settings.id());
    EXPECT_TRUE(helper.panel()->isVisible());

    // The X display shows the panel.
    QTest::qWait(300);
    const QRect at = helper.panel()->frameGeometry();
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(at);
    EXPECT_GE(HeroShot::distinctColors(shot), 8);
    if (const char* keep = std::getenv("KOVRA_KEEP_RENDERS"))
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            QString::fromUtf8(keep) + QStringLiteral("/live-panel.png"));

    // It follows the window.
    xdotool({ QStringLiteral("windowmove"), settings.id(), QStringLiteral("60"), QStringLiteral("40") });
    EXPECT_TRUE(test::pumpUntil([&] {
        const auto want = expected(settings.pid(), 84, 380);
        return want && want->x() > at.x() && helper.panel()->frameGeometry() == *want;
    }));

    // A real click may give the panel the keyboard; Escape then closes the helper.
    const QPoint inside = helper.panel()->frameGeometry().center();
    xdotool({ QStringLiteral("mousemove"), QString::number(inside.x()), QString::number(inside.y()) });
    xdotool({ QStringLiteral("click"), QStringLiteral("1") });
    EXPECT_TRUE(test::pumpUntil([&] {
        return xdotool({ QStringLiteral("getactivewindow") }) == QString::number(helper.panel()->winId());
    })) << "the click did not give the panel the keyboard";
    xdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
    EXPECT_TRUE(test::pumpUntil([&] { return !helper.isShowing(); }));

    // A grant: the granted look, then it closes.
    xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), settings.id() });
    Helper::Request again;
    again.appName = "Kovra Desktop";
    again.pane = VQDragPane::screenRecording;
    again.probe = [&] { return granted; };
    helper.present(std::move(again));
    ASSERT_TRUE(test::pumpUntil([&] { return helper.panel() && helper.panel()->isVisible(); }));
    granted = true;
    EXPECT_TRUE(test::pumpUntil([&] { return helper.confirming(); }));
    EXPECT_TRUE(helper.model() && helper.model()->granted());
    EXPECT_TRUE(test::pumpUntil([&] { return !helper.isShowing(); }));
}

// A polkit agent's password prompt anywhere on screen: the panel steps aside until it is gone.
TEST_F(DragHelperLive, StepsAsideForAPolkitPasswordPrompt)
{
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    StandInWindow settings(
        QStringLiteral(KOVRA_TEST_WINDOW_PATH), QStringLiteral("System Settings"), QStringLiteral("560x320"));
    ASSERT_FALSE(settings.id().isEmpty());
    xdotool({ QStringLiteral("windowmove"), settings.id(), QStringLiteral("20"), QStringLiteral("10") });
    xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), settings.id() });
    ASSERT_TRUE(test::pumpUntil([&] { return Helper::settingsPID() == settings.pid(); }));
    Helper::Request request;
    request.appName = "Kovra Desktop";
    request.pane = VQDragPane::screenRecording;
    request.probe = [] { return false; };
    auto& helper = Helper::shared();
    helper.present(std::move(request));
    ASSERT_TRUE(test::pumpUntil([&] { return helper.panel() && helper.panel()->isVisible(); }));

    {
        StandInWindow prompt(QStringLiteral(KOVRA_TEST_WINDOW_PATH), QStringLiteral("Authenticate"),
            QStringLiteral("360x180"),
            { QStringLiteral("--class"), QStringLiteral("Polkit-gnome-authentication-agent-1") });
        ASSERT_FALSE(prompt.id().isEmpty());
        xdotool({ QStringLiteral("windowmove"), prompt.id(), QStringLiteral("700"), QStringLiteral("500") });
        // The settings window in front again: only the prompt's presence stands the panel aside.
        xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), settings.id() });
        EXPECT_TRUE(test::pumpUntil([&] { return !helper.panel()->isVisible(); }))
            << "the panel stayed over a password prompt";
        EXPECT_EQ(xdotool({ QStringLiteral("getactivewindow") }), settings.id());
        QTest::qWait(600);
        EXPECT_FALSE(helper.panel()->isVisible());
    }
    EXPECT_TRUE(test::pumpUntil([&] { return helper.panel()->isVisible(); }, std::chrono::seconds(8)))
        << "the panel did not come back once the prompt was gone";
}

TEST_F(DragHelperLive, TheDemoWritesJsonLinesWhateverTheNamesHold)
{
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    StandInWindow settings(
        QStringLiteral(KOVRA_TEST_WINDOW_PATH), QStringLiteral("System Settings"), QStringLiteral("560x320"));
    ASSERT_FALSE(settings.id().isEmpty());
    // A program whose name and window title hold a quote, a backslash and control characters, in front.
    QTemporaryDir dir;
    const QString odd = dir.filePath(QString::fromUtf8("odd \"stand\\in\x01\t"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KOVRA_TEST_WINDOW_PATH), odd));
    QFile::setPermissions(odd, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    StandInWindow front(odd, QString::fromUtf8("title \"q\" \\ \x02 end"), QStringLiteral("300x200"));
    ASSERT_FALSE(front.id().isEmpty());
    xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), front.id() });

    std::vector<std::string> lines;
    std::optional<int> status;
    auto world = VQDragDemo::liveWorld();
    world.idleSeconds = [] { return 500.0; }; // nobody at the test's display
    world.environment = [](const std::string& name) -> std::optional<std::string> {
        return name == "VQ_DRAG_DEMO" ? std::optional<std::string>("1") : std::nullopt;
    };
    world.print = [&](const std::string& line) { lines.push_back(line); };
    world.finish = [&](int s) { status = s; };
    world.bundlePath = [&] { return odd.toStdString(); };
    world.probe = [](VQDragPane) { return true; };
    const int started = VQDragDemo::start("screenRecording", { "kovra-desktop", "--seconds", "3" }, world);
    ASSERT_EQ(started, LaunchExit::keepRunning);
    ASSERT_TRUE(test::pumpUntil([&] { return status.has_value(); }, std::chrono::seconds(15)));

    ASSERT_EQ(lines.size(), 5u); // start, three ticks, done
    std::vector<nlohmann::json> read;
    for (const auto& line : lines) {
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        read.push_back(parsed);
    }
    EXPECT_EQ(read[0]["bundle"], odd.toStdString());
    EXPECT_EQ(read[1]["front"], QFileInfo(odd).fileName().toStdString());
    EXPECT_EQ(read[1]["placement"], "none"); // another app in front: the panel stays out
    EXPECT_EQ(read[4]["verdict"], "placement FAIL");
    EXPECT_EQ(*status, 3);
}

} // namespace
} // namespace kovra
