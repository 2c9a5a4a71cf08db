// "openApp" on a real X display: a desktop entry of the catalogue is launched from its Exec
// vector, and the capture follows the display of the window it opens.
#include "engine/control/app_catalog.h"
#include "engine/control/open_app.h"
#include "support/xvfb_test_main.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace kovra {
namespace {

QCoro::Task<void> awaitAndMark(QCoro::Task<void> task, bool* done)
{
    co_await std::move(task);
    *done = true;
}

// Runs a task to its end on this thread's event loop (bounded).
void runTask(QCoro::Task<void> task)
{
    bool done = false;
    auto wrapper = awaitAndMark(std::move(task), &done);
    for (int i = 0; i < 2000 && !done; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(done);
}

TEST(OpenAppX11, LaunchesACatalogueEntryAndFollowsItsWindow)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("xmessage").isEmpty())
        GTEST_SKIP() << "needs the private X display and xmessage";
    QTemporaryDir data;
    const std::filesystem::path root = data.path().toStdString();
    std::filesystem::create_directories(root / "home/applications");
    std::filesystem::create_directories(root / "sys");
    std::ofstream(root / "home/applications/org.example.KovraProbe.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kovra Probe\nStartupWMClass=Xmessage\n"
           "Exec=xmessage -name kovraprobe -geometry 320x200+40+40 \"opened by a viewer\"\n";
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root / "home").string()));
    qputenv("XDG_DATA_DIRS", QByteArray::fromStdString((root / "sys").string()));

    auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11);
    ASSERT_TRUE(workspace);
    auto catalog = InstalledAppCatalog::fromWorkspace(workspace);
    ASSERT_EQ(catalog->entries().size(), 1u);
    const auto displays = workspace->activeDisplays();
    ASSERT_FALSE(displays.empty());

    auto lines = std::make_shared<std::vector<std::string>>();
    auto switched = std::make_shared<std::vector<uint32_t>>();
    auto reasons = std::make_shared<std::vector<std::string>>();
    auto overrideCleared = std::make_shared<bool>(false);
    OpenAppResponder::Hooks hooks;
    hooks.link.legName = "lan";
    hooks.link.log = [lines](const std::string& l) { lines->push_back(l); };
    hooks.workspace = workspace;
    const auto injectorCatalog = InstalledAppCatalog::injectorCatalog(catalog);
    hooks.allowedApp
        = [injectorCatalog](const std::string& name) { return allowedApp(name, injectorCatalog); };
    hooks.capturedDisplayID = [] { return 0u; }; // a display the window is not on
    hooks.switchDisplay = [switched](uint32_t id) -> QCoro::Task<void> {
        switched->push_back(id);
        co_return;
    };
    hooks.clearFocusOverride = [overrideCleared] { *overrideCleared = true; };
    hooks.sendDisplays = [reasons](std::string reason) -> QCoro::Task<void> {
        reasons->push_back(reason);
        co_return;
    };
    hooks.followDelaySeconds = 3.0; // a loaded machine maps the window late

    runTask(OpenAppResponder::openAppAndFollow(hooks, "Nothing Here"));
    EXPECT_EQ(lines->back(),
        "[lan] openApp 'Nothing Here' REFUSED (not in this host's app catalog and not running)");

    auto quick = hooks;
    quick.followDelaySeconds = 0.7;
    runTask(OpenAppResponder::openAppAndFollow(quick, "  kovra probe "));
    EXPECT_EQ((*lines)[1], "[lan] openApp '  kovra probe ' — launching + following its display");
    // Followed by the name as sent: a name in another letter case finds no window.
    EXPECT_EQ(
        lines->back(), "[lan] openApp follow: no window found for   kovra probe  (staying on display 0)");

    runTask(OpenAppResponder::openAppAndFollow(hooks, "Kovra Probe"));
    ASSERT_EQ(switched->size(), 1u) << lines->back();
    EXPECT_EQ(switched->front(), displays.front().displayId);
    EXPECT_TRUE(*overrideCleared);
    EXPECT_EQ(*reasons, std::vector<std::string> { "update" });
    EXPECT_EQ(lines->back(),
        "[lan] openApp follow: switched capture to display " + std::to_string(displays.front().displayId)
            + " for Kovra Probe");

    // The windows we opened belong to processes we started: end them by their ids.
    for (const auto& app : workspace->runningApplications()) {
        if (app.name == std::optional<std::string>("Kovra Probe"))
            ::kill(app.processId, SIGTERM);
    }
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_DATA_DIRS");
}

} // namespace
} // namespace kovra
