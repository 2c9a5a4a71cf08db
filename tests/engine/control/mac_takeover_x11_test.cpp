// The takeover on a real X server: Xvfb with openbox and windows of kovra-test-window. Engaging
// minimises the other applications' windows and activates the target's, a window that comes back
// is hidden again by the next reassert, and restore shows exactly what it hid. Without a window
// manager it hides nothing and says so once. On the simulated desktop: this program's windows,
// covers and panels and ownerless windows are never hidden, and the log lines.
#include "engine/control/app_windows.h"
#include "kovra_build_paths.h"
#include "platform/window_system.h"
#include "platform/workspace.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

template <typename F> bool waitFor(F condition, std::chrono::milliseconds limit = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// One kovra-test-window: its window id and process id from its "ready" line.
class TestWindow {
public:
    TestWindow(const std::string& display, const QString& title)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("WAYLAND_DISPLAY");
        process_.setProcessEnvironment(env);
        process_.start(KOVRA_TEST_WINDOW_PATH, { "--title", title, "--size", "300x200", "--no-pattern" });
        process_.waitForStarted(5000);
        waitFor([&] {
            buffer_ += process_.readAllStandardOutput().toStdString();
            return buffer_.find("ready ") != std::string::npos
                && buffer_.find('\n', buffer_.find("ready ")) != std::string::npos;
        });
        unsigned long window = 0;
        long pid = 0;
        const auto ready = buffer_.find("ready ");
        if (ready != std::string::npos
            && std::sscanf(buffer_.c_str() + ready, "ready %lu %ld", &window, &pid) == 2) {
            id = uint32_t(window);
            this->pid = int32_t(pid);
        }
    }
    ~TestWindow()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    uint32_t id = 0;
    int32_t pid = 0;

private:
    QProcess process_;
    std::string buffer_;
};

bool shown(platform::Workspace& workspace, uint32_t id)
{
    for (const auto& w : workspace.onScreenWindows()) {
        if (w.windowId == id)
            return true;
    }
    return false;
}

struct Lines {
    std::vector<std::string> lines;
    Lines()
    {
        MacTakeover::shared().setLog([this](const std::string& line) { lines.push_back(line); });
    }
    ~Lines()
    {
        MacTakeover::shared().restore();
        MacTakeover::shared().setLog({});
    }
};

class MacTakeoverX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty())
            GTEST_SKIP() << "needs Xvfb";
        xvfb_ = std::make_unique<test::XvfbServer>(1024, 768);
        ASSERT_TRUE(xvfb_->ok());
    }
    void TearDown() override
    {
        if (wm_.state() != QProcess::NotRunning) {
            wm_.kill();
            wm_.waitForFinished(5000);
        }
    }
    bool startWindowManager()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb_->display()));
        wm_.setProcessEnvironment(env);
        wm_.start("openbox", {});
        return wm_.waitForStarted(5000) && kovra::test::waitForWindowManager(xvfb_->display());
    }
    std::unique_ptr<test::XvfbServer> xvfb_;
    QProcess wm_;
};

TEST_F(MacTakeoverX11, EngageReassertAndRestoreUnderAWindowManager)
{
    if (QStandardPaths::findExecutable("openbox").isEmpty())
        GTEST_SKIP() << "needs openbox";
    ASSERT_TRUE(startWindowManager());
    auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11, xvfb_->display());
    auto windows = platform::makeWindowSystem(platform::WindowSystemBackend::x11, xvfb_->display());
    ASSERT_TRUE(workspace && windows);
    ASSERT_TRUE(waitFor([&] { return workspace->windowManaged(); })) << "openbox did not start";
    Lines log;
    TestWindow target(xvfb_->display(), "target");
    TestWindow mail(xvfb_->display(), "mail");
    TestWindow notes(xvfb_->display(), "notes");
    ASSERT_TRUE(target.id && mail.id && notes.id);
    ASSERT_TRUE(waitFor([&] {
        return shown(*workspace, target.id) && shown(*workspace, mail.id) && shown(*workspace, notes.id);
    }));

    EXPECT_EQ(MacTakeover::shared().engage(workspace, "kovra-test-window", { target.pid }, windows.get()), 2);
    EXPECT_TRUE(waitFor([&] { return !shown(*workspace, mail.id) && !shown(*workspace, notes.id); }));
    EXPECT_TRUE(shown(*workspace, target.id));
    EXPECT_TRUE(waitFor([&] { return windows->activeWindow() == target.id; })) << "the target is activated";
    EXPECT_EQ(windows->state(mail.id).value_or(platform::WindowState {}).minimized, true);

    // The person (or the app) brings one back: the next follow tick's reassert hides it again.
    EXPECT_EQ(MacTakeover::shared().reassert("kovra-test-window", { target.pid }), 0)
        << "nothing came back yet";
    workspace->showWindow(mail.id);
    ASSERT_TRUE(waitFor([&] { return shown(*workspace, mail.id); }));
    EXPECT_EQ(MacTakeover::shared().reassert("kovra-test-window", { target.pid }), 1);
    EXPECT_TRUE(waitFor([&] { return !shown(*workspace, mail.id); }));
    EXPECT_EQ(MacTakeover::shared().reassert("another-app", { notes.pid }), 0) << "not the engaged target";

    MacTakeover::shared().restore();
    EXPECT_TRUE(waitFor([&] { return shown(*workspace, mail.id) && shown(*workspace, notes.id); }));
    EXPECT_EQ(log.lines,
        (std::vector<std::string> { "takeover: engaged for kovra-test-window — hiding 2 app(s)",
            "takeover: re-hid 1 app(s)", "takeover: restored — unhid 2/2 app(s)" }));
    MacTakeover::shared().restore();
    EXPECT_EQ(log.lines.size(), 3u) << "a restore with nothing engaged says nothing";
}

TEST_F(MacTakeoverX11, WithoutAWindowManagerNothingIsHiddenAndThatIsSaidOnce)
{
    auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11, xvfb_->display());
    ASSERT_TRUE(workspace);
    ASSERT_FALSE(workspace->windowManaged());
    Lines log;
    TestWindow target(xvfb_->display(), "target");
    TestWindow other(xvfb_->display(), "other");
    ASSERT_TRUE(waitFor([&] { return shown(*workspace, target.id) && shown(*workspace, other.id); }));
    EXPECT_EQ(MacTakeover::shared().engage(workspace, "kovra-test-window", { target.pid }), 0);
    EXPECT_EQ(MacTakeover::shared().engage(workspace, "kovra-test-window", { target.pid }), 0);
    EXPECT_EQ(MacTakeover::shared().reassert("kovra-test-window", { target.pid }), 0);
    EXPECT_TRUE(shown(*workspace, other.id));
    MacTakeover::shared().restore();
    EXPECT_TRUE(shown(*workspace, other.id));
    EXPECT_EQ(log.lines,
        (std::vector<std::string> {
            "takeover: no window manager; nothing hidden", "takeover: restored — unhid 0/0 app(s)" }));
}

platform::WindowInfo window(uint32_t id, int32_t owner, int64_t layer = 0)
{
    platform::WindowInfo w;
    w.windowId = id;
    w.frame = { 0, 0, 100, 100 };
    w.windowLayer = layer;
    w.isOnScreen = true;
    if (owner) {
        platform::RunningApplicationInfo app;
        app.processId = owner;
        w.owningApplication = app;
    }
    return w;
}

TEST(MacTakeover, NeverHidesThisProgramsWindowsCoversPanelsOrOwnerlessWindows)
{
    Lines log;
    auto desk = std::make_shared<platform::SimWorkspace>();
    const int32_t self = int32_t(::getpid());
    desk->setWindows({ window(1, 500), window(2, self), window(3, self, 101), window(4, 0),
        window(5, 600, 20), window(6, 700), window(7, 700) });
    // A different target first restores what the one before hid.
    EXPECT_EQ(MacTakeover::shared().engage(desk, "first", { 700 }), 1);
    EXPECT_EQ(MacTakeover::shared().engage(desk, "target", { 500 }), 1);
    std::vector<uint32_t> left;
    for (const auto& w : desk->onScreenWindows())
        left.push_back(w.windowId);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<uint32_t> { 1, 2, 3, 4, 5 }));
    EXPECT_EQ(MacTakeover::shared().target(), "target");
    MacTakeover::shared().restore();
    EXPECT_EQ(desk->onScreenWindows().size(), 7u);
    EXPECT_EQ(log.lines,
        (std::vector<std::string> { "takeover: engaged for first — hiding 1 app(s)",
            "takeover: restored — unhid 1/1 app(s)", "takeover: engaged for target — hiding 1 app(s)",
            "takeover: restored — unhid 1/1 app(s)" }));

    // A target that is not running: the others are hidden all the same; restore with nothing
    // hidden still says so.
    desk->setWindows({ window(2, self) });
    EXPECT_EQ(MacTakeover::shared().engage(desk, "absent", {}), 0);
    MacTakeover::shared().restore();
    EXPECT_EQ(log.lines.back(), "takeover: restored — unhid 0/0 app(s)");
}

} // namespace
} // namespace kovra
