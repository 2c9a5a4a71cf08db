// The settings window on the test's Xvfb: the real kovra-desktop shows it as the home window's
// Settings section and opens it as a window of its own on Meta+, (xdotool); the tray's call opens
// the same window in process; and the shortcut recorder takes chords typed through xdotool as
// macOS key codes and flags, stored and described by the shortcut store, Escape's cases included.
#include "app/services/app_seams.h"
#include "app/settings/controls/brand_shortcut_field.h"
#include "app/settings/shell/settings_view.h"
#include "app/settings/shell/settings_window.h"
#include "app/shell/theme_store.h"
#include "app/ui/session/about_window.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/local_shortcuts.h"
#include "desktop_child.h"
#include "kovra_build_paths.h"
#include "platform/paths.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "x11/tray_support.h"

#include <QDir>
#include <QImage>
#include <QMenuBar>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <set>

namespace kovra::settings {
namespace {

using namespace std::chrono_literals;

QString runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(15000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

std::size_t coloursOf(const QImage& image)
{
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            seen.insert(image.pixel(x, y));
    return seen.size();
}

TEST(SettingsWindowOnX, TheHomeSectionAndMetaCommaOpenIt)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    const QString import = QStandardPaths::findExecutable("import");
    test::TrayHost wm;
    if (!wm.why().isEmpty() || xdotool.isEmpty() || import.isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox, trayer, xdotool and import: " << wm.why().toStdString();
    test::TempHome home;
    const QString settings = QString::fromStdString(platform::Paths::config().string());
    QDir().mkpath(settings);
    QFile ini(settings + "/KovraDesktop.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\nautostart2=false\ncloud.pairingBase=http://127.0.0.1:1\ncloud.accountBase=http://"
              "127.0.0.1:1\ncloud.allowPlainForTests=true\ncloud.defaultRelayUrl=\n");
    ini.close();

    test::DesktopChild app(home.path(),
        { { "KOVRA_OPEN_SECTION", "settings" }, { "KOVRA_SETTINGS_PANE", "keyboard" },
            { "KOVRA_SIM_KEYCHAIN", "ok" }, { "KOVRA_LAUNCH_QUIET", "" } });
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.seen("home: section Settings", 30s)) << app.log();
    QString home_;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            home_
                = runTool(xdotool, { "search", "--onlyvisible", "--name", "^Settings" }).section('\n', 0, 0);
            return !home_.isEmpty();
        },
        20s));
    const QString homeShot = home.path() + "/home-settings.png";
    QImage image;
    test::pumpUntil(
        [&] {
            runTool(import, { "-window", home_, homeShot });
            image = QImage(homeShot);
            return coloursOf(image) > 8;
        },
        15s);
    EXPECT_GT(coloursOf(image), 8u) << "the home window's Settings section looks blank";
    // The pane the variable named is the one remembered.
    QSettings stored(settings + "/KovraDesktop.ini", QSettings::IniFormat);
    EXPECT_EQ(stored.value("settings.pane").toString(), "keyboard");

    // Meta+, from the home window's app menu opens the window of its own.
    runTool(xdotool, { "windowactivate", "--sync", home_ });
    ASSERT_TRUE(test::pumpUntil([&] { return runTool(xdotool, { "getactivewindow" }) == home_; }, 10s));
    runTool(xdotool, { "key", "super+comma" });
    QString own;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            // The home window on its Settings page has the same name: the other one.
            own.clear();
            for (const QString& id : runTool(xdotool, { "search", "--onlyvisible", "--name", "^Settings" })
                                         .split('\n', Qt::SkipEmptyParts))
                if (id != home_)
                    own = id;
            return !own.isEmpty();
        },
        15s))
        << "no settings window after Meta+,";
    const QString ownShot = home.path() + "/settings-window.png";
    test::pumpUntil(
        [&] {
            runTool(import, { "-window", own, ownShot });
            image = QImage(ownShot);
            return coloursOf(image) > 8;
        },
        15s);
    // The test's display is 640×480: the window takes what the screen has.
    EXPECT_GE(image.width(), 600);
    EXPECT_GE(image.height(), 400);
    EXPECT_GT(coloursOf(image), 8u);
    if (qEnvironmentVariableIsSet("KOVRA_SETTINGS_GRABS")) {
        const QString folder = qEnvironmentVariable("KOVRA_SETTINGS_GRABS");
        QDir().mkpath(folder);
        QFile::copy(homeShot, folder + "/x11-home-settings.png");
        QFile::copy(ownShot, folder + "/x11-settings-window.png");
    }
}

TEST(SettingsWindowOnX, TheTraysCallAndTheAppMenuOpenTheOneWindow)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "needs Xvfb";
    test::TempHome home;
    installSettingsWindow(static_cast<AppPresence*>(nullptr));
    AppSeams::shared().openSettings();
    SettingsWindow* window = SettingsWindow::shared();
    ASSERT_TRUE(window);
    ASSERT_TRUE(test::pumpUntil([&] { return window->isVisible(); }, 5s));
    EXPECT_EQ(window->windowTitle(), "Settings");
    window->hide();
    // Every window's app menu carries "Settings…" (Meta+,), which brings back the same window.
    QMenuBar bar;
    QMenu* menu = ui::addAppMenu(bar);
    QAction* open = nullptr;
    for (QAction* a : menu->actions())
        if (a->objectName() == "openSettings")
            open = a;
    ASSERT_TRUE(open);
    EXPECT_EQ(open->text(), QString::fromUtf8("Settings\u2026"));
    EXPECT_EQ(open->shortcut(), QKeySequence(Qt::META | Qt::Key_Comma));
    open->trigger();
    EXPECT_EQ(SettingsWindow::shared(), window);
    EXPECT_TRUE(window->isVisible());
    delete window;
    ui::appOpenSettings() = {};
    AppSeams::shared().reset();
}

class ShortcutRecorderOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        xdotool = QStandardPaths::findExecutable("xdotool");
        openbox = QStandardPaths::findExecutable("openbox");
        if (!test::onXvfbDisplay() || xdotool.isEmpty() || openbox.isEmpty())
            GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
        // A window manager without key bindings of its own (openbox's default takes Alt+Escape).
        QFile rc(dir.filePath("rc.xml"));
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        rc.write("<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                 "<keyboard></keyboard></openbox_config>\n");
        rc.close();
        wm.start(openbox, { "--config-file", rc.fileName() });
        ASSERT_TRUE(wm.waitForStarted(5000));
        kovra::test::waitForWindowManager(qgetenv("DISPLAY").toStdString());
        shortcuts = std::make_unique<KovraShortcuts>(defaults, [](viewer::LocalKey, viewer::LocalKey) {});
        SettingsServices s;
        s.theme = &theme;
        s.shortcuts = shortcuts.get();
        s.defaults = defaults;
        s.recordUsage = [this](const std::string& id) { events.push_back(id); };
        s.log = [this](const QString& line) { lines.push_back(line.toStdString()); };
        view = std::make_unique<SettingsView>(std::move(s), false);
        const auto list = view->liveBindings().shortcuts;
        ASSERT_EQ(list.size(), 2u);
        release = list[0];
        EXPECT_TRUE(release.isDefault);
        field = new BrandShortcutField(
            theme, release.title, release.chord,
            [this](std::uint16_t code, std::uint64_t flags) {
                recorded.push_back({ code, flags });
                refusal = release.record(code, flags);
            },
            [this] { ++starts; }, &window);
        field->onUnmapped = [this](const QString& message) { unmapped.push_back(message.toStdString()); };
        field->chordSource = [this] { return view->liveBindings().shortcuts[0].chord; };
        field->move(20, 20);
        window.resize(300, 100);
        window.setWindowTitle("recorder");
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QString id = QString::number(window.winId());
        runTool(xdotool, { "windowactivate", "--sync", id });
        ASSERT_TRUE(test::pumpUntil([&] { return window.isActiveWindow(); }, 10s));
    }
    void TearDown() override
    {
        if (wm.state() != QProcess::NotRunning) {
            wm.terminate();
            wm.waitForFinished(5000);
        }
    }
    void key(const QString& keys)
    {
        runTool(xdotool, { "key", "--clearmodifiers", keys });
        QTest::qWait(150);
    }
    void click()
    {
        QTest::mouseClick(field, Qt::LeftButton);
        QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    platform::Defaults defaults { dir.filePath("settings.ini").toStdString() };
    ThemeStore theme { defaults };
    QString xdotool, openbox;
    QProcess wm;
    std::unique_ptr<KovraShortcuts> shortcuts;
    std::unique_ptr<SettingsView> view;
    SettingsBindings::Shortcut release;
    QWidget window;
    BrandShortcutField* field = nullptr;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> recorded;
    std::optional<QString> refusal;
    std::vector<std::string> events, lines, unmapped;
    int starts = 0;
};

TEST_F(ShortcutRecorderOnX, TypedChordsAreStoredAsMacCodesAndFlags)
{
    // Control, Option and K (Super is Command): stored as macOS code 40 with 0xC0000.
    click();
    EXPECT_TRUE(field->recording());
    EXPECT_EQ(field->shownText(), "Press a shortcut");
    EXPECT_EQ(starts, 1);
    key("ctrl+alt+k");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (std::pair<std::uint16_t, std::uint64_t>(40, 0xC0000)));
    EXPECT_FALSE(field->recording());
    EXPECT_FALSE(refusal) << refusal.value_or("").toStdString();
    EXPECT_EQ(shortcuts->chord(KovraShortcutAction::releaseCapture), (viewer::LocalKey { 40, 0xC0000 }));
    EXPECT_EQ(defaults.string("kovra.shortcuts.releaseCapture").value_or(""), "40:786432");
    EXPECT_EQ(events, std::vector<std::string> { "settings.shortcut.changed" });
    field->sync();
    EXPECT_EQ(field->shownText().toStdString(), viewer::describe({ 40, 0xC0000 }));
    EXPECT_EQ(
        lines.back(), "shortcuts: Release keyboard capture is now " + viewer::describe({ 40, 0xC0000 }));

    // Escape alone cancels; with Option it is recorded as code 53 and the Option bit.
    click();
    key("Escape");
    EXPECT_FALSE(field->recording());
    EXPECT_EQ(recorded.size(), 1u);
    click();
    key("alt+Escape");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1], (std::pair<std::uint16_t, std::uint64_t>(53, 0x80000)));
    const viewer::LocalKey optionEscape { 53, 0x80000 };
    EXPECT_EQ(shortcuts->chord(KovraShortcutAction::releaseCapture), optionEscape);

    // Held modifiers show in the box in the order Control, Option, Shift, Command.
    click();
    runTool(xdotool, { "keydown", "super" });
    runTool(xdotool, { "keydown", "shift" });
    QTest::qWait(150);
    EXPECT_EQ(field->shownText(), QString::fromUtf8("\u21E7\u2318"));
    runTool(xdotool, { "keyup", "shift" });
    runTool(xdotool, { "keyup", "super" });
    QTest::qWait(150);
    EXPECT_EQ(field->shownText(), "Press a shortcut") << "released: the prompt again, nothing recorded";
    EXPECT_EQ(recorded.size(), 2u);
    // A second click cancels.
    click();
    EXPECT_FALSE(field->recording());
    EXPECT_EQ(recorded.size(), 2u);

    // A key the shared table lacks is refused, never stored as a code.
    click();
    key("XF86AudioPlay");
    EXPECT_FALSE(field->recording());
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_EQ(unmapped.size(), 1u);
    EXPECT_EQ(shortcuts->chord(KovraShortcutAction::releaseCapture), optionEscape);

    // Leaving the screen while recording removes the watch: keys go on to the application.
    click();
    window.hide();
    EXPECT_FALSE(field->recording());
    window.show();
    field->sync();
    EXPECT_EQ(
        field->accessibleName().toStdString(), "Release keyboard capture: " + viewer::describe(optionEscape));
}

} // namespace
} // namespace kovra::settings
