// Closing a teleported window on a real X server (Xvfb, openbox, kovra-test-window): its capture
// ends and the tracker sees it vanish, yet the viewer hears one "gone" message, naming the close.
#include "engine/coherence/coherence_host.h"
#include "kovra_build_paths.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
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

TEST(CoherenceGoneX11, ClosingAnAttachedWindowSendsOneGoneNamingTheClose)
{
    if (QStandardPaths::findExecutable("openbox").isEmpty()
        || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs openbox and Xvfb";
    test::XvfbServer xvfb(1024, 768);
    ASSERT_TRUE(xvfb.ok());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("WAYLAND_DISPLAY");
    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.start("openbox", {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    kovra::test::waitForWindowManager(xvfb.display());
    // Windows are listed once openbox manages the screen.
    auto server = platform::makeWindowServer(platform::WindowServerBackend::x11, xvfb.display());
    ASSERT_TRUE(server);
    ASSERT_TRUE(waitFor([&] { return server->windows().has_value(); })) << "openbox did not start";
    QProcess window;
    window.setProcessEnvironment(env);
    window.start(KOVRA_TEST_WINDOW_PATH, { "--title", "Closing", "--size", "400x300" });
    ASSERT_TRUE(window.waitForStarted(5000));
    // Its first words on a line of their own: "ready <window id> <pid>". A Qt program's start and
    // first map, under a second idle, has passed the suite's 8 s beside other builds on two cores:
    // the bound is for a start that never comes.
    std::string out;
    std::optional<uint32_t> shown;
    const bool ready = waitFor(
        [&] {
            out += window.readAllStandardOutput().toStdString();
            const auto at = out.rfind("ready ", 0) == 0 ? 0 : out.find("\nready ");
            if (at == std::string::npos)
                return false;
            const auto from = out.find("ready ", at) + 6;
            const auto end = out.find_first_of(" \n", from);
            if (end == std::string::npos)
                return false;
            shown = uint32_t(std::stoul(out.substr(from, end - from)));
            return true;
        },
        30000ms);
    if (!ready) {
        window.kill();
        window.waitForFinished(5000);
        wm.kill();
        wm.waitForFinished(5000);
        FAIL() << "kovra-test-window did not show: " << out;
    }
    const uint32_t id = *shown;

    std::mutex lock;
    std::vector<CoherenceMessage> messages;
    std::atomic<int> frames { 0 };
    {
        auto host = CoherenceHost::create(std::nullopt, CoherencePlatform::live(xvfb.display()));
        host->setOnMessage([&](const CoherenceMessage& m) {
            std::lock_guard guard(lock);
            messages.push_back(m);
        });
        host->setOnFrame([&](uint32_t windowID, const platform::PixelBuffer::Ptr&) {
            if (windowID == id)
                ++frames;
        });
        host->tracker().setIntervals(0.1, 1.0 / 60);
        host->start();
        const auto listed = [&] { return host->tracker().known().count(id) > 0; };
        ASSERT_TRUE(waitFor(listed)) << "window not listed";
        CoherenceMessage attach(CoherenceVerb::attach);
        attach.windowID = id;
        host->handle(attach);
        host->drain();
        ASSERT_TRUE(waitFor([&] { return frames.load() > 0; })) << "no frames from the attached window";

        window.kill();
        window.waitForFinished(5000);
        // Both roads have run once the tracker dropped the window and its capture is released.
        ASSERT_TRUE(waitFor([&] { return !listed() && host->attachedIDs().empty(); }));
        host->drain();
        const auto gone = [&] {
            std::lock_guard guard(lock);
            std::vector<std::string> reasons;
            for (const auto& m : messages)
                if (m.t == CoherenceVerb::windowGone && m.windowID == id)
                    reasons.push_back(m.reason.value_or("?"));
            return reasons;
        };
        ASSERT_TRUE(waitFor([&] { return !gone().empty(); }));
        host->stop(); // its threads are done: nothing more can follow
        EXPECT_EQ(gone(), std::vector<std::string> { "closed" });
    }
    wm.kill();
    wm.waitForFinished(5000);
}

} // namespace
} // namespace kovra::coherence
