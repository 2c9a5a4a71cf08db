#include "scene_drive.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QPainter>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace kovra::scenes {

using namespace std::chrono_literals;

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr uint32_t kStateShowing = 25; // bit of the first state word
constexpr int kRegistryAttempts = 3;

QDBusMessage call(QDBusConnection& bus, const QString& service, const QString& path, const char* interface,
    const char* method, const QVariantList& arguments = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
    m.setArguments(arguments);
    return bus.call(m, QDBus::Block, 2000);
}

// What a GetChildren call answered: its (so) pairs, or why the call failed (the D-Bus error's name
// and message, a timeout included), which is not the same as an empty list.
struct Children {
    std::vector<std::pair<QString, QString>> list;
    std::string failure;
};

Children children(const QDBusMessage& reply)
{
    Children out;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        out.failure = reply.type() == QDBusMessage::ErrorMessage
            ? reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString()
            : std::string("no reply");
        return out;
    }
    if (reply.arguments().isEmpty())
        return out;
    const QDBusArgument arg = reply.arguments().front().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString service;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> service >> path;
        arg.endStructure();
        out.list.emplace_back(service, path.path());
    }
    arg.endArray();
    return out;
}

} // namespace

AccessibleControls::AccessibleControls(QString sessionBus)
    : sessionBus_(std::move(sessionBus))
{
}

std::vector<std::pair<QString, QString>> AccessibleControls::programs(QDBusConnection& bus)
{
    if (!bus.isConnected()) {
        error_ = "the accessibility bus does not take a connection (" + bus.lastError().name().toStdString()
            + ": " + bus.lastError().message().toStdString() + ")";
        std::fprintf(stderr, "scene accessibility: %s\n", error_.c_str());
        return {};
    }
    // A failed call (an error reply, or none within the call's wait) says nothing of which
    // programs there are: it is logged with its error and made again, a bounded number of times,
    // rather than read as an empty registry.
    Children apps;
    for (int attempt = 1; attempt <= kRegistryAttempts; ++attempt) {
        const auto asked = std::chrono::steady_clock::now();
        apps = children(call(bus, kRegistry, kRoot, kAccessible, "GetChildren"));
        if (apps.failure.empty())
            break;
        std::fprintf(stderr,
            "scene accessibility: the registry's GetChildren failed after %.0f ms (try %d of %d): %s\n",
            millis(asked, std::chrono::steady_clock::now()), attempt, kRegistryAttempts,
            apps.failure.c_str());
    }
    if (!apps.failure.empty())
        error_ = "the accessibility registry did not answer GetChildren: " + apps.failure;
    else if (apps.list.empty())
        error_ = "no program on the accessibility bus";
    // A change in how many programs the registry lists is logged with the registry's process, so
    // a program that drops out, or a registry that started again, shows in the log.
    const int listed = apps.failure.empty() ? int(apps.list.size()) : -1;
    if (listed >= 0 && listed != programsListed_) {
        const QDBusMessage owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetConnectionUnixProcessID", { QString(kRegistry) });
        const std::string registry
            = owner.type() == QDBusMessage::ReplyMessage && !owner.arguments().isEmpty()
            ? "process " + owner.arguments().front().toString().toStdString()
            : owner.errorName().toStdString();
        std::fprintf(stderr, "scene accessibility: the registry (%s) lists %d program(s)%s\n",
            registry.c_str(), listed,
            programsListed_ >= 0 ? (", " + std::to_string(programsListed_) + " before").c_str() : "");
        programsListed_ = listed;
    }
    return apps.list;
}

void AccessibleControls::walk(const std::function<bool(const Node&)>& visit)
{
    error_.clear();
    const QString sessionName = "scene-session-" + QUuid::createUuid().toString(QUuid::Id128);
    QString a11yAddress;
    {
        QDBusConnection session = QDBusConnection::connectToBus(sessionBus_, sessionName);
        if (!session.isConnected()) {
            error_ = "the session bus " + sessionBus_.toStdString() + " does not answer";
        } else {
            const QDBusMessage reply
                = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                a11yAddress = reply.arguments().front().toString();
            else
                error_
                    = "no accessibility bus on that session bus (" + reply.errorMessage().toStdString() + ")";
        }
    }
    QDBusConnection::disconnectFromBus(sessionName);
    if (a11yAddress.isEmpty())
        return;
    const QString a11yName = "scene-a11y-" + QUuid::createUuid().toString(QUuid::Id128);
    {
        QDBusConnection bus = QDBusConnection::connectToBus(a11yAddress, a11yName);
        // The programs the registry knows, each walked from its root, breadth first and bounded.
        std::deque<std::pair<QString, QString>> queue;
        for (const auto& app : programs(bus))
            queue.push_back(app);
        int budget = 4000;
        while (!queue.empty() && budget-- > 0) {
            const auto [service, path] = queue.front();
            queue.pop_front();
            Node node;
            const QDBusMessage name = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                { QString(kAccessible), QStringLiteral("Name") });
            if (name.type() == QDBusMessage::ReplyMessage && !name.arguments().isEmpty())
                node.name = name.arguments().front().value<QDBusVariant>().variant().toString();
            const QDBusMessage role = call(bus, service, path, kAccessible, "GetRoleName");
            if (role.type() == QDBusMessage::ReplyMessage && !role.arguments().isEmpty())
                node.role = role.arguments().front().toString();
            const QDBusMessage state = call(bus, service, path, kAccessible, "GetState");
            if (state.type() == QDBusMessage::ReplyMessage && !state.arguments().isEmpty()) {
                const QDBusArgument words = state.arguments().front().value<QDBusArgument>();
                std::vector<uint32_t> bits;
                words.beginArray();
                while (!words.atEnd()) {
                    uint32_t w = 0;
                    words >> w;
                    bits.push_back(w);
                }
                words.endArray();
                node.showing = !bits.empty() && (bits[0] >> kStateShowing & 1u);
            }
            // Hidden parts of a program (a closed menu) keep their children: none of them shows.
            if (path != kRoot && !node.showing)
                continue;
            const QDBusMessage extents = call(bus, service, path, kComponent, "GetExtents", { 0u });
            if (extents.type() == QDBusMessage::ReplyMessage && !extents.arguments().isEmpty()) {
                const QDBusArgument box = extents.arguments().front().value<QDBusArgument>();
                int x = 0, y = 0, w = 0, h = 0;
                box.beginStructure();
                box >> x >> y >> w >> h;
                box.endStructure();
                node.extents = QRect(x, y, w, h);
            }
            if (path != kRoot && visit(node))
                break;
            for (const auto& child : children(call(bus, service, path, kAccessible, "GetChildren")).list)
                queue.push_back(child);
        }
    }
    QDBusConnection::disconnectFromBus(a11yName);
}

std::optional<QRect> AccessibleControls::find(const QString& name, const QString& role, Match match)
{
    std::optional<QRect> found;
    walk([&](const Node& n) {
        const bool named = match == Match::prefix ? n.name.startsWith(name)
            : match == Match::contains            ? n.name.contains(name)
                                                  : n.name == name;
        if (named && (role.isEmpty() || n.role == role) && n.showing && n.extents.width() > 0
            && n.extents.height() > 0) {
            found = n.extents;
            return true;
        }
        return false;
    });
    return found;
}

std::vector<std::string> AccessibleControls::listing()
{
    std::vector<std::string> out;
    walk([&](const Node& n) {
        if (n.showing && !n.name.isEmpty())
            out.push_back(n.role.toStdString() + " '" + n.name.toStdString() + "' "
                + std::to_string(n.extents.x()) + "," + std::to_string(n.extents.y()) + " "
                + std::to_string(n.extents.width()) + "x" + std::to_string(n.extents.height()));
        return false;
    });
    return out;
}

bool xdotool(const std::string& display, const QStringList& arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    p.setProcessEnvironment(env);
    p.start("xdotool", arguments);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool clickCentre(const std::string& display, const QRect& where, int clicks)
{
    const QPoint c = where.center();
    return xdotool(display,
        { "mousemove", QString::number(c.x()), QString::number(c.y()), "sleep", "0.15", "click", "--repeat",
            QString::number(clicks), "--delay", "120", "1" });
}

bool clickControl(AccessibleControls& controls, const std::string& display, const QString& name,
    std::chrono::milliseconds limit, std::string* why, const QString& role, AccessibleControls::Match match,
    int clicks)
{
    // As a person does, the click waits for the control to hold still: the same place in two
    // looks a moment apart (a panel still growing or sliding in moves what it holds).
    std::optional<QRect> at;
    std::optional<QRect> before;
    const bool held = waitUntil(
        [&] {
            at = controls.find(name, role, match);
            if (at && before == at)
                return true;
            before = at;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        },
        limit);
    if (!held && at) {
        if (why)
            *why = "the control named \"" + name.toStdString() + "\" never held still";
        return false;
    }
    if (!held) {
        if (why) {
            *why = "no showing control named \"" + name.toStdString() + "\""
                + (controls.error().empty() ? "" : " (" + controls.error() + ")");
            const auto shown = controls.listing();
            if (!shown.empty()) {
                *why += "; showing:";
                for (size_t i = 0; i < shown.size() && i < 40; ++i)
                    *why += (i ? " | " : " ") + shown[i];
            }
        }
        return false;
    }
    if (!clickCentre(display, *at, clicks)) {
        if (why)
            *why = "xdotool could not click on " + display;
        return false;
    }
    return true;
}

QImage grabImage(const std::string& display, uint32_t window)
{
    const auto grab = glass::grabWindow(display, window);
    if (!grab || grab->width <= 0 || grab->height <= 0)
        return {};
    QImage image(grab->width, grab->height, QImage::Format_RGB32);
    // The server leaves the unused alpha byte of depth-24 pixels unset.
    for (int y = 0; y < grab->height; ++y) {
        const auto* from = reinterpret_cast<const uint32_t*>(grab->row(y));
        auto* to = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < grab->width; ++x)
            to[x] = from[x] | 0xff000000u;
    }
    return image;
}

QImage sideBySide(const QImage& left, const QImage& right, int height)
{
    const QImage l = left.isNull() ? QImage() : left.scaledToHeight(height, Qt::SmoothTransformation);
    const QImage r = right.isNull() ? QImage() : right.scaledToHeight(height, Qt::SmoothTransformation);
    const int gap = 16;
    QImage out(l.width() + r.width() + gap * 3, height + gap * 2, QImage::Format_RGB32);
    out.fill(QColor(24, 24, 28));
    QPainter p(&out);
    if (!l.isNull())
        p.drawImage(gap, gap, l);
    if (!r.isNull())
        p.drawImage(gap * 2 + l.width(), gap, r);
    return out;
}

double shareOf(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& like)
{
    const QRect a = area.intersected(image.rect());
    int hits = 0, total = 0;
    for (int y = a.top(); y <= a.bottom(); y += 4)
        for (int x = a.left(); x <= a.right(); x += 4, ++total)
            hits += like(image.pixel(x, y)) ? 1 : 0;
    return total ? double(hits) / total : 0.0;
}

bool testWindowGreen(QRgb pixel)
{
    return std::abs(qGreen(pixel) - 160) <= 30 && qRed(pixel) <= 40 && qBlue(pixel) <= 40;
}

QProcessEnvironment clientEnvironment(const std::string& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

LineChild::~LineChild()
{
    stop();
}

bool LineChild::start(const QString& program, const QStringList& arguments, const QProcessEnvironment& env)
{
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(program, arguments);
    return process_.waitForStarted(10000);
}

void LineChild::read(std::chrono::milliseconds wait)
{
    if (wait.count() > 0 && process_.bytesAvailable() == 0)
        process_.waitForReadyRead(int(wait.count()));
    const auto now = std::chrono::steady_clock::now();
    partial_ += process_.readAllStandardOutput();
    for (qsizetype end = partial_.indexOf('\n'); end >= 0; end = partial_.indexOf('\n')) {
        lines_.push_back({ partial_.left(end).toStdString(), now });
        partial_.remove(0, end + 1);
    }
}

std::optional<LineChild::Line> LineChild::waitFor(
    const std::string& prefix, std::chrono::milliseconds limit, size_t from)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        read();
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].text.rfind(prefix, 0) == 0)
                return lines_[i];
        if (timer.elapsed() >= limit.count() || process_.state() == QProcess::NotRunning)
            return std::nullopt;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        read(2ms);
    }
}

size_t LineChild::countOf(const std::string& prefix, size_t from) const
{
    size_t n = 0;
    for (size_t i = from; i < lines_.size(); ++i)
        n += lines_[i].text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

void LineChild::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

std::vector<double> clickLatencies(const std::string& display, QPoint at, LineChild& target, int count)
{
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        target.read();
        const size_t from = target.count();
        const auto start = std::chrono::steady_clock::now();
        if (!glass::fakeClick(display, at.x(), at.y(), 1))
            break;
        if (const auto line = target.waitFor("press ", 5s, from))
            out.push_back(millis(start, line->at));
        target.waitFor("release ", 2s, from);
        std::this_thread::sleep_for(120ms);
    }
    return out;
}

double millis(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    explicit Connection(const std::string& display)
    {
        c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            c = nullptr;
            return;
        }
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~Connection()
    {
        if (c)
            xcb_disconnect(c);
    }
};

std::string windowName(xcb_connection_t* c, uint32_t window)
{
    const auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    };
    const xcb_atom_t netName = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    for (const auto& [property, type] :
        { std::pair<xcb_atom_t, xcb_atom_t> { netName, utf8 }, { XCB_ATOM_WM_NAME, XCB_ATOM_STRING } }) {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1024), nullptr);
        if (r && xcb_get_property_value_length(r) > 0) {
            std::string name(static_cast<const char*>(xcb_get_property_value(r)),
                size_t(xcb_get_property_value_length(r)));
            free(r);
            return name;
        }
        free(r);
    }
    return {};
}

// Every window below `parent`, depth first, with whether it is mapped.
void eachWindow(xcb_connection_t* c, uint32_t parent, int depth,
    const std::function<void(uint32_t, const xcb_get_window_attributes_reply_t&)>& visit)
{
    if (depth > 3)
        return;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
    if (!tree)
        return;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    for (int i = 0; i < n; ++i) {
        auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
        if (attrs) {
            visit(kids[i], *attrs);
            free(attrs);
        }
        eachWindow(c, kids[i], depth + 1, visit);
    }
    free(tree);
}

} // namespace

std::optional<uint32_t> visibleWindowNamed(const std::string& display, const std::string& part)
{
    Connection x(display);
    if (!x.c)
        return std::nullopt;
    std::optional<uint32_t> found;
    eachWindow(x.c, x.screen->root, 0, [&](uint32_t w, const xcb_get_window_attributes_reply_t& a) {
        if (found || a.map_state != XCB_MAP_STATE_VIEWABLE)
            return;
        if (windowName(x.c, w).find(part) != std::string::npos)
            found = w;
    });
    return found;
}

std::optional<QRect> windowFrame(const std::string& display, uint32_t window)
{
    Connection x(display);
    if (!x.c)
        return std::nullopt;
    auto* g = xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, window), nullptr);
    if (!g)
        return std::nullopt;
    auto* t = xcb_translate_coordinates_reply(
        x.c, xcb_translate_coordinates(x.c, window, x.screen->root, 0, 0), nullptr);
    std::optional<QRect> out;
    if (t)
        out = QRect(t->dst_x, t->dst_y, g->width, g->height);
    free(t);
    free(g);
    return out;
}

std::vector<std::string> monitors(const std::string& display)
{
    Connection x(display);
    std::vector<std::string> out;
    if (!x.c)
        return out;
    auto* r = xcb_randr_get_monitors_reply(x.c, xcb_randr_get_monitors(x.c, x.screen->root, 1), nullptr);
    if (!r)
        return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
        auto* n = xcb_get_atom_name_reply(x.c, xcb_get_atom_name(x.c, it.data->name), nullptr);
        const std::string name = n
            ? std::string(xcb_get_atom_name_name(n), size_t(xcb_get_atom_name_name_length(n)))
            : std::string("?");
        free(n);
        out.push_back(name + " " + std::to_string(it.data->width) + "x" + std::to_string(it.data->height)
            + "+" + std::to_string(it.data->x) + "+" + std::to_string(it.data->y));
    }
    free(r);
    return out;
}

} // namespace kovra::scenes
