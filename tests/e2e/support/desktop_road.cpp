#include "support/desktop_road.h"

#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/pattern_display.h"
#include "support/window_manager.h"

#include <QImage>
#include <QTcpSocket>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <xcb/xcb.h>

namespace kovra::test {

bool portAnswersOnLoopback(uint16_t port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(500);
}

QProcess* startOn(const std::string& display, const QString& program, const QStringList& arguments,
    QProcessEnvironment env, bool ownProcessGroup)
{
    auto* process = new QProcess;
    if (ownProcessGroup)
        process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->setProgram(program);
    process->setArguments(arguments);
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start();
    process->waitForStarted(10000);
    return process;
}

QProcess* startWindowManagerOn(const std::string& display)
{
    QProcess* wm = startOn(display, QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
    waitForWindowManager(display);
    return wm;
}

std::vector<QProcess*> startWindowManagersOn(const std::vector<std::string>& displays)
{
    std::vector<QProcess*> managers;
    for (const std::string& display : displays)
        managers.push_back(startOn(display, QStringLiteral("openbox"), { QStringLiteral("--sm-disable") }));
    for (const std::string& display : displays)
        waitForWindowManager(display);
    return managers;
}

std::vector<std::pair<int, int>> cardsAlong(const glass::WindowGrab& grab, bool down, int at, int minimum)
{
    const int length = down ? grab.height : grab.width;
    if (at < 0 || at >= (down ? grab.width : grab.height) || length <= 0)
        return {};
    const auto pixel = [&](int i) {
        const uint8_t* p = down ? grab.row(i) + size_t(at) * 4 : grab.row(at) + size_t(i) * 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    };
    // A flat fill may still vary by a step or two (dithering, a gradient's rounding).
    const auto alike = [](uint32_t a, uint32_t b) {
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 6)
                return false;
        return true;
    };
    std::map<uint32_t, int> counts;
    for (int i = 0; i < length; ++i)
        ++counts[pixel(i)];
    const uint32_t pane = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
    })->first;
    std::vector<std::pair<int, int>> cards;
    for (int i = 0; i < length;) {
        const uint32_t colour = pixel(i);
        int end = i;
        while (end + 1 < length && alike(pixel(end + 1), colour))
            ++end;
        if (!alike(colour, pane) && end - i + 1 >= minimum)
            cards.emplace_back(i, end);
        i = end + 1;
    }
    return cards;
}

namespace {

// Where `window`'s own area begins on the screen.
std::optional<std::pair<int, int>> originOnScreen(const std::string& display, uint32_t window)
{
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    std::optional<std::pair<int, int>> origin;
    if (conn && !xcb_connection_has_error(conn)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            conn, xcb_translate_coordinates(conn, window, root, 0, 0), nullptr);
        if (at)
            origin = std::make_pair(int(at->dst_x), int(at->dst_y));
        free(at);
    }
    if (conn)
        xcb_disconnect(conn);
    return origin;
}

} // namespace

std::vector<std::pair<int, int>> cardsDown(
    const std::string& display, uint32_t window, int x, size_t atLeast, std::chrono::milliseconds wait)
{
    std::vector<std::pair<int, int>> cards;
    pumpUntil(
        [&] {
            // The screen's pixels, not the window's: X reads no window that reaches past the screen.
            const auto origin = originOnScreen(display, window);
            const auto grab = origin ? glass::grabWindow(display) : std::nullopt;
            cards.clear();
            if (grab) {
                for (const auto& [first, last] : cardsAlong(*grab, true, x + origin->first))
                    if (first >= origin->second)
                        cards.emplace_back(first - origin->second, last - origin->second);
            }
            if (cards.size() < atLeast)
                pumpUntil([] { return false; }, std::chrono::milliseconds(50)); // the next paint
            return cards.size() >= atLeast;
        },
        wait);
    return cards;
}

void writeSettingsUnder(
    const QProcessEnvironment& env, const std::function<void(const platform::Defaults&)>& write)
{
    static const char* const homeVariables[] = { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
        "XDG_CACHE_HOME", "XDG_RUNTIME_DIR" };
    std::map<std::string, std::optional<QByteArray>> saved;
    for (const char* name : homeVariables) {
        saved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        if (env.contains(QString::fromLatin1(name)))
            qputenv(name, env.value(QString::fromLatin1(name)).toLocal8Bit());
        else
            qunsetenv(name);
    }
    write(platform::Defaults::standard());
    for (const auto& [name, value] : saved) {
        if (value)
            qputenv(name.c_str(), *value);
        else
            qunsetenv(name.c_str());
    }
}

int inkOnWhiteRows(const glass::WindowGrab& grab)
{
    int ink = 0;
    for (int y = 0; y < grab.height; ++y) {
        int white = 0, dark = 0;
        for (int x = 0; x < grab.width; ++x) {
            const uint8_t* p = grab.row(y) + size_t(x) * 4;
            white += p[0] > 225 && p[1] > 225 && p[2] > 225 ? 1 : 0;
            dark += p[0] < 90 && p[1] < 90 && p[2] < 90 ? 1 : 0;
        }
        if (white > grab.width / 2)
            ink += dark;
    }
    return ink;
}

void endProcess(QProcess*& process)
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    delete process;
    process = nullptr;
}

QProcess* copyOnDisplay(const std::string& display, const std::string& text)
{
    xdotool(display, { QStringLiteral("key"), QStringLiteral("shift") });
    auto* run = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    run->setProcessEnvironment(env);
    run->start(QStringLiteral("xclip"), { QStringLiteral("-selection"), QStringLiteral("clipboard") });
    run->waitForStarted(5000);
    run->write(QByteArray::fromStdString(text));
    run->closeWriteChannel();
    return run;
}

std::string clipboardOf(const std::string& display)
{
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("xclip"),
        { QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard") });
    if (!run.waitForFinished(5000)) {
        run.kill();
        run.waitForFinished(2000);
        return {};
    }
    return run.readAllStandardOutput().toStdString();
}

std::optional<std::string> xdotool(const std::string& display, const QStringList& arguments)
{
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("xdotool"), arguments);
    if (!run.waitForFinished(10000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0) {
        // Said in the test's output: a caller's failed step then shows why (a window gone, a time-out).
        std::cerr << "xdotool " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                  << (run.state() != QProcess::NotRunning ? std::string("no answer in 10 s")
                                                          : "exit " + std::to_string(run.exitCode()))
                  << " " << run.readAllStandardError().trimmed().toStdString() << "\n";
        return std::nullopt;
    }
    return run.readAllStandardOutput().trimmed().toStdString();
}

std::string trayReport(const std::string& display, const QString& windowClass)
{
    std::string report;
    for (const QString& which : { QStringLiteral("trayer"), windowClass }) {
        const auto ids = xdotool(display, { QStringLiteral("search"), QStringLiteral("--class"), which });
        report += which.toStdString() + ":";
        if (!ids || ids->empty())
            report += " no window";
        for (const QString& id :
            QString::fromStdString(ids.value_or("")).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const auto frame = windowGeometry(display, id.toUInt());
            report += " " + id.toStdString() + "="
                + (frame ? std::to_string(frame->width()) + "x" + std::to_string(frame->height()) + "@"
                            + std::to_string(frame->x()) + "," + std::to_string(frame->y())
                         : std::string("gone"));
        }
        report += "\n";
    }
    return report;
}

std::optional<uint32_t> firstWindowWhere(const std::string& display,
    const std::function<bool(const glass::WindowNames&)>& matches, std::chrono::milliseconds wait,
    int maxDepth)
{
    std::optional<uint32_t> found;
    const auto look = [&] {
        const auto ids = glass::windowsWhere(display, matches, true, maxDepth);
        if (!ids.empty())
            found = ids.front();
        return found.has_value();
    };
    if (wait.count() <= 0)
        look();
    else // a few looks a second find a window as soon as a person would
        pumpUntil(askedAtMostEvery(std::chrono::milliseconds(50), look), wait);
    return found;
}

std::optional<uint32_t> findWindow(
    const std::string& display, const QString& title, std::chrono::milliseconds wait)
{
    // The title whole, in any case (as a person reads it); a top-level window or its frame's.
    return firstWindowWhere(
        display,
        [&](const glass::WindowNames& names) {
            return QString::fromUtf8(names.title).compare(title, Qt::CaseInsensitive) == 0;
        },
        wait, 2);
}

bool askWindowManagerToClose(const std::string& display, uint32_t window)
{
    // From a pager or task bar (2), at no particular time.
    return glass::sendClientMessage(
        display, window, "_NET_CLOSE_WINDOW", {}, { XCB_CURRENT_TIME, 2, 0, 0 }, true);
}

bool sendDeleteWindow(const std::string& display, uint32_t window)
{
    return glass::sendClientMessage(
        display, window, "WM_PROTOCOLS", { "WM_DELETE_WINDOW" }, { 0, XCB_CURRENT_TIME, 0, 0 }, false);
}

bool putAwayHostHome(const std::string& hostDisplay, std::chrono::milliseconds wait)
{
    // The request brings the window forward on its This computer page, which names it.
    const QString title = QStringLiteral("This computer");
    const auto home = findWindow(hostDisplay, title, wait);
    if (!home || !sendDeleteWindow(hostDisplay, *home))
        return false;
    return pumpUntil(askedAtMostEvery(std::chrono::milliseconds(50),
                         [&] {
                             if (findWindow(hostDisplay, title, std::chrono::milliseconds(0)))
                                 return false;
                             const auto screen = glass::grabWindow(hostDisplay);
                             return screen
                                 && readPatternCounter(
                                     screen->bgra.data(), screen->width * 4, screen->width, screen->height)
                                        .has_value();
                         }),
        wait);
}

std::optional<QRect> windowGeometry(const std::string& display, uint32_t window)
{
    const auto shell = xdotool(
        display, { QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window) });
    if (!shell)
        return std::nullopt;
    std::map<std::string, int> values;
    for (const QString& line : QString::fromStdString(*shell).split(QLatin1Char('\n'))) {
        const auto parts = line.split(QLatin1Char('='));
        if (parts.size() == 2)
            values[parts[0].trimmed().toStdString()] = parts[1].trimmed().toInt();
    }
    if (!values.count("X") || !values.count("Y") || !values.count("WIDTH") || !values.count("HEIGHT"))
        return std::nullopt;
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

std::optional<std::array<uint32_t, 4>> frameExtents(const std::string& display, uint32_t window)
{
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn)
            xcb_disconnect(conn);
        return std::nullopt;
    }
    std::optional<std::array<uint32_t, 4>> extents;
    const char* name = "_NET_FRAME_EXTENTS";
    xcb_intern_atom_reply_t* atom
        = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (atom) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr);
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
            std::array<uint32_t, 4> values {};
            std::memcpy(values.data(), xcb_get_property_value(reply), sizeof values);
            extents = values;
        }
        free(reply);
        free(atom);
    }
    xcb_disconnect(conn);
    return extents;
}

bool clickTitleBarClose(const std::string& display, uint32_t window)
{
    const auto frame = frameExtents(display, window);
    // Where the window's own area sits on the screen (xdotool's geometry counts the frame in).
    std::optional<QRect> client;
    if (xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
        conn && !xcb_connection_has_error(conn)) {
        xcb_get_geometry_reply_t* size
            = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
        xcb_translate_coordinates_reply_t* at = size
            ? xcb_translate_coordinates_reply(
                conn, xcb_translate_coordinates(conn, window, size->root, 0, 0), nullptr)
            : nullptr;
        if (size && at)
            client = QRect(at->dst_x, at->dst_y, size->width, size->height);
        free(at);
        free(size);
        xcb_disconnect(conn);
    } else if (conn) {
        xcb_disconnect(conn);
    }
    // A title bar at least as tall as a button; the close button is the square at its right end.
    if (!frame || !client || (*frame)[2] < 8)
        return false;
    const int title = int((*frame)[2]);
    const int x = client->x() + client->width() + int((*frame)[1]) - title / 2;
    const int y = client->y() - title / 2;
    return xdotool(display,
        { QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"),
            QStringLiteral("1") })
        .has_value();
}

std::optional<PictureMatch> bestPlace(
    const glass::WindowGrab& shown, const std::map<uint16_t, glass::WindowGrab>& hostFrames)
{
    if (hostFrames.empty())
        return std::nullopt;
    const int width = hostFrames.begin()->second.width, height = hostFrames.begin()->second.height;
    std::optional<PictureMatch> best;
    for (int y = 0; y + height <= shown.height; ++y)
        for (int x = 0; x + width <= shown.width; ++x) {
            const auto n = readPatternCounter(shown.row(y) + size_t(x) * 4, shown.width * 4, width, height);
            const auto same = n ? hostFrames.find(*n) : hostFrames.end();
            if (same == hostFrames.end())
                continue;
            glass::WindowGrab part;
            part.width = width;
            part.height = height;
            part.bgra.resize(size_t(width) * size_t(height) * 4);
            for (int row = 0; row < height; ++row)
                std::memcpy(part.bgra.data() + size_t(row) * size_t(width) * 4,
                    shown.row(y + row) + size_t(x) * 4, size_t(width) * 4);
            const double difference = glass::meanDifference(part, same->second);
            if (!best || difference < *best->difference)
                best = PictureMatch { difference, std::move(part), x, y, shown.width, shown.height, *n, 0,
                    {} };
        }
    return best;
}

std::pair<double, double> differenceWhereShown(const glass::WindowGrab& part, const glass::WindowGrab& host)
{
    const int width = std::min(part.width, host.width), height = std::min(part.height, host.height);
    if (width <= 0 || height <= 0)
        return { 255, 0 };
    double shownSum = 0, otherSum = 0;
    int64_t shownPixels = 0, otherPixels = 0;
    int tiles = 0, shown = 0;
    for (int top = 0; top < height; top += kMatchTile)
        for (int left = 0; left < width; left += kMatchTile) {
            const int right = std::min(width, left + kMatchTile), bottom = std::min(height, top + kMatchTile);
            double sum = 0;
            for (int y = top; y < bottom; ++y) {
                const uint8_t *a = part.row(y), *b = host.row(y);
                for (int x = left * 4; x < right * 4; x += 4)
                    sum += std::abs(int(a[x]) - int(b[x])) + std::abs(int(a[x + 1]) - int(b[x + 1]))
                        + std::abs(int(a[x + 2]) - int(b[x + 2]));
            }
            const int64_t pixels = int64_t(right - left) * (bottom - top);
            ++tiles;
            if (sum / (double(pixels) * 3) < kTileClose) {
                ++shown;
                shownSum += sum;
                shownPixels += pixels;
            } else {
                otherSum += sum;
                otherPixels += pixels;
            }
        }
    const double share = double(shown) / tiles;
    // Too few tiles show the frame: how far the others are from it (at least kTileClose).
    if (share < kLeastShownShare)
        return { otherSum / (double(otherPixels) * 3), share };
    return { shownSum / (double(shownPixels) * 3), share };
}

namespace {

// What the host's screen gave: grabs read, grabs that failed, grabs whose corner held no counter.
struct HostGrabTally {
    int read = 0, failed = 0, counterless = 0;
};

// The pattern counters the last shown grab held (a few, at any place; 0 and 65535 are also what
// plain dark or bright areas read as) and the host counters kept then, with what the host's
// screen gave.
std::string describeMiss(const std::optional<glass::WindowGrab>& shown, const std::deque<uint16_t>& kept,
    const HostGrabTally& host)
{
    std::ostringstream said;
    if (!shown) {
        said << "no grab of the shown picture was read";
    } else {
        std::set<uint16_t> counters;
        for (int y = 0; counters.size() < 6 && y + 16 <= shown->height; ++y)
            for (int x = 0; counters.size() < 6 && x + 256 <= shown->width; ++x)
                if (const auto n = readPatternCounter(
                        shown->row(y) + size_t(x) * 4, shown->width * 4, shown->width - x, shown->height - y))
                    counters.insert(*n);
        said << "the last grab (" << shown->width << "x" << shown->height << ") held pattern counters {";
        for (const uint16_t n : counters)
            said << " " << n;
        said << " }";
    }
    if (kept.empty())
        said << "; no host frame was kept (of " << host.read + host.failed << " grabs of the host's screen, "
             << host.failed << " failed and " << host.counterless << " held no counter)";
    else
        said << "; the host's kept frames ran from counter " << kept.front() << " to " << kept.back();
    return said.str();
}

} // namespace

PictureMatch matchHostPicture(const std::string& hostDisplay,
    const std::function<std::optional<glass::WindowGrab>()>& grabShown, double close,
    std::chrono::milliseconds wait)
{
    // The host's screen is grabbed on a thread of its own, as fast as grabs go, so the frames kept
    // cover nearly every counter of the last seconds: the shown picture lags the host's by its
    // latency, and a host grab taken only once per look (slow on a loaded machine) would seldom
    // hold the counter the shown picture is at.
    constexpr size_t kept = 48;
    std::mutex lock;
    std::map<uint16_t, glass::WindowGrab> hostFrames;
    std::deque<uint16_t> arrival; // the counters kept, oldest first
    std::atomic<bool> stop { false };
    HostGrabTally tally; // under `lock`
    std::optional<glass::WindowGrab> counterless; // the last host grab without a counter
    std::thread sampler([&] {
        for (int grabs = 0; !stop && grabs < 100000; ++grabs) {
            auto host = glass::grabWindow(hostDisplay);
            if (!host) {
                {
                    std::lock_guard hold(lock);
                    ++tally.failed;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const auto n = readPatternCounter(host->bgra.data(), host->width * 4, host->width, host->height);
            // The pattern draws a frame every 33 ms (30 fps): a grab each 10 ms still holds every
            // counter, and leaves the cores to the programs that make and show the picture.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard hold(lock);
            ++tally.read;
            if (!n) {
                ++tally.counterless;
                counterless = std::move(host);
                continue;
            }
            if (hostFrames.insert_or_assign(*n, std::move(*host)).second)
                arrival.push_back(*n);
            while (arrival.size() > kept) {
                hostFrames.erase(arrival.front());
                arrival.pop_front();
            }
        }
    });
    PictureMatch best;
    std::optional<glass::WindowGrab> lastShown;
    pumpUntil(
        [&] {
            // A look (a grab and a search of it) costs a few milliseconds, so pumpUntil asks again
            // a little later; the host frames kept cover the seconds between looks.
            const auto nextLook = [] { pumpUntil([] { return false; }, std::chrono::milliseconds(15)); };
            auto shown = grabShown();
            if (!shown || shown->width < 256 || shown->height < 16) {
                nextLook();
                return false;
            }
            lastShown = shown;
            std::optional<PictureMatch> match;
            glass::WindowGrab host;
            {
                std::lock_guard hold(lock);
                match = bestPlace(*shown, hostFrames);
                if (match)
                    host = hostFrames.at(match->counter);
            }
            if (!match) {
                nextLook();
                return false;
            }
            std::tie(match->difference, match->shownShare) = differenceWhereShown(*match->shown, host);
            // The first pictures of a stream may still be coarse while its quality settles: the
            // closest match so far is kept, and a close one ends the watch.
            if (!best.difference || *match->difference < *best.difference)
                best = *match;
            if (*match->difference < close)
                return true;
            nextLook();
            return false;
        },
        wait);
    stop = true;
    sampler.join();
    if (!best.difference) {
        best.missed = describeMiss(lastShown, arrival, tally);
        // Where KOVRA_E2E_GRAB_DIR names a folder, the host's last screen without a counter goes
        // there, to be looked at.
        const QString folder = qEnvironmentVariable("KOVRA_E2E_GRAB_DIR");
        if (!folder.isEmpty() && counterless) {
            QImage image(counterless->bgra.data(), counterless->width, counterless->height,
                counterless->width * 4, QImage::Format_RGB32);
            const QString path = folder + QStringLiteral("/host-without-counter-%1.png").arg(getpid());
            if (image.save(path))
                best.missed += "; its last such grab: " + path.toStdString();
        }
    }
    return best;
}

} // namespace kovra::test
