// The desktop's screenshot shortcuts: GTK and KDE shortcut texts as chords, Spectacle's entries of
// a kglobalshortcutsrc, and the refresh thread reading both sources (GNOME's keybindings from a
// key file under a schema compiled for the test) into the chords that stay here.
#include "app/viewer/input/desktop_shortcuts.h"
#include "app/viewer/input/hotkey_refresh_queue.h"
#include "app/viewer/input/key_binding_sources.h"
#include "platform/desktop_settings.h"
#include "support/temp_home.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace kovra::viewer {
namespace {

constexpr std::uint64_t kShift = keyflags::shift, kCtrl = keyflags::control, kAlt = keyflags::option,
                        kSuper = keyflags::command;

TEST(DesktopShortcuts, AcceleratorsOfGtkAndKde)
{
    struct Case {
        const char* text;
        std::optional<LocalKey> chord;
    };
    const Case cases[] = {
        { "<Shift><Super>s", LocalKey { 1, kShift | kSuper } },
        { "<Ctrl><Shift><Alt>R", LocalKey { 15, kCtrl | kShift | kAlt } },
        { "<Primary><Mod1>3", LocalKey { 20, kCtrl | kAlt } },
        { "Meta+Shift+S", LocalKey { 1, kShift | kSuper } },
        { "Ctrl+F12", LocalKey { 111, kCtrl } },
        { " Alt+Esc ", LocalKey { 53, kAlt } },
        { "Meta+Shift+PgDown", LocalKey { 121, kShift | kSuper } },
        { "Print", std::nullopt }, // no code on the wire: it stays here anyway
        { "<Shift>Print", std::nullopt },
        { "Meta+Shift+Print", std::nullopt },
        { "<Hyper>s", std::nullopt },
        { "Hyper+S", std::nullopt },
        { "<Shift", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDesktopAccelerator(c.text), c.chord) << c.text;
}

TEST(DesktopShortcuts, SpectaclesEntriesOfTheGlobalShortcutsFile)
{
    const std::string file
        = "[kwin]\n"
          "Window Close=Alt+F4,Alt+F4,Close Window\n"
          "\n"
          "[org.kde.spectacle.desktop]\n"
          "ActiveWindowScreenShot=Meta+Print,Meta+Print,Capture Active Window\n"
          "RectangularRegionScreenShot=Meta+Shift+S\tMeta+Shift+Print,Meta+Shift+Print,Capture "
          "Rectangular Region\n"
          "WindowUnderCursorScreenShot=none,Meta+Ctrl+Print,Capture Window Under Cursor\n"
          "_k_friendly_name=Spectacle\n"
          "[services][org.kde.spectacle.desktop]\n"
          "RecordRegion=Meta+Shift+R\n"
          "[org.kde.konsole.desktop]\n"
          "_launch=Ctrl+Alt+T,none,Konsole\n";
    EXPECT_EQ(kdeScreenshotShortcuts(file),
        (std::vector<std::string> { "Meta+Print", "Meta+Shift+S", "Meta+Shift+Print", "Meta+Shift+R" }));
    EXPECT_TRUE(kdeScreenshotShortcuts("").empty());
}

class DesktopShortcutsRead : public ::testing::Test {
protected:
    // GNOME Shell's keybinding schema (its screenshot keys), compiled into the test's folder.
    std::function<std::unique_ptr<platform::DesktopSettings>()> gnome(const std::string& keyFileText)
    {
        const auto root = std::filesystem::path(home.path().toStdString());
        const auto schemas = root / "schemas";
        std::filesystem::create_directories(schemas);
        std::ofstream(schemas / "org.gnome.shell.gschema.xml")
            << "<schemalist><schema id='org.gnome.shell.keybindings' path='/org/gnome/shell/keybindings/'>"
               "<key name='show-screenshot-ui' type='as'><default>['Print']</default></key>"
               "<key name='screenshot' type='as'><default>['&lt;Shift&gt;Print']</default></key>"
               "<key name='screenshot-window' type='as'><default>['&lt;Alt&gt;Print']</default></key>"
               "<key name='show-screen-recording-ui' "
               "type='as'><default>['&lt;Ctrl&gt;&lt;Shift&gt;&lt;Alt&gt;R']</default></key>"
               "</schema></schemalist>";
        compiled
            = QProcess::execute("glib-compile-schemas", { QString::fromStdString(schemas.string()) }) == 0;
        std::ofstream(root / "keyfile") << keyFileText;
        return [schemas, keyFile = root / "keyfile"] {
            return std::make_unique<platform::DesktopSettings>(
                platform::DesktopSettings::Where { schemas.string(), keyFile.string() });
        };
    }
    static std::function<std::unique_ptr<platform::DesktopSettings>()> nothing()
    {
        return [] {
            return std::make_unique<platform::DesktopSettings>(
                platform::DesktopSettings::Where { "/nonexistent", "" });
        };
    }

    test::TempHome home;
    bool compiled = false;
};

// Through the refresh thread, as the running program reads them: once, the first time it reads.
TEST_F(DesktopShortcutsRead, TheRefreshThreadKeepsTheDesktopsScreenshotShortcutsHere)
{
    struct Case {
        const char* name;
        std::string gnomeKeys; // empty: no GNOME schema at all
        std::string kdeFile;
        ChordSet chords;
        std::string line;
    };
    const Case cases[] = {
        { "GNOME's defaults (all on Print) and a recording chord", "-", "",
            ChordSet { { 15, kCtrl | kShift | kAlt } },
            "capture: the desktop's screenshot shortcuts stay on this computer: Print, <Shift>Print, <Alt>Print, "
            "<Ctrl><Shift><Alt>R" },
        { "GNOME's moved to Super+Shift+S",
            "[org/gnome/shell/keybindings]\nscreenshot=['<Super><Shift>s']\n"
            "show-screen-recording-ui=@as []\n",
            "", ChordSet { { 1, kShift | kSuper } },
            "capture: the desktop's screenshot shortcuts stay on this computer: Print, <Super><Shift>s, "
            "<Alt>Print" },
        { "KDE's Spectacle", "",
            "[org.kde.spectacle.desktop]\nRectangularRegionScreenShot=Meta+Shift+S,Meta+Shift+Print,"
            "Capture\n",
            ChordSet { { 1, kShift | kSuper } },
            "capture: the desktop's screenshot shortcuts stay on this computer: Meta+Shift+S" },
        { "neither", "", "", standardScreenshotChords(),
            "capture: this desktop names no screenshot shortcuts; the standard six stay on this computer" },
    };
    for (const auto& c : cases) {
        const auto kde = std::filesystem::path(home.path().toStdString()) / "kglobalshortcutsrc";
        std::filesystem::remove(kde);
        if (!c.kdeFile.empty())
            std::ofstream(kde) << c.kdeFile;
        auto settings = c.gnomeKeys.empty() ? nothing() : gnome(c.gnomeKeys == "-" ? "" : c.gnomeKeys);
        if (!c.gnomeKeys.empty()) {
            ASSERT_TRUE(compiled) << "glib-compile-schemas";
        }
        CaptureDecision sources;
        std::mutex linesLock;
        std::vector<std::string> lines;
        HotkeyRefreshQueue queue(
            sources,
            [&](const std::string& line) {
                std::lock_guard guard(linesLock);
                lines.push_back(line);
            },
            [&](HotkeySourceRefresher& refresher) {
                refresher.kdeShortcutsPath = kde;
                refresher.desktopSettings = settings;
            });
        queue.loadNow();
        EXPECT_EQ(sources.screenshotChords(), c.chords) << c.name;
        queue.loadNow();
        std::lock_guard guard(linesLock);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.name << ": read once";
    }
}

} // namespace
} // namespace kovra::viewer
