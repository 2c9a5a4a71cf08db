// Window teleport on a real X server: Xvfb with openbox and windows of kovra-test-window. The
// tracker lists and follows them (a transient dialog with its owner, restacking, closing); the
// router's clicks, double-clicks, drags, scrolls, keys and text land in the window as it records
// them, and keys for a window without the focus are dropped; a reshape to a phone, and a window
// whose minimum size refuses; the streamer captures the window at its size and follows a resize.
#include "engine/coherence/coherence_host.h"
#include "kovra_build_paths.h"
#include "platform/displays.h"
#include "support/window_manager.h"
#include "support/xvfb_room.h"
#include "support/xvfb_server.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kovra::coherence {
namespace {

using namespace std::chrono_literals;

template <typename F> bool waitFor(F condition, std::chrono::milliseconds limit = 8000ms)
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

// One kovra-test-window and what it printed.
class TestWindow {
public:
    TestWindow(const std::string& display, QStringList args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("WAYLAND_DISPLAY");
        process_.setProcessEnvironment(env);
        process_.start(KOVRA_TEST_WINDOW_PATH, args);
        process_.waitForStarted(5000);
    }
    ~TestWindow()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    std::vector<std::string> lines()
    {
        buffer_ += process_.readAllStandardOutput().toStdString();
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(buffer_.substr(start, nl - start));
        seen_.insert(seen_.end(), out.begin(), out.end());
        buffer_.erase(0, start);
        return seen_;
    }
    std::optional<std::string> line(const std::string& prefix)
    {
        for (const auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0)
                return l;
        }
        return std::nullopt;
    }
    bool waitLine(const std::string& prefix, std::chrono::milliseconds limit = 8000ms)
    {
        return waitFor([&] { return line(prefix).has_value(); }, limit);
    }
    void forget() { seen_.clear(); }
    uint32_t id() { return uint32_t(std::stoul(word(line("ready ").value_or("ready 0 0"), 1))); }
    int32_t pid() { return int32_t(std::stol(word(line("ready ").value_or("ready 0 0"), 2))); }
    void command(const std::string& text) { process_.write((text + "\n").c_str()); }
    static std::string word(const std::string& line, size_t index)
    {
        size_t start = 0;
        for (size_t i = 0; i < index; ++i)
            start = line.find(' ', start) + 1;
        return line.substr(start, line.find(' ', start) - start);
    }

private:
    QProcess process_;
    std::string buffer_;
    std::vector<std::string> seen_;
};

class CoherenceX11 : public ::testing::Test {
protected:
    void SetUp() override { startDesktop(1280, 1024); }
    // A desktop of `width` x `height`; with `room`, the server can widen its screen up to that
    // size later (it starts that large and is narrowed to `width` x `height` at once).
    void startDesktop(int width, int height, std::optional<std::pair<int, int>> room = std::nullopt)
    {
        if (QStandardPaths::findExecutable("openbox").isEmpty()
            || QStandardPaths::findExecutable("Xvfb").isEmpty())
            GTEST_SKIP() << "needs openbox and Xvfb";
        xvfb_ = std::make_unique<test::XvfbServer>(
            room ? room->first : width, room ? room->second : height, tcp_);
        ASSERT_TRUE(xvfb_->ok());
        if (room) {
            ASSERT_TRUE(test::shrinkXvfb(xvfb_->display(), width, height));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb_->display()));
        wm_.setProcessEnvironment(env);
        wm_.start("openbox", {});
        ASSERT_TRUE(wm_.waitForStarted(5000));
        kovra::test::waitForWindowManager(xvfb_->display());
        server_ = platform::makeWindowServer(platform::WindowServerBackend::x11, xvfb_->display());
        ASSERT_TRUE(server_);
        ASSERT_TRUE(waitFor([&] { return server_->windows().has_value(); })) << "openbox did not start";
    }
    void TearDown() override
    {
        host_.reset();
        server_.reset();
        wm_.kill();
        wm_.waitForFinished(5000);
    }
    std::unique_ptr<TestWindow> window(QStringList args)
    {
        auto w = std::make_unique<TestWindow>(xvfb_->display(), args);
        EXPECT_TRUE(w->waitLine("ready ")) << "kovra-test-window did not show";
        return w;
    }
    std::shared_ptr<CoherenceHost> makeHost()
    {
        auto platform = CoherencePlatform::live(xvfb_->display());
        host_ = CoherenceHost::create(std::nullopt, platform);
        host_->setOnMessage([this](const CoherenceMessage& m) {
            std::lock_guard guard(lock_);
            messages_.push_back(m);
        });
        host_->setOnAudit([this](const std::string& line) {
            std::lock_guard guard(lock_);
            audit_.push_back(line);
        });
        host_->tracker().setIntervals(0.1, 1.0 / 60);
        host_->start();
        return host_;
    }
    std::optional<RemoteWindow> listed(uint32_t id)
    {
        for (const auto& w : host_->tracker().known()) {
            if (w.first == id)
                return w.second;
        }
        return std::nullopt;
    }
    bool logged(const std::string& part)
    {
        std::lock_guard guard(lock_);
        return std::any_of(
            audit_.begin(), audit_.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }
    void input(WindowInput in)
    {
        CoherenceMessage m(CoherenceVerb::input);
        m.input = in;
        host_->handle(m);
        host_->drain();
    }
    WindowInput at(InputKind kind, uint32_t id, double x, double y)
    {
        WindowInput in;
        in.kind = kind;
        in.windowID = id;
        in.x = x;
        in.y = y;
        return in;
    }

    /// xedit brought over, shaped for a viewer and moved, then typed into: by the person at the
    /// host, or through the viewer's input.
    void followXedit(bool viaViewer);

    bool tcp_ = false; // the server also takes clients on loopback TCP
    std::unique_ptr<test::XvfbServer> xvfb_;
    QProcess wm_;
    std::shared_ptr<platform::WindowServer> server_;
    std::shared_ptr<CoherenceHost> host_;
    std::mutex lock_;
    std::vector<CoherenceMessage> messages_;
    std::vector<std::string> audit_;
};

TEST_F(CoherenceX11, TheTrackerListsAndFollowsRealWindows)
{
    auto editor = window({ "--title", "Editor", "--size", "500x400" });
    auto other = window({ "--title", "Other", "--size", "400x300" });
    const uint32_t editorID = editor->id(), otherID = other->id();
    makeHost();
    ASSERT_TRUE(waitFor([&] { return listed(editorID) && listed(otherID); })) << "windows not listed";
    auto e = *listed(editorID);
    EXPECT_EQ(e.title, "Editor");
    EXPECT_EQ(e.pid, editor->pid());
    EXPECT_EQ(e.bundleID, "kovra-test-window");
    EXPECT_EQ(e.trackName(), "window:kovra-test-window:" + std::to_string(editorID));
    EXPECT_EQ(e.windowClass, WindowClass::normal);
    EXPECT_TRUE(e.isOnScreen);
    EXPECT_TRUE(e.everComposited);
    EXPECT_EQ(e.frame.w, 500);
    EXPECT_GT(listed(editorID)->zOrder, listed(otherID)->zOrder) << "the later window is in front";

    // Restacking: the editor comes to the front.
    server_->activate(editorID);
    ASSERT_TRUE(waitFor([&] { return listed(editorID)->zOrder < listed(otherID)->zOrder; }));
    {
        std::lock_guard guard(lock_);
        EXPECT_TRUE(std::any_of(
            messages_.begin(), messages_.end(), [](const auto& m) { return m.t == CoherenceVerb::restack; }));
    }

    // A new title is a change of the window.
    editor->command("title Editor — saved");
    ASSERT_TRUE(waitFor([&] { return listed(editorID)->title == "Editor — saved"; }));
    {
        std::lock_guard guard(lock_);
        EXPECT_TRUE(std::any_of(messages_.begin(), messages_.end(), [&](const auto& m) {
            return m.t == CoherenceVerb::windowMeta && m.window && m.window->title == "Editor — saved";
        }));
    }

    // A dialog transient for the editor appears as its sheet, then goes.
    editor->command("dialog");
    ASSERT_TRUE(editor->waitLine("dialog "));
    const uint32_t dialogID = uint32_t(std::stoul(TestWindow::word(*editor->line("dialog "), 1)));
    ASSERT_TRUE(waitFor([&] { return listed(dialogID).has_value(); })) << "dialog not listed";
    EXPECT_EQ(listed(dialogID)->ownerWindowID, editorID);
    EXPECT_EQ(listed(dialogID)->windowClass, WindowClass::sheet);
    EXPECT_TRUE(logged("coherence: window " + std::to_string(dialogID) + " appeared class sheet parent "
        + std::to_string(editorID)));
    editor->command("close-dialog");
    ASSERT_TRUE(waitFor([&] { return !listed(dialogID).has_value(); }));
    // Minimised windows stay listed, off screen.
    server_->minimize(otherID);
    ASSERT_TRUE(waitFor([&] { return listed(otherID) && listed(otherID)->isMinimized; }));
    EXPECT_FALSE(listed(otherID)->isOnScreen);
    // A closed window vanishes with a gone message.
    other.reset();
    ASSERT_TRUE(waitFor([&] { return !listed(otherID).has_value(); }));
    std::lock_guard guard(lock_);
    EXPECT_TRUE(std::any_of(messages_.begin(), messages_.end(), [&](const auto& m) {
        return m.t == CoherenceVerb::windowGone && m.windowID == otherID && m.reason == "closed";
    }));
}

TEST_F(CoherenceX11, InputLandsInTheWindowAndKeysNeedItsFocus)
{
    auto target = window({ "--title", "Target", "--size", "600x400", "--no-pattern" });
    const uint32_t id = target->id();
    makeHost();
    ASSERT_TRUE(waitFor([&] { return listed(id).has_value(); }));
    // Another window covers the target: the click raises it first.
    auto cover = window({ "--title", "Cover", "--size", "900x700", "--no-pattern" });
    ASSERT_TRUE(waitFor([&] { return listed(cover->id()) && listed(cover->id())->zOrder == 0; }));
    const auto frame = listed(id)->frame;
    target->forget();

    input(at(InputKind::down, id, 0.5, 0.75));
    input(at(InputKind::up, id, 0.5, 0.75));
    ASSERT_TRUE(target->waitLine("release ")) << "the click did not land";
    const std::string press = *target->line("press ");
    EXPECT_EQ(TestWindow::word(press, 1), std::to_string(int(frame.w * 0.5)));
    EXPECT_EQ(TestWindow::word(press, 2), std::to_string(int(frame.h * 0.75)));
    EXPECT_EQ(TestWindow::word(press, 3), "1");
    EXPECT_TRUE(logged("via hid, raised first")) << "the covered window was raised";

    // A second click at once is a double-click; a right click is button 3; a drag moves with it.
    input(at(InputKind::down, id, 0.5, 0.75));
    input(at(InputKind::up, id, 0.5, 0.75));
    ASSERT_TRUE(waitFor([&] { return target->line("press 300 300 1 2").has_value(); })) << "no double-click";
    auto right = at(InputKind::down, id, 0.2, 0.6);
    right.button = 1;
    input(right);
    right.kind = InputKind::up;
    input(right);
    ASSERT_TRUE(target->waitLine("press 120 240 3 1"));
    input(at(InputKind::down, id, 0.2, 0.8));
    input(at(InputKind::drag, id, 0.4, 0.8));
    input(at(InputKind::up, id, 0.4, 0.8));
    ASSERT_TRUE(target->waitLine("move 240 320"));
    auto scroll = at(InputKind::scroll, id, 0.5, 0.5);
    scroll.dy = 240;
    input(scroll);
    ASSERT_TRUE(target->waitLine("wheel 0 ")) << "no wheel";

    // Keys and text while the target has the focus.
    auto key = at(InputKind::key, id, 0, 0);
    key.keyCode = 0; // the "a" key
    input(key);
    key.down = false;
    input(key);
    ASSERT_TRUE(target->waitLine("key ")) << "the key did not land";
    EXPECT_EQ(TestWindow::word(*target->line("key "), 2), "a");
    auto text = at(InputKind::text, id, 0, 0);
    text.text = "Hi!";
    input(text);
    ASSERT_TRUE(waitFor([&] {
        std::string typed;
        for (const auto& l : target->lines()) {
            if (l.rfind("key ", 0) == 0 && TestWindow::word(l, 2) != "-") // "-": a modifier alone
                typed += TestWindow::word(l, 2);
        }
        return typed == "aHi!";
    })) << "the text did not land: "
        << [&] {
               std::string all;
               for (const auto& l : target->lines())
                   all += l + " | ";
               return all;
           }();

    // Another program has the focus and the host may not take it: keys are dropped.
    server_->activate(cover->id());
    ASSERT_TRUE(waitFor([&] { return server_->focusedWindow() == cover->id(); }));
    host_->router().policy = WindowInputRouter::FocusPolicy::considerate;
    cover->forget();
    key.down = true;
    input(key);
    EXPECT_TRUE(logged("DROPPED: window " + std::to_string(id) + " does not have the keyboard focus"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(cover->line("key ").has_value()) << "a key reached another program";
}

// Windows that name no _NET_WM_PID (Tk and many older X programs): the server tells a local
// client's process (X-Resource); a client on TCP has none it can tell, so the window stands for
// itself. Keys and clicks reach both; when another window keeps the focus the viewer hears it once.
class CoherenceX11NoPid : public CoherenceX11 {
protected:
    CoherenceX11NoPid() { tcp_ = true; }
};

TEST_F(CoherenceX11NoPid, KeysReachAWindowThroughItsProcessOrTheWindowItself)
{
    auto local = window({ "--title", "Local", "--size", "500x400", "--no-pattern", "--no-pid" });
    TestWindow remote("127.0.0.1" + xvfb_->display(),
        { "--title", "Remote", "--size", "500x400", "--no-pattern", "--no-pid" });
    ASSERT_TRUE(remote.waitLine("ready ")) << "kovra-test-window did not show over TCP";
    const uint32_t localID = local->id(), remoteID = remote.id();
    ASSERT_TRUE(server_->window(localID));
    makeHost();
    std::vector<std::pair<uint32_t, std::string>> told;
    host_->setOnUndeliverable([&](uint32_t id, const std::string& text) {
        std::lock_guard guard(lock_);
        told.emplace_back(id, text);
    });
    ASSERT_TRUE(waitFor([&] { return listed(localID) && listed(remoteID); }))
        << "windows with no _NET_WM_PID are not listed";
    EXPECT_EQ(listed(localID)->pid, local->pid()) << "the server names a local client's process";
    EXPECT_EQ(listed(localID)->bundleID, "kovra-test-window");
    EXPECT_EQ(listed(remoteID)->pid, 0) << "no process is known for a client on TCP";
    EXPECT_EQ(listed(remoteID)->bundleID, "class.kovra-test-window");
    EXPECT_EQ(listed(remoteID)->appName, "kovra-test-window");

    struct Case {
        const char* name;
        TestWindow* target;
        uint32_t id;
        int32_t owner;
    };
    for (const Case& c :
        { Case { "local", local.get(), localID, local->pid() }, Case { "remote", &remote, remoteID, 0 } }) {
        SCOPED_TRACE(c.name);
        c.target->forget();
        auto key = at(InputKind::key, c.id, 0, 0);
        key.keyCode = 0; // the "a" key
        input(key);
        key.down = false;
        input(key);
        ASSERT_TRUE(c.target->waitLine("key ")) << "the key did not land";
        EXPECT_EQ(TestWindow::word(*c.target->line("key "), 2), "a");
        input(at(InputKind::down, c.id, 0.5, 0.5));
        input(at(InputKind::up, c.id, 0.5, 0.5));
        ASSERT_TRUE(c.target->waitLine("release ")) << "the click did not land";
        EXPECT_EQ(*c.target->line("press "), "press 250 200 1 1");
        EXPECT_TRUE(logged("→ window " + std::to_string(c.id) + ": delivered"));
        EXPECT_TRUE(logged(" pid " + std::to_string(c.owner) + " via hid")) << "the click's owner";
    }

    // The local window takes the focus and the host may not take it back: the keys for the
    // window on TCP are dropped, and the viewer is told once for the two of them.
    server_->activate(localID);
    ASSERT_TRUE(waitFor([&] { return server_->focusedWindow() == localID; }));
    host_->router().policy = WindowInputRouter::FocusPolicy::considerate;
    remote.forget();
    auto key = at(InputKind::key, remoteID, 0, 0);
    key.keyCode = 0;
    input(key);
    input(key);
    EXPECT_TRUE(logged("DROPPED: window " + std::to_string(remoteID) + " does not have the keyboard focus"));
    EXPECT_FALSE(remote.line("key ").has_value());
    std::lock_guard guard(lock_);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, remoteID);
    EXPECT_NE(told[0].second.find("keyboard focus"), std::string::npos) << told[0].second;
}

TEST_F(CoherenceX11, ReshapeToAPhoneAndAWindowThatRefusesSmaller)
{
    auto plain = window({ "--title", "Plain", "--size", "700x600", "--no-pattern" });
    auto stubborn
        = window({ "--title", "Stubborn", "--size", "800x700", "--min", "500x400", "--no-pattern" });
    makeHost();
    ASSERT_TRUE(waitFor([&] { return listed(plain->id()) && listed(stubborn->id()); }));
    const auto before = listed(plain->id())->frame;
    const auto phone = *DeviceProfile::preset("iPhone");
    auto result = host_->reshape(plain->id(), phone, true, FitPolicy::ratio);
    EXPECT_TRUE(result.isExact()) << result.note << " " << result.summary();
    EXPECT_EQ(result.note, "chrome inset 0x0pt");
    EXPECT_EQ(result.summary(), "exact 393x852");

    auto refused = host_->reshape(stubborn->id(), phone, true, FitPolicy::exact);
    EXPECT_TRUE(refused.refusedSmaller()) << refused.summary();
    EXPECT_EQ(refused.achieved.w, 500);
    EXPECT_EQ(refused.note, "chrome inset 0x0pt; app enforces a minimum size and would not go smaller");
    EXPECT_EQ(refused.summary(), "app refused smaller: asked 393x852, got 500x852");
    // Under the ratio fit the window keeps the device's proportions at the width it insists on.
    auto ratio
        = host_->reshape(stubborn->id(), *DeviceProfile::preset("iPhone (compact)"), true, FitPolicy::ratio);
    EXPECT_TRUE(ratio.isAspectMatched()) << ratio.summary() << " / " << ratio.note;
    EXPECT_EQ(ratio.achieved.w, 500);
    EXPECT_NE(ratio.note.find("; held the device aspect at 500x889"), std::string::npos) << ratio.note;

    host_->releaseAll();
    ASSERT_TRUE(waitFor([&] {
        auto w = server_->window(plain->id());
        return w && w->frame.width == before.w && w->frame.height == before.h;
    })) << "the window did not go back";
}

// A reshape on the window's own screen keeps the window there: the device's proportions take no
// more height than the screen less 40 points, and a window the new size would carry past the
// screen's bottom is moved up onto it.
class CoherenceX11ShortScreen : public CoherenceX11 {
protected:
    void SetUp() override { startDesktop(1440, 900); }
};

TEST_F(CoherenceX11ShortScreen, AReshapeKeepsTheWindowOnItsScreen)
{
    auto tall = window({ "--title", "Tall", "--size", "600x600", "--min", "480x600", "--no-pattern" });
    const uint32_t id = tall->id();
    makeHost();
    ASSERT_TRUE(waitFor([&] { return listed(id).has_value(); }));
    ASSERT_TRUE(server_->moveResize(id, { 100, 300, 600, 600 }));
    ASSERT_TRUE(waitFor([&] {
        const auto w = server_->window(id);
        return w && w->frame.y == 300 && w->frame.height == 600;
    }));
    // 480 wide at the phone's proportions would be 480x1040, taller than the 900-point screen.
    const auto result = host_->reshape(id, *DeviceProfile::preset("iPhone"), true, FitPolicy::ratio);
    EXPECT_EQ(result.achieved.w, 480) << result.note;
    EXPECT_EQ(result.achieved.h, 852) << result.note;
    EXPECT_EQ(result.note, "chrome inset 0x0pt; app enforces a minimum size and would not go smaller");
    ASSERT_TRUE(waitFor([&] {
        const auto w = server_->window(id);
        return w && w->frame.y >= 0 && w->frame.y + w->frame.height <= 900 && w->frame.x >= 0
            && w->frame.x + w->frame.width <= 1440;
    })) << "the window reaches past its screen: "
        << server_->window(id)->frame.y << "+" << server_->window(id)->frame.height;
    host_->releaseAll();
}

// Attaching a minimised window brings it back first; its frames then reach the host's outlet, and
// a detach stops them.
// Where the X server can widen its screen, a reshape for a device makes a teleport display (a
// RandR monitor beside the screen), moves the window onto it 40 points below its top and shapes
// it there; letting the window go puts it back and takes the display and its room away.
class CoherenceX11Room : public CoherenceX11 {
protected:
    void SetUp() override { startDesktop(1280, 1024, std::make_pair(2560, 3000)); }
};

TEST_F(CoherenceX11Room, AReshapeMovesTheWindowOntoItsOwnTeleportDisplay)
{
    KovraDisplayIdentity::resetForTest();
    auto target = window({ "--title", "Phone", "--size", "700x600", "--no-pattern" });
    const uint32_t id = target->id();
    makeHost();
    ASSERT_TRUE(waitFor([&] { return listed(id).has_value(); }));
    const auto before = listed(id)->frame;
    auto desktop = platform::makeDisplays(platform::DisplaysBackend::x11, xvfb_->display());
    const auto screensBefore = desktop->activeDisplays();

    const auto phone = *DeviceProfile::preset("iPhone"); // 393 x 852 at 3: a display of 1179 x 2796
    const auto result = host_->reshape(id, phone, true, FitPolicy::ratio);
    EXPECT_EQ(result.summary(), "exact 393x852") << result.note;
    EXPECT_NE(
        VirtualDisplay::lastMakeNote().find("created wearing pooled identity 0x51AE0001"), std::string::npos)
        << VirtualDisplay::lastMakeNote();
    const auto screens = desktop->activeDisplays();
    ASSERT_EQ(screens.size(), screensBefore.size() + 1);
    uint32_t made = 0;
    for (uint32_t screen : screens)
        made = std::find(screensBefore.begin(), screensBefore.end(), screen) == screensBefore.end() ? screen
                                                                                                    : made;
    EXPECT_EQ(desktop->bounds(made), (platform::CaptureRect { 1280, 0, 1179, 2796 }));
    ASSERT_TRUE(waitFor([&] {
        const auto w = server_->window(id);
        return w && w->frame.x >= 1280 && w->frame.y >= 40 && w->frame.width == 393 && w->frame.height == 852;
    })) << "the window is not on its teleport display";

    host_->releaseAll();
    ASSERT_TRUE(waitFor([&] {
        auto w = server_->window(id);
        return w && w->frame.width == before.w && w->frame.height == before.h && w->frame.x < 1280;
    })) << "the window did not go back";
    EXPECT_EQ(desktop->activeDisplays(), screensBefore);
    EXPECT_EQ(desktop->bounds(screensBefore.front()), (platform::CaptureRect { 0, 0, 1280, 1024 }));
    EXPECT_EQ(KovraDisplayIdentity::inUseCount(), 0);
}

// Moves and closes a viewer asks for reach the windows the tracker lists; a window nobody sees
// (wholly transparent) is not listed and stays where it is, open.
TEST_F(CoherenceX11, CommandsReachOnlyListedWindows)
{
    auto listedWindow = window({ "--title", "Listed", "--size", "400x300" });
    auto small = window({ "--title", "Unseen", "--size", "300x200" });
    const uint32_t listedID = listedWindow->id(), smallID = small->id();
    {
        QProcess xprop;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb_->display()));
        xprop.setProcessEnvironment(env);
        xprop.start("xprop", { "-id", QString::number(smallID), "-f", "_NET_WM_WINDOW_OPACITY", "32c", "-set",
                                 "_NET_WM_WINDOW_OPACITY", "0" });
        ASSERT_TRUE(xprop.waitForFinished(10000) && xprop.exitCode() == 0) << "needs xprop (x11-utils)";
    }
    ASSERT_TRUE(waitFor([&] {
        const auto w = server_->window(smallID);
        return w && w->alpha < 0.01;
    })) << "the window did not become transparent";
    makeHost();
    ASSERT_TRUE(waitFor([&] { return listed(listedID).has_value(); }));
    ASSERT_FALSE(listed(smallID).has_value());
    const auto smallBefore = server_->window(smallID);
    ASSERT_TRUE(smallBefore);
    for (const uint32_t id : { smallID, listedID }) {
        CoherenceMessage geom(CoherenceVerb::setGeometry);
        geom.windowID = id;
        geom.frame = WireRect { 300, 320, 500, 360 };
        host_->handle(geom);
        host_->drain();
    }
    EXPECT_TRUE(waitFor([&] {
        const auto w = server_->window(listedID);
        return w && w->frame.width == 500 && w->frame.height == 360;
    })) << "the listed window was not resized";
    for (const uint32_t id : { smallID, listedID }) {
        CoherenceMessage close(CoherenceVerb::command);
        close.windowID = id;
        close.command = WindowCommand::close;
        host_->handle(close);
        host_->drain();
    }
    EXPECT_TRUE(waitFor([&] { return !server_->window(listedID).has_value(); }))
        << "the listed window is open";
    const auto smallAfter = server_->window(smallID);
    ASSERT_TRUE(smallAfter) << "the unlisted window was closed";
    EXPECT_EQ(smallAfter->frame, smallBefore->frame) << "the unlisted window was moved";
}

TEST_F(CoherenceX11, AnAttachBringsAMinimisedWindowBackAndStreamsIt)
{
    auto target = window({ "--title", "Iconic", "--size", "420x320" });
    const uint32_t id = target->id();
    makeHost();
    ASSERT_TRUE(waitFor([&] { return listed(id).has_value(); }));
    std::atomic<int> frames { 0 };
    host_->setOnFrame([&](uint32_t windowID, const platform::PixelBuffer::Ptr& buffer) {
        if (windowID == id && buffer && buffer->width() == 420)
            ++frames;
    });
    server_->minimize(id);
    ASSERT_TRUE(waitFor([&] { return listed(id) && listed(id)->isMinimized; }));
    CoherenceMessage attach(CoherenceVerb::attach);
    attach.windowID = id;
    host_->handle(attach);
    host_->drain();
    EXPECT_TRUE(logged("coherence: window " + std::to_string(id) + " was minimized — restore succeeded"));
    ASSERT_TRUE(waitFor([&] { return frames.load() >= 2; })) << "no frames from the attached window";
    EXPECT_TRUE(waitFor([&] { return listed(id) && listed(id)->isOnScreen; }));
    CoherenceMessage detach(CoherenceVerb::detach);
    detach.windowID = id;
    host_->handle(detach);
    host_->drain();
    EXPECT_TRUE(host_->attachedIDs().empty());
    const int after = frames.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames.load(), after) << "frames after the detach";
}

TEST_F(CoherenceX11, TheStreamerCapturesTheWindowAndFollowsAResize)
{
    auto target = window({ "--title", "Streamed", "--size", "640x480" });
    const uint32_t id = target->id();
    auto capture = std::shared_ptr<platform::ScreenCapture>(
        platform::makeScreenCapture(platform::ScreenCaptureBackend::x11, xvfb_->display()));
    auto streamer = std::make_shared<WindowStreamer>(id, capture);
    std::mutex lock;
    std::vector<std::pair<int, int>> sizes;
    platform::PixelBuffer::Ptr last;
    std::vector<std::string> geometry;
    streamer->onFrame = [&](const platform::PixelBuffer::Ptr& buffer, int64_t) {
        std::lock_guard guard(lock);
        sizes.emplace_back(buffer->width(), buffer->height());
        last = buffer;
    };
    streamer->onGeometry = [&](const std::string& line) {
        std::lock_guard guard(lock);
        geometry.push_back(line);
    };
    std::atomic<bool> noFrame { false };
    streamer->onNoFirstFrame = [&] { noFrame = true; };
    streamer->start(CaptureQuality::forClass(WindowClass::normal));
    streamer->armWatchdog();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(lock);
        return !sizes.empty();
    }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(sizes.front(), std::make_pair(640, 480));
        ASSERT_FALSE(geometry.empty());
        EXPECT_EQ(
            geometry.front(), "buffer 640x480 contentRect 0,0 640x480 contentScale 1.000 scaleFactor 1.0");
        // The pattern's green field (BGRA) fills most of a row near the bottom.
        const uint8_t* row = last->planeData(0) + last->planeStride(0) * 460;
        int green = 0;
        for (int x = 0; x < 640; ++x)
            green += row[4 * x + 1] > 120 && row[4 * x + 2] < 80 ? 1 : 0;
        EXPECT_GT(green, 400);
    }
    EXPECT_EQ(WindowStreamer::liveStreamCount(), 1);
    server_->moveResize(id, { 10, 10, 500, 300 });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(lock);
        return sizes.back() == std::make_pair(500, 300);
    })) << "the capture did not follow the resize";
    EXPECT_EQ(
        streamer->updateSize(250, 1000, 30), "reconfigured to 250x150 (window 500x300 pt, asked 250x1000)");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(lock);
        return sizes.back() == std::make_pair(250, 150);
    }));
    streamer->stop();
    EXPECT_EQ(WindowStreamer::liveStreamCount(), 0);
    EXPECT_FALSE(noFrame.load());
    EXPECT_EQ(streamer->updateSize(100, 100), "skipped: no live stream");
}

// A window that reaches past the screen's edge (a teleported window shaped larger than the host's
// screen) is streamed whole from its own picture.
TEST_F(CoherenceX11, AWindowReachingPastTheScreenIsStreamedWhole)
{
    auto target = window({ "--title", "Past the edge", "--size", "640x480" });
    const uint32_t id = target->id();
    server_->moveResize(id, { 1000, 100, 640, 480 });
    ASSERT_TRUE(waitFor([&] {
        const auto w = server_->window(id);
        return w && w->frame.x >= 900;
    })) << "the window manager did not move the window";
    auto capture = std::shared_ptr<platform::ScreenCapture>(
        platform::makeScreenCapture(platform::ScreenCaptureBackend::x11, xvfb_->display()));
    auto streamer = std::make_shared<WindowStreamer>(id, capture);
    std::mutex lock;
    platform::PixelBuffer::Ptr last;
    streamer->onFrame = [&](const platform::PixelBuffer::Ptr& buffer, int64_t) {
        std::lock_guard guard(lock);
        last = buffer;
    };
    streamer->start(CaptureQuality::forClass(WindowClass::normal));
    // The green field runs across the whole row, the part beyond the screen's edge included. The
    // window paints it again after the move, so the first frames may come before it does.
    platform::PixelBuffer::Ptr shown;
    int greenBeyond = 0;
    const bool whole = waitFor([&] {
        {
            std::lock_guard guard(lock);
            shown = last;
        }
        if (!shown || shown->width() != 640 || shown->height() <= 460)
            return false;
        const uint8_t* row = shown->planeData(0) + shown->planeStride(0) * 460;
        greenBeyond = 0;
        for (int x = 300; x < 640; ++x)
            greenBeyond += row[4 * x + 1] > 120 && row[4 * x + 2] < 80 ? 1 : 0;
        return greenBeyond > 250;
    });
    // Stopped with the lock free: the capture's thread may be in the frame callback.
    streamer->stop();
    ASSERT_TRUE(shown) << "no frame from a window partly off the screen";
    EXPECT_EQ(shown->width(), 640);
    EXPECT_TRUE(whole) << "green beyond the screen's edge in " << greenBeyond << " of 340 pixels";
}

// An older X program's window (xedit: no _NET_WM_PID, its text drawn in child windows of its own)
// brought over: what is typed into it on the host shows in its captured picture.
void CoherenceX11::followXedit(bool viaViewer)
{
    if (QStandardPaths::findExecutable("xedit").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xedit (Debian package x11-apps) and xdotool";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb_->display()));
    QProcess xedit;
    xedit.setProcessEnvironment(env);
    xedit.start("xedit", {});
    ASSERT_TRUE(xedit.waitForStarted(5000));
    makeHost();
    std::optional<RemoteWindow> record;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& [id, w] : host_->tracker().known())
            if (w.appName == "xedit" || w.bundleID.find("xedit") != std::string::npos)
                record = w;
        return record.has_value();
    })) << "xedit's window is not listed";
    const uint32_t id = record->windowID;
    std::atomic<int> frames { 0 };
    std::mutex frameLock;
    platform::PixelBuffer::Ptr last;
    host_->setOnFrame([&](uint32_t windowID, const platform::PixelBuffer::Ptr& buffer) {
        if (windowID != id)
            return;
        std::lock_guard guard(frameLock);
        last = buffer;
        ++frames;
    });
    CoherenceMessage attach(CoherenceVerb::attach);
    attach.windowID = id;
    host_->handle(attach);
    host_->drain();
    ASSERT_TRUE(waitFor([&] { return frames.load() > 0; })) << "no first frame of xedit's window";
    // Shaped as a seat asks for its window here (onto a teleport display where the server can
    // widen), then moved as a person drags it: the manager tells the program its new place by a
    // notice of its own, which names the border the program asked for, not the one it has.
    DeviceProfile device;
    device.name = "laptop";
    device.logical = { 640, 480 };
    device.reportedByDevice = true;
    host_->reshape(id, device, true, FitPolicy::ratio);
    const auto shaped = server_->window(id);
    ASSERT_TRUE(shaped);
    server_->moveResize(id, { shaped->frame.x + 40, shaped->frame.y + 30, shaped->frame.width, shaped->frame.height });
    std::optional<platform::ServerWindow> moved;
    ASSERT_TRUE(waitFor([&] {
        moved = server_->window(id);
        return moved && moved->frame.x != shaped->frame.x;
    })) << "the window manager did not move xedit from " << shaped->frame.x << "," << shaped->frame.y;
    // Dark pixels in the picture: xedit's text area is white until typed into.
    const auto ink = [&] {
        std::lock_guard guard(frameLock);
        int dark = 0;
        for (int y = 0; y < last->height(); ++y) {
            const uint8_t* row = last->planeData(0) + last->planeStride(0) * y;
            for (int x = 0; x < last->width(); ++x)
                dark += row[4 * x] < 100 && row[4 * x + 1] < 100 && row[4 * x + 2] < 100 ? 1 : 0;
        }
        return dark;
    };
    // Settled: a picture that no longer changes (xedit paints its widgets in a few rounds).
    int settled = -1;
    ASSERT_TRUE(waitFor([&] {
        const int now = ink();
        std::this_thread::sleep_for(200ms);
        const bool same = now == ink() && now == settled;
        settled = now;
        return same;
    })) << "xedit's picture never settled";
    const int before = ink();
    const auto frame = server_->window(id);
    ASSERT_TRUE(frame);
    auto run = [&](QStringList args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start("xdotool", args);
        return p.waitForFinished(10000) && p.exitCode() == 0;
    };
    if (!viaViewer) {
        // The person at the host types into it.
        ASSERT_TRUE(run({ "windowactivate", "--sync", QString::number(id) }));
        ASSERT_TRUE(run({ "mousemove", "--window", QString::number(id),
            QString::number(int(frame->frame.width / 2)), QString::number(int(frame->frame.height * 3 / 4)),
            "click", "1" }));
        ASSERT_TRUE(run({ "type", "--delay", "30", "Field notes typed on the host" }));
    } else {
        // The viewer clicks into its text and types there.
        input(at(InputKind::down, id, 0.5, 0.75));
        input(at(InputKind::up, id, 0.5, 0.75));
        for (int i = 0; i < 12; ++i) {
            auto key = at(InputKind::key, id, 0, 0);
            key.keyCode = 0; // the "a" key
            input(key);
            key.down = false;
            input(key);
        }
    }
    int after = before;
    EXPECT_TRUE(waitFor([&] { return (after = ink()) > before + 40; }, 5000ms))
        << "the typing did not show in the captured picture (dark pixels " << before << ", then " << after
        << ", " << frames.load() << " frames)";
    host_->stop();
    xedit.kill();
    xedit.waitForFinished(5000);
}

TEST_F(CoherenceX11, AnOlderProgramsWindowIsFollowedAsItIsTypedInto)
{
    followXedit(false);
}

TEST_F(CoherenceX11Room, AnOlderProgramsWindowOnItsTeleportDisplayIsFollowed)
{
    KovraDisplayIdentity::resetForTest();
    followXedit(true);
}

// Every ordinary window a person sees on the host is offered, older and small ones included:
// xclock (its icon a bitmap of its own), xmessage (smaller than most windows) and xedit.
TEST_F(CoherenceX11, EveryWindowAPersonSeesIsListed)
{
    for (const char* program : { "xclock", "xmessage", "xedit" })
        if (QStandardPaths::findExecutable(program).isEmpty())
            GTEST_SKIP() << "needs " << program << " (Debian packages x11-apps and x11-utils)";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb_->display()));
    std::vector<std::unique_ptr<QProcess>> programs;
    for (const auto& [program, args] : std::vector<std::pair<QString, QStringList>> {
             { "xclock", {} }, { "xmessage", { "Saved." } }, { "xedit", {} } }) {
        programs.push_back(std::make_unique<QProcess>());
        programs.back()->setProcessEnvironment(env);
        programs.back()->start(program, args);
        ASSERT_TRUE(programs.back()->waitForStarted(5000)) << program.toStdString();
    }
    makeHost();
    std::set<std::string> names;
    const bool all = waitFor([&] {
        names.clear();
        for (const auto& [id, w] : host_->tracker().known())
            names.insert(QString::fromStdString(w.appName).toLower().toStdString());
        return names.contains("xclock") && names.contains("xmessage") && names.contains("xedit");
    });
    std::string seen;
    for (const auto& n : names)
        seen += " " + n;
    EXPECT_TRUE(all) << "listed:" << seen;
    host_->stop();
    for (auto& p : programs) {
        p->kill();
        p->waitForFinished(5000);
    }
}

} // namespace
} // namespace kovra::coherence
