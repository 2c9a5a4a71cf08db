// Round trips of the agent interface over loopback as an agent sees them: connect, request, the
// whole reply, closed. The app's own interface (listener, router, presence readings, Composite
// capture) on a private Xvfb under openbox with one 800x600 window of kovra-test-window and a
// private session bus, as a desktop session has; the app's main thread runs its event loop while
// the agent asks from a thread of its own, as another process would. 300 status requests, then 40
// captures each as PNG and as JPEG; 300 hook probes show the listener's own share; 50 pid clicks
// and 50 typed texts timed until the window has them. Prints median, 95th percentile and worst.
#include "app/agent/agent_interface.h"
#include "kovra_build_paths.h"
#include "platform/paths.h"
#include "support/free_port.h"
#include "support/loopback_http.h"
#include "support/xvfb_server.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s median %7.2f ms  p95 %7.2f ms  worst %7.2f ms  (%zu runs)\n", what, ms[ms.size() / 2],
        ms[ms.size() * 95 / 100], ms.back(), ms.size());
}

std::string request(
    const std::string& token, const std::string& method, const std::string& verb, const std::string& body)
{
    return method + " /agent/v1/" + verb + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kovra-Agent-Token: " + token
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The agent's side, on its own thread: the window manager, the test window and every request.
// 0 when every figure was taken; else 1, with the reason on stderr.
int measure(std::uint16_t port, const std::string& token)
{
    // A window manager lists the windows (the pid click finds the program's window through it).
    QProcess wm;
    wm.start(QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
    wm.waitForStarted(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    QProcess window;
    const auto stopChildren = [&] {
        window.kill();
        window.waitForFinished(5000);
        wm.kill();
        wm.waitForFinished(5000);
    };
    window.start(QStringLiteral(KOVRA_TEST_WINDOW_PATH), { "--title", "Bench", "--size", "800x600" });
    window.waitForStarted(5000);
    std::string ready;
    const auto until = Clock::now() + std::chrono::seconds(15);
    const auto readyLine = [&] {
        const auto at = ready.find("ready ");
        return at != std::string::npos && ready.find('\n', at) != std::string::npos;
    };
    while (!readyLine() && Clock::now() < until) {
        window.waitForReadyRead(200);
        ready += window.readAllStandardOutput().toStdString();
    }
    unsigned long windowId = 0;
    if (!readyLine() || std::sscanf(ready.c_str() + ready.find("ready "), "ready %lu", &windowId) != 1) {
        std::fprintf(
            stderr, "no test window: %s %s\n", ready.c_str(), window.readAllStandardError().constData());
        stopChildren();
        return 1;
    }

    bool failed = false;
    const auto timed = [&](const std::string& bytes, int expect) {
        const auto start = Clock::now();
        const auto reply = kovra::test::exchange(port, { bytes });
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (kovra::test::statusOf(reply) != expect) {
            std::fprintf(stderr, "unexpected reply (%.1f ms): %s\n", ms, reply.substr(0, 300).c_str());
            failed = true;
        }
        return std::pair { ms, reply.size() };
    };
    const auto fail = [&](const char* why) {
        if (why)
            std::fprintf(stderr, "%s\n", why);
        stopChildren();
        return 1;
    };
    // The listener alone (peer check, framing, the hook's answer) beside the status verb.
    std::vector<double> probe;
    for (int i = 0; i < 300 && !failed; ++i)
        probe.push_back(timed("GET /hook HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200).first);
    if (failed)
        return fail(nullptr);
    report("hook probe (listener alone)", probe);
    std::vector<double> status;
    for (int i = 0; i < 300 && !failed; ++i)
        status.push_back(timed(request(token, "GET", "status", ""), 200).first);
    if (failed)
        return fail(nullptr);
    report("status", status);
    for (const auto& [name, args] :
        { std::pair { "capture 800x600 PNG", nlohmann::json { { "windowId", windowId } } },
            std::pair { "capture 800x600 JPEG",
                nlohmann::json { { "windowId", windowId }, { "format", "jpeg" } } } }) {
        std::vector<double> ms;
        std::size_t bytes = 0;
        for (int i = 0; i < 40 && !failed; ++i) {
            const auto [t, size] = timed(request(token, "POST", "capture", args.dump()), 200);
            ms.push_back(t);
            bytes = size;
        }
        if (failed)
            return fail(nullptr);
        report(name, ms);
        std::printf("%-28s reply %zu bytes\n", "", bytes);
    }
    // From a request to the event arriving in the program: the reply is back and the window has
    // printed what it received (its press, or the last typed character).
    std::string seen;
    const auto arrived = [&](const std::string& what) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until) {
            seen += window.readAllStandardOutput().toStdString();
            if (const auto at = seen.find(what); at != std::string::npos) {
                seen.erase(0, at + what.size());
                return true;
            }
            window.waitForReadyRead(1);
        }
        return false;
    };
    const auto listed = nlohmann::json::parse(
        kovra::test::bodyOf(kovra::test::exchange(port, { request(token, "POST", "windows", "{}") })),
        nullptr, false);
    int left = 0, top = 0;
    if (listed.is_object())
        for (const auto& w : listed.value("windows", nlohmann::json::array()))
            if (w.value("windowId", 0UL) == windowId) {
                left = w["bounds"].value("x", 0);
                top = w["bounds"].value("y", 0);
            }
    std::vector<double> clicks;
    for (int i = 0; i < 50; ++i) {
        window.readAllStandardOutput();
        seen.clear();
        const int x = left + 100 + i, y = top + 300;
        const auto start = Clock::now();
        timed(request(token, "POST", "click",
                  nlohmann::json { { "bundle", "kovra-test-window" }, { "x", x }, { "y", y } }.dump()),
            200);
        if (failed)
            return fail(nullptr);
        if (!arrived("press "))
            return fail("a click did not arrive");
        clicks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    report("pid click to the program", clicks);
    std::vector<double> typed;
    for (int i = 0; i < 50; ++i) {
        window.readAllStandardOutput();
        seen.clear();
        const auto start = Clock::now();
        timed(request(token, "POST", "type",
                  nlohmann::json { { "bundle", "kovra-test-window" }, { "text", "Grüße 5€ z" } }.dump()),
            200);
        if (failed)
            return fail(nullptr);
        if (!arrived(" z\n"))
            return fail("the text did not arrive");
        typed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    report("type 10 chars to the program", typed);
    stopChildren();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    for (const char* v : { "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        qunsetenv(v);
    std::optional<kovra::test::XvfbServer> xvfb(std::in_place, 1280, 800);
    if (!xvfb->ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb->display()));
    QCoreApplication app(argc, argv);
    // The session's own bus: without one the accessibility reading would have libdbus try to
    // start a bus for the display on the first status request.
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    if (!bus.waitForStarted(5000) || !bus.waitForReadyRead(5000)) {
        std::fprintf(stderr, "no session bus (dbus-daemon)\n");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());
    const std::uint16_t port = kovra::test::freeLoopbackPort();
    const auto shared = kovra::platform::Paths::sharedConfig();
    std::filesystem::create_directories(shared);
    std::ofstream(shared / "agentwatch.json") << "{\"port\": " << port << "}";
    std::ofstream(shared / "agent-verbs.json") << R"({"enabled": true, "actWhilePresent": true})";

    kovra::AgentInterface::shared().start();
    int code = 1;
    if (kovra::AgentInterface::shared().port() != port) {
        std::fprintf(stderr, "the interface did not listen on %u\n", port);
    } else {
        std::string token;
        std::ifstream(shared / "agent-verbs.token") >> token;
        std::thread agent([&] {
            const int result = measure(port, token);
            QMetaObject::invokeMethod(
                &app, [result] { QCoreApplication::exit(result); }, Qt::QueuedConnection);
        });
        code = app.exec();
        agent.join();
    }
    bus.kill();
    bus.waitForFinished(5000);
    xvfb.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code); // the interface lives to the end of the process by design
}
