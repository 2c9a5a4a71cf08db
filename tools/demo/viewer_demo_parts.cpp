#include "viewer_demo_parts.h"

#include "frame_stamp.h"
#include "glass_figures.h"
#include "local_run.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace kovra::glass {
namespace {

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool answersOnLoopback(uint16_t port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(300);
}

ProgramHome::ProgramHome(const std::map<std::string, nlohmann::json>& settings)
{
    const std::filesystem::path root = dir_.path().toStdString();
    for (const char* sub : { "config", "data", "state", "cache", "run" })
        platform::Paths::ensurePrivateFolder(root / sub);
    platform::Paths::ensurePrivateFolder(root / "config" / "KovraDesktop");
    // The agent hook's port is the program's own, as the media server's and the gateway's are in
    // the settings: two programs side by side (of one run or of two) never meet on 9786.
    platform::Paths::ensurePrivateFolder(root / "config" / "kovramymac");
    std::ofstream(root / "config" / "kovramymac" / "agentwatch.json")
        << nlohmann::json { { "port", freeLoopbackPort() } }.dump();
    set(settings);
}

void ProgramHome::set(const std::map<std::string, nlohmann::json>& settings) const
{
    const std::filesystem::path root = dir_.path().toStdString();
    const platform::Defaults defaults(root / "config" / "KovraDesktop" / "KovraDesktop.ini");
    for (const auto& [key, value] : settings) {
        if (value.is_boolean())
            defaults.setBool(key, value.get<bool>());
        else if (value.is_number_integer())
            defaults.setInteger(key, value.get<int64_t>());
        else
            defaults.setString(key, value.get<std::string>());
    }
}

QProcessEnvironment ProgramHome::environment(const std::string& display) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString root = dir_.path();
    env.insert("HOME", root);
    env.insert("XDG_CONFIG_HOME", root + "/config");
    env.insert("XDG_DATA_HOME", root + "/data");
    env.insert("XDG_STATE_HOME", root + "/state");
    env.insert("XDG_CACHE_HOME", root + "/cache");
    env.insert("XDG_RUNTIME_DIR", root + "/run");
    env.insert("DISPLAY", QString::fromStdString(display));
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

Child::~Child()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

std::optional<uint16_t> stampOf(const WindowGrab& grab)
{
    if (grab.width < 256 || grab.height < 16)
        return std::nullopt;
    std::vector<uint8_t> luma(size_t(grab.width) * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < grab.width; ++x) {
            const uint8_t* p = grab.row(y) + x * 4;
            luma[size_t(y) * grab.width + x] = uint8_t((int(p[0]) + p[1] + p[2]) / 3);
        }
    return readStampLuma(luma.data(), grab.width, grab.width, 16, grab.width, 16);
}

std::optional<StampPlace> findStamp(
    const WindowGrab& grab, int left, const std::function<bool(uint16_t)>& accepted)
{
    if (left < 0 || grab.width < left + 256 || grab.height < 16)
        return std::nullopt;
    std::vector<uint8_t> luma(size_t(256) * size_t(grab.height));
    for (int y = 0; y < grab.height; ++y)
        for (int x = 0; x < 256; ++x) {
            const uint8_t* p = grab.row(y) + (left + x) * 4;
            luma[size_t(y) * 256 + x] = uint8_t((int(p[0]) + p[1] + p[2]) / 3);
        }
    // Down the column the first strip that reads is the stamp (above the picture lie the menu bar
    // or the page's black). A strip of one shade reads as blocks all alike: a stamp has some of each.
    // A stamp's blocks are solid, so rows above and below its middle read the same; a line of the
    // menu bar's text does not.
    const auto readAt
        = [&](int y) { return readStampLuma(luma.data() + size_t(y) * 256, 256, 256, 16, 256, 16); };
    for (int y = 3; y + 19 <= grab.height; ++y) {
        const auto n = readAt(y);
        if (n && *n != 0 && *n != 0xffff && readAt(y - 3) == n && readAt(y + 3) == n
            && (!accepted || accepted(*n)))
            return StampPlace { left, y, *n };
    }
    return std::nullopt;
}

std::function<bool(uint16_t)> paintedLately(const StampPainter& stamps)
{
    return [&stamps](uint16_t n) { return stamps.paintedWithin(n, 3s); };
}

StampedWindow waitForStampedWindow(const std::string& display, const std::string& title,
    std::chrono::milliseconds limit, const std::function<bool()>& interrupted,
    const std::function<bool(uint16_t)>& accepted)
{
    StampedWindow found;
    runLoop(limit, interrupted, [&] {
        if (!found.window)
            found.window = windowNamed(display, title);
        if (found.window)
            found.grab = grabWindow(display, *found.window);
        found.stamp = found.grab ? findStamp(*found.grab, 0, accepted) : std::nullopt;
        return found.stamp.has_value();
    });
    return found;
}

bool approvePairing(const std::string& base, const std::string& deviceId, const std::string& rid,
    const std::string& installKey)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString::fromStdString(base + "/pair/approve")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const nlohmann::json body { { "deviceId", deviceId }, { "installKey", installKey }, { "rid", rid },
        { "approve", true } };
    QNetworkReply* reply = network.post(request, QByteArray::fromStdString(body.dump()));
    runLoop(10s, {}, [&] { return reply->isFinished(); });
    const bool ok
        = reply->isFinished() && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    reply->deleteLater();
    return ok;
}

WindowFigures measureWindow(const std::string& viewerDisplay, uint32_t window, StampPlace at,
    const std::string& hostDisplay, StampPainter& stamps, int seconds, int clicks,
    const std::function<bool()>& interrupted)
{
    WindowFigures f;
    f.clicks = clicks;
    // Glass to glass: a stamp painted on the host's screen, then seen in the viewer's window.
    // Where the stamp is now: the window may have taken another size since it was first found
    // (a session window opens at 1024x768, the picture scaled and centred, then takes the
    // picture's size), or something of the window's own may cover the corner.
    const auto refind = [&] {
        const auto whole = grabWindow(viewerDisplay, window);
        if (const auto place = whole ? findStamp(*whole, at.x, paintedLately(stamps)) : std::nullopt;
            place && (place->x != at.x || place->y != at.y)) {
            at = *place;
            ++f.moves;
        }
    };
    refind();
    std::optional<uint16_t> last;
    const auto started = std::chrono::steady_clock::now();
    auto lastPainted = started; // when a reading at `at` was last one the host painted
    CornerReader corner(viewerDisplay);
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(seconds) && !interrupted()) {
        QCoreApplication::processEvents();
        // Only the stamp's corner: such a grab costs well under a frame's time.
        const auto now = corner.grab(window, 256, 16, at.x, at.y);
        const int64_t seenNs = steadyNs();
        ++f.grabs;
        const auto n = now ? stampOf(*now) : std::nullopt;
        if (n && stamps.paintedWithin(*n, 3s))
            lastPainted = std::chrono::steady_clock::now();
        else if (std::chrono::steady_clock::now() - lastPainted > 1s) {
            lastPainted = std::chrono::steady_clock::now();
            refind();
        }
        if (!n || n == last)
            continue;
        last = n;
        ++f.pictures;
        if (const int64_t painted = stamps.take(*n); painted > 0)
            f.latencies.push_back(double(seenNs - painted) / 1e6);
    }
    f.grab = grabWindow(viewerDisplay, window);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Input: clicks given to the viewer window, timed to their arrival at the host's X server.
    XInputWatch hostInput(hostDisplay);
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> viewerConn(
        xcb_connect(viewerDisplay.c_str(), nullptr), &xcb_disconnect);
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
        xcb_translate_coordinates_reply(viewerConn.get(),
            xcb_translate_coordinates(viewerConn.get(), window,
                xcb_setup_roots_iterator(xcb_get_setup(viewerConn.get())).data->root, 0, 0),
            nullptr),
        &std::free);
    for (int i = 0; origin && i < clicks && !interrupted(); ++i) {
        hostInput.refocus();
        hostInput.clear();
        const int x = 100 + (i * 37) % 400, y = 100 + (i * 53) % 300;
        const auto sent = std::chrono::steady_clock::now();
        fakeClick(viewerDisplay, origin->dst_x + x, origin->dst_y + y, 1);
        std::optional<std::chrono::steady_clock::time_point> arrived;
        hostInput.waitFor(
            [&](const std::vector<XInputWatch::Event>& events) {
                for (const auto& e : events)
                    if (e.type == XCB_BUTTON_PRESS && e.detail == 1 && !arrived)
                        arrived = e.at; // the first press that arrived
                return arrived.has_value();
            },
            3s, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); });
        if (arrived)
            f.inputMs.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
        runLoop(150ms, interrupted);
    }
    // Keys: "a" typed into the viewer window, timed to its character at the host's X server.
    constexpr uint8_t kKeycodeA = 38;
    for (int i = 0; origin && i < clicks && !interrupted(); ++i) {
        hostInput.refocus();
        hostInput.clear();
        const auto sent = std::chrono::steady_clock::now();
        fakeKey(viewerDisplay, kKeycodeA);
        std::optional<std::chrono::steady_clock::time_point> arrived;
        hostInput.waitFor(
            [&](const std::vector<XInputWatch::Event>& events) {
                for (const auto& e : events)
                    if (e.type == XCB_KEY_PRESS && e.character == U'a' && !arrived)
                        arrived = e.at;
                return arrived.has_value();
            },
            3s, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); });
        if (arrived)
            f.keyMs.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
        runLoop(100ms, interrupted);
    }
    return f;
}

void printWindowFigures(FILE* out, const WindowFigures& f, int hostFps)
{
    std::fputs(stampedPictureLines("frame rate", "viewer window", f.pictures, f.latencies, f.seconds, hostFps)
                   .c_str(),
        out);
    if (f.moves > 0)
        std::fprintf(out,
            "stamp place       found afresh %d times (the picture moved in the window, or was covered)\n",
            f.moves);
    std::fprintf(out,
        "input latency     p50 %.1f ms, p95 %.1f ms (click on the viewer window -> host X event, %zu of "
        "%d)\n",
        percentile(f.inputMs, 0.5), percentile(f.inputMs, 0.95), f.inputMs.size(), f.clicks);
    if (f.clicks > 0)
        std::fprintf(out,
            "key -> character  p50 %.1f ms, p95 %.1f ms (key typed in the viewer window -> its character "
            "at the host's X server, %zu of %d)\n",
            percentile(f.keyMs, 0.5), percentile(f.keyMs, 0.95), f.keyMs.size(), f.clicks);
}

QString viewerLogPath(const QString& home)
{
    return home + "/state/KovraDesktop/Logs/kovra-desktop.log";
}

int lineCount(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

int timelineLines(const QString& path, int from)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = file.readAll().split('\n');
    int n = 0;
    for (qsizetype i = from; i < lines.size(); ++i)
        n += lines[i].contains("connect: ") ? 1 : 0;
    return n;
}

void printTimeline(FILE* out, const QString& path, int from)
{
    // The log is written on its own queue; the last steps reach the file a moment after the picture.
    runLoop(1s, [] { return false; });
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = from; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype at = line.indexOf("connect: ");
        if (at >= 0)
            std::fprintf(out, "  %s\n", line.mid(at + 9).constData());
    }
    std::fflush(out);
}

bool savePng(const WindowGrab& grab, const QString& path)
{
    const QImage image(grab.bgra.data(), grab.width, grab.height, grab.width * 4, QImage::Format_RGB32);
    return image.save(path, "PNG");
}

} // namespace kovra::glass
