// The clipboard bridge on a real X display: content another X client (xclip) puts on the
// CLIPBOARD selection reaches the packets the watch sends, and a viewer's pushes become the
// selection that another client reads back, byte for byte.
#include "engine/input/clipboard_messages.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_verbs.h"
#include "engine/input/clipboard_watch.h"
#include "input/clipboard_test_support.h"
#include "platform/process_runner.h"
#include "support/xvfb_test_main.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra {
namespace {

using nlohmann::json;

// xclip runs by fork and exec (QProcess's vfork-style start hides this thread's locks from
// ThreadSanitizer).
std::vector<std::string> xclipArguments(std::vector<std::string> first, const std::vector<std::string>& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// An xclip that serves the CLIPBOARD selection in the foreground until another client takes it,
// reading what it serves from a file of its own.
struct XclipServer {
    QTemporaryDir dir;
    std::unique_ptr<platform::ChildProcess> process;
};

std::unique_ptr<XclipServer> serveWithXclip(const std::vector<std::string>& args, const std::string& content)
{
    auto server = std::make_unique<XclipServer>();
    const std::string path = server->dir.filePath(QStringLiteral("content")).toStdString();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), std::streamsize(content.size()));
        if (!out)
            return nullptr;
    }
    platform::ProcessSpec job;
    job.program = "xclip";
    job.arguments = xclipArguments({ "-quiet", "-selection", "clipboard", "-i" }, args);
    job.arguments.push_back(path);
    try {
        server->process = platform::ChildProcess::start(job);
    } catch (const platform::ProcessError&) {
        return nullptr;
    }
    return server;
}

void stop(std::unique_ptr<XclipServer>& server)
{
    if (server && server->process)
        server->process->stop(std::chrono::seconds(5));
}

// Reads the selection with xclip while this process keeps serving it from its event loop: the
// child is waited for on a thread of its own.
std::optional<std::string> readWithXclip(const std::vector<std::string>& args)
{
    platform::ProcessSpec job;
    job.program = "xclip";
    job.arguments = xclipArguments({ "-selection", "clipboard", "-o" }, args);
    std::atomic<bool> done { false };
    std::optional<platform::ProcessResult> result;
    std::thread reader([&] {
        try {
            result = platform::runProcess(job, std::chrono::seconds(15), 1 << 24);
        } catch (const platform::ProcessError&) {
        }
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    reader.join(); // runProcess ends within its own limit
    if (!result || result->timedOut || !result->status.succeeded())
        return std::nullopt;
    return result->standardOutput;
}

struct X11Rig {
    PasteFidelity notes;
    RemoteClipboard guard { notes };
    std::mutex mutex;
    std::vector<json> packets;
    ClipboardWatch watch { platform::systemPasteboard(), guard,
        ClipboardWatch::Options { {}, [](std::string_view) {}, {} } };
    ClipboardVerbs verbs { watch, [](std::string_view) {} };

    X11Rig()
    {
        watch.addPacketSink([this](const json& message) {
            std::lock_guard lock(mutex);
            packets.push_back(message);
        });
    }

    // Polls until `done` holds for the packets so far (at most 15 s); answers them.
    std::vector<json> pollUntil(const std::function<bool(const std::vector<json>&)>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            watch.tickOnMain();
            watch.flushSinks();
            {
                std::lock_guard lock(mutex);
                if (done(packets)) {
                    return std::exchange(packets, {});
                }
            }
            QThread::msleep(10);
        }
        std::lock_guard lock(mutex);
        return std::exchange(packets, {});
    }
};

bool ready()
{
    return test::onXvfbDisplay() && !QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty();
}

std::optional<std::string> imageOf(const std::vector<json>& packets)
{
    ClipChunkAssembler assembler;
    for (const auto& p : packets) {
        if (p["t"] == "clip" && p.contains("png")) {
            return ClipBase64::decode(p["png"].get<std::string>());
        }
        if (p["t"] == "chunk") {
            const auto result = assembler.feed(p["id"], p["i"], p["n"], p["b64"]);
            if (result.kind == ClipChunkAssembler::FeedResult::Kind::complete) {
                return ClipBase64::decode(result.value);
            }
        }
    }
    return std::nullopt;
}

TEST(ClipboardOnX11, AnotherClientsTextAndPngReachThePackets)
{
    if (!ready()) {
        GTEST_SKIP() << "needs Xvfb and xclip";
    }
    X11Rig rig;
    const std::string text = "Gr\xc3\xbc\xc3\x9f"
                             "e \xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd from xclip\nsecond line\t!";
    auto xclip = serveWithXclip({}, text);
    ASSERT_TRUE(xclip);
    auto packets = rig.pollUntil([](const std::vector<json>& p) {
        return std::any_of(p.begin(), p.end(), [](const json& m) { return m["t"] == "clip"; });
    });
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0]["t"], "clipnote");
    EXPECT_EQ(packets[0]["p"], true);
    EXPECT_EQ(packets[1], ClipMessages::text(text));

    const std::string png = test::noisyPng(100, 100); // about 30 kB: chunked
    auto imageClip = serveWithXclip({ "-t", "image/png" }, png);
    ASSERT_TRUE(imageClip);
    packets = rig.pollUntil([](const std::vector<json>& p) { return imageOf(p).has_value(); });
    EXPECT_EQ(imageOf(packets), png);
    EXPECT_GT(packets.size(), 2u);
    stop(imageClip);
    stop(xclip);
}

TEST(ClipboardOnX11, AViewersPushesBecomeTheSelectionOthersRead)
{
    if (!ready()) {
        GTEST_SKIP() << "needs Xvfb and xclip";
    }
    X11Rig rig;
    const std::string text = "caf\xc3\xa9 \xe2\x9c\x93\nline two";
    EXPECT_TRUE(rig.verbs.handle(ClipMessages::text(text), "viewer-1"));
    EXPECT_EQ(readWithXclip({}), text);

    EXPECT_TRUE(rig.verbs.handle({ { "t", "clip" }, { "s", "pw" }, { "concealed", true } }, "viewer-1"));
    const auto targets = readWithXclip({ "-t", "TARGETS" });
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("org.nspasteboard.ConcealedType"), std::string::npos) << *targets;
    EXPECT_NE(targets->find("org.nspasteboard.TransientType"), std::string::npos) << *targets;
    // The desktop's clipboard keepers read the password-manager hint off the selection.
    EXPECT_EQ(readWithXclip({ "-t", "x-kde-passwordManagerHint" }), "secret");
    EXPECT_EQ(readWithXclip({}), "pw");

    const std::string png = test::noisyPng(120, 100);
    const auto parts = ClipMessages::image(png, "x11img");
    ASSERT_GT(parts.size(), 1u);
    for (const auto& part : parts) {
        EXPECT_TRUE(rig.verbs.handle(part, "viewer-1"));
    }
    EXPECT_EQ(readWithXclip({ "-t", "image/png" }), png);

    // None of the pushes comes back as a copy to mirror.
    const auto packets = rig.pollUntil([](const std::vector<json>& p) { return p.size() >= 3; });
    for (const auto& p : packets) {
        EXPECT_EQ(p["t"], "clipnote");
        EXPECT_EQ(p.value("push", false), true);
    }
}

} // namespace
} // namespace kovra
