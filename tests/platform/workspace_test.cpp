// The workspace's desktop entries: parsing, the Exec vector (never a shell line), the folders'
// precedence, icon lookup, and the sim's answers.
#include "platform/workspace.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kovra::platform {
namespace {

TEST(Workspace, ParsesOnlyShownApplicationEntries)
{
    const std::string editor
        = "# comment\n[Desktop Entry]\nType=Application\nName=Editor\nName[de]=Bearbeiter\n"
          "Exec=editor %F\nIcon=editor\nStartupWMClass=EditorWin\n[Desktop Action new]\n"
          "Name=New\nExec=editor --new\n";
    auto entry = parseDesktopEntry(editor, "org.example.Editor", "/a/org.example.Editor.desktop");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry,
        (DesktopEntry { "org.example.Editor", "Editor", "/a/org.example.Editor.desktop", "editor %F",
            "editor", "EditorWin" }));
    struct Case {
        const char* name;
        std::string text;
    };
    const Case refused[] = {
        { "hidden from menus", "[Desktop Entry]\nType=Application\nName=A\nExec=a\nNoDisplay=true\n" },
        { "deleted", "[Desktop Entry]\nType=Application\nName=A\nExec=a\nHidden=true\n" },
        { "a link", "[Desktop Entry]\nType=Link\nName=A\nURL=https://example.org\n" },
        { "no Exec", "[Desktop Entry]\nType=Application\nName=A\n" },
        { "keys outside the main group", "[Other]\nType=Application\nName=A\nExec=a\n" },
    };
    for (const auto& c : refused)
        EXPECT_FALSE(parseDesktopEntry(c.text, "a", "/a.desktop")) << c.name;
}

TEST(Workspace, ExecLinesBecomeArgumentVectorsWithPathsAfterADoubleDash)
{
    const DesktopEntry entry { "id", "My App", "/apps/id.desktop", "", "my-icon", "" };
    using Argv = std::vector<std::string>;
    struct Case {
        std::string exec;
        std::vector<std::string> paths;
        std::optional<Argv> argv;
    };
    const Case cases[] = {
        { "editor %F", {}, Argv { "editor" } },
        { "editor %F", { "-rf", "/tmp/b" }, Argv { "editor", "--", "-rf", "/tmp/b" } },
        { "editor %u", { "/a", "/b" }, Argv { "editor", "--", "/a" } },
        { R"("/opt/my app/run" --title "say \"hi\"")", {},
            Argv { "/opt/my app/run", "--title", R"(say "hi")" } },
        { "run; rm -rf ~ && echo $HOME", {}, Argv { "run;", "rm", "-rf", "~", "&&", "echo", "$HOME" } },
        { "run %c %k %i 100%%", {},
            Argv { "run", "My App", "/apps/id.desktop", "--icon", "my-icon", "100%" } },
        { "run --flag=%d", {}, Argv { "run", "--flag=" } },
        { R"(run "unterminated)", {}, std::nullopt },
        { "   ", {}, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(execArgv(c.exec, entry, c.paths), c.argv) << c.exec;
}

TEST(Workspace, EarlierFoldersHideLaterOnesAndIconsAreFoundByName)
{
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    auto write = [&](const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };
    const std::string app = "[Desktop Entry]\nType=Application\nExec=x\nIcon=probe-icon\nName=";
    write(root / "home/applications/a.desktop", app + "Home A\n");
    write(root / "home/applications/gone.desktop", app + "Gone\nHidden=true\n");
    write(root / "sys/applications/a.desktop", app + "System A\n");
    write(root / "sys/applications/gone.desktop", app + "System Gone\n");
    write(root / "sys/applications/vendor/b.desktop", app + "B\n");
    auto entries = scanDesktopEntries({ root / "home/applications", root / "sys/applications" });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Home A");
    EXPECT_EQ(entries[1].desktopId, "vendor-b");

    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::blue);
    std::filesystem::create_directories(root / "sys/icons/hicolor/48x48/apps");
    std::filesystem::create_directories(root / "sys/icons/hicolor/16x16/apps");
    icon.save(QString::fromStdString((root / "sys/icons/hicolor/48x48/apps/probe-icon.png").string()));
    icon.save(QString::fromStdString((root / "sys/icons/hicolor/16x16/apps/probe-icon.png").string()));
    const char* oldHome = std::getenv("XDG_DATA_HOME");
    const char* oldDirs = std::getenv("XDG_DATA_DIRS");
    const std::string savedHome = oldHome ? oldHome : "", savedDirs = oldDirs ? oldDirs : "";
    setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "sys").c_str(), 1);
    EXPECT_EQ(findIconFile("probe-icon", 44), root / "sys/icons/hicolor/48x48/apps/probe-icon.png");
    EXPECT_EQ(findIconFile("../probe-icon", 44), std::nullopt);
    EXPECT_EQ(findIconFile("absent", 44), std::nullopt);
    EXPECT_EQ(applicationDirectories().front(), root / "home/applications");
    oldHome ? setenv("XDG_DATA_HOME", savedHome.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    oldDirs ? setenv("XDG_DATA_DIRS", savedDirs.c_str(), 1) : unsetenv("XDG_DATA_DIRS");
}

// The EWMH icon property: the smallest picture at least as wide as asked, else the largest; a
// size its data cannot hold ends the list.
TEST(Workspace, TheIconPropertysPictureNearestTheSizeAsked)
{
    const auto sized = [](uint32_t side, uint32_t colour) {
        std::vector<uint32_t> d { side, side };
        d.insert(d.end(), size_t(side) * side, colour);
        return d;
    };
    const auto join = [](std::vector<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const auto red = 0xffff0000u, green = 0xff00ff00u, blue = 0xff0000ffu;
    const auto three = join({ sized(16, red), sized(64, blue), sized(32, green) });
    struct Case {
        const char* name;
        std::vector<uint32_t> data;
        int pixels;
        std::optional<std::pair<int, uint32_t>> expected; // side, colour
    };
    const std::vector<Case> cases {
        { "the smallest at least as wide", three, 30, std::make_pair(32, green) },
        { "an exact size", three, 16, std::make_pair(16, red) },
        { "none wide enough: the largest", three, 100, std::make_pair(64, blue) },
        { "a size its data cannot hold ends the list", join({ sized(8, red), { 500, 500, 1, 2 } }), 40,
            std::make_pair(8, red) },
        { "no whole picture", { 4, 4, 1, 2, 3 }, 16, std::nullopt },
        { "nothing", {}, 16, std::nullopt },
        { "a zero size", { 0, 0 }, 16, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = iconFromCardinals(c.data, c.pixels);
        ASSERT_EQ(image.has_value(), c.expected.has_value());
        if (!image)
            continue;
        EXPECT_EQ(image->width(), c.expected->first);
        EXPECT_EQ(image->pixel(0, 0), c.expected->second);
    }
}

TEST(Workspace, SimAnswersWhatItIsGivenAndRecordsOpens)
{
    auto ws = makeWorkspace(WorkspaceBackend::sim);
    auto* sim = dynamic_cast<SimWorkspace*>(ws.get());
    ASSERT_NE(sim, nullptr);
    sim->setOpenFailure("no such program");
    EXPECT_EQ(ws->open("/apps/a.desktop"), "no such program");
    EXPECT_EQ(sim->opened(), std::vector<std::filesystem::path> { "/apps/a.desktop" });
    EXPECT_EQ(ws->iconImage("none", 44), std::nullopt);
}

} // namespace
} // namespace kovra::platform
