// What the lock, window, fit and cable scenes drive and judge from outside: a program's controls
// found on its accessibility bus and clicked where they show, timed grabs of a display, a plain X
// client whose input lines are read with the time they arrived, and the figures' arithmetic.
#pragma once

#include "x_client.h"

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QDBusConnection;

namespace kovra::scenes {

/// The controls of the programs on one session bus, as their accessibility bridge shows them
/// (Qt exports them when the session bus has the accessibility bus and
/// QT_LINUX_ACCESSIBILITY_ALWAYS_ON is set). Only controls now showing on screen are found.
class AccessibleControls {
public:
    /// `sessionBus`: the D-Bus address of the programs' session bus.
    explicit AccessibleControls(QString sessionBus);
    enum class Match { exact, prefix, contains };
    /// The screen rectangle of the first showing control whose name matches `name`, with the
    /// role name `role` when one is given.
    std::optional<QRect> find(const QString& name, const QString& role = {}, Match match = Match::exact);
    /// Every showing control as "role 'name' x,y wxh", for a failure's message.
    std::vector<std::string> listing();
    /// Why the last look found nothing at all (no bus, a registry that did not answer, no
    /// program), empty otherwise.
    const std::string& error() const { return error_; }

private:
    struct Node {
        QString name, role;
        QRect extents;
        bool showing = false;
    };
    void walk(const std::function<bool(const Node&)>& visit);
    /// The (service, path) of each program the registry on `bus` lists; none, with error_ set,
    /// when the registry did not answer.
    std::vector<std::pair<QString, QString>> programs(QDBusConnection& bus);

    QString sessionBus_;
    std::string error_;
    int programsListed_ = -1; // as the last answer listed them, for the log
};

/// Runs xdotool on `display` with `arguments`; true when it ended well.
bool xdotool(const std::string& display, const QStringList& arguments);
/// The pointer to the centre of `where` and `clicks` clicks of the left button (XTest).
bool clickCentre(const std::string& display, const QRect& where, int clicks = 1);
/// Clicks the showing control `name` on `display` once it appears and holds still (the same place
/// in two looks, within `limit`); false with `why` set when it never did.
bool clickControl(AccessibleControls& controls, const std::string& display, const QString& name,
    std::chrono::milliseconds limit, std::string* why, const QString& role = {},
    AccessibleControls::Match match = AccessibleControls::Match::exact, int clicks = 1);

/// A grab of `window` (the root window when 0) as an image; a null image when it cannot be read.
QImage grabImage(const std::string& display, uint32_t window = 0);
/// Two pictures side by side on a dark strip, each scaled to `height`, for one PNG.
QImage sideBySide(const QImage& left, const QImage& right, int height = 540);
/// The share of pixels in `area` (every fourth one) whose colour `like` accepts.
double shareOf(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& like);
/// The test window's green field, as kovra-test-window paints it (allowing for lossy video).
bool testWindowGreen(QRgb pixel);
/// The environment of an X client on `display`.
QProcessEnvironment clientEnvironment(const std::string& display);

/// A child whose standard output lines are kept with the moment each was read.
class LineChild {
public:
    struct Line {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    LineChild() = default;
    ~LineChild();
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;
    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& env);
    /// Reads what arrived (waiting up to `wait` for more).
    void read(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    /// The first line from `from` on that starts with `prefix`, waiting up to `limit`.
    std::optional<Line> waitFor(const std::string& prefix, std::chrono::milliseconds limit, size_t from = 0);
    size_t count() const { return lines_.size(); }
    /// How many lines from `from` on start with `prefix`.
    size_t countOf(const std::string& prefix, size_t from = 0) const;
    void stop();
    bool running() const { return process_.state() != QProcess::NotRunning; }
    void write(const QByteArray& text) { process_.write(text); }

private:
    QProcess process_;
    QByteArray partial_;
    std::vector<Line> lines_;
};

/// `count` clicks at `at` on `display`, each timed until `target` printed its "press" line (at
/// most 5 s each); the milliseconds of those that arrived.
std::vector<double> clickLatencies(const std::string& display, QPoint at, LineChild& target, int count);
/// How many clicks a scene times for one input latency figure.
constexpr int kLatencyClicks = 10;
/// Milliseconds between two moments.
double millis(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);
/// Pumps the event loop until `done` holds or `limit` passes (a look every 20 ms).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// A visible window of `display` whose name holds `part`.
std::optional<uint32_t> visibleWindowNamed(const std::string& display, const std::string& part);
/// A window's frame on screen (root coordinates), none when it cannot be read.
std::optional<QRect> windowFrame(const std::string& display, uint32_t window);
/// The monitors of `display` as xrandr lists them ("name WxH+X+Y"), in its order.
std::vector<std::string> monitors(const std::string& display);

} // namespace kovra::scenes
