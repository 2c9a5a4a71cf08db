#include "host_road.h"

#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/session/media_warmup.h"
#include "cloud_server.h"
#include "cloud_state.h"
#include "helper_programs.h"
#include "kovra_build_paths.h"
#include "local_run.h"
#include "parlane/core/data_channel_pair.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/types/data_publish_options.h"
#include "platform/bonjour.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "rate_meter.h"
#include "run_task.h"
#include "stamp_painter.h"
#include "x_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace kovra::glass {
namespace {

constexpr const char* kHostDevice = "road0000h0st";
constexpr const char* kHostRoom = "kovra-road0000h0st";
constexpr const char* kGrant = "grant-of-the-road-viewer";

bool answers(const QHostAddress& address, uint16_t port)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    // Past loopback a lost handshake packet is sent again after a second.
    return socket.waitForConnected(address.isLoopback() ? 300 : 3000);
}

std::string randomHex(int words)
{
    std::string out;
    for (int i = 0; i < words; ++i)
        out += QByteArray::number(QRandomGenerator::system()->generate64(), 16)
                   .rightJustified(16, '0')
                   .toStdString();
    return out;
}

// Every JSON message with a "t" the viewer receives, with its arrival time.
class Inbox : public parlane::DataChannelDelegate {
public:
    struct Entry {
        std::chrono::steady_clock::time_point at;
        nlohmann::json message;
    };
    void didReceiveDataPacket(parlane::DataChannelPair&, const zadivur::DataPacket& packet) override
    {
        if (!packet.has_user())
            return;
        auto json = nlohmann::json::parse(packet.user().payload(), nullptr, false);
        if (!json.is_object() || !json.contains("t") || !json["t"].is_string())
            return;
        std::lock_guard lock(mutex_);
        entries_.push_back({ std::chrono::steady_clock::now(), std::move(json) });
    }
    /// The first message after `from` that `match` accepts.
    std::optional<Entry> find(const std::function<bool(const nlohmann::json&)>& match, size_t from = 0) const
    {
        std::lock_guard lock(mutex_);
        for (size_t i = from; i < entries_.size(); ++i) {
            if (match(entries_[i].message))
                return entries_[i];
        }
        return std::nullopt;
    }
    /// Every message `match` accepts, oldest first.
    std::vector<Entry> all(const std::function<bool(const nlohmann::json&)>& match) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Entry> out;
        for (const Entry& e : entries_) {
            if (match(e.message))
                out.push_back(e);
        }
        return out;
    }
    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

QProcessEnvironment displayEnvironment(const std::string& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    return env;
}

// What an X client pastes from the display's clipboard as text.
std::string pasted(const std::string& display)
{
    QProcess xclip;
    xclip.setProcessEnvironment(displayEnvironment(display));
    xclip.start(QStringLiteral("xclip"), { "-selection", "clipboard", "-t", "UTF8_STRING", "-o" });
    if (!xclip.waitForFinished(3000) || xclip.exitCode() != 0)
        return {};
    return xclip.readAllStandardOutput().toStdString();
}

// A process's parent and CPU ticks from /proc; none once it is gone.
struct ProcessSample {
    pid_t parent = 0;
    uint64_t ticks = 0;
};
std::optional<ProcessSample> sampleOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // After the command: state, ppid, … utime is field 14 and stime 15 of the whole line.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13 || fields[0] == "Z")
        return std::nullopt;
    ProcessSample s;
    s.parent = pid_t(fields[1].toLong());
    s.ticks = fields[11].toULongLong() + fields[12].toULongLong();
    return s;
}

// `root` and every live process below it.
std::map<pid_t, ProcessSample> treeOf(pid_t root)
{
    std::map<pid_t, ProcessSample> all;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = pid_t(entry.toInt(&ok));
        if (ok) {
            if (auto s = sampleOf(pid))
                all[pid] = *s;
        }
    }
    std::map<pid_t, ProcessSample> tree;
    for (const auto& [pid, s] : all) {
        pid_t walk = pid;
        for (int depth = 0; depth < 64 && walk > 1; ++depth) {
            if (walk == root) {
                tree[pid] = s;
                break;
            }
            const auto up = all.find(walk);
            if (up == all.end())
                break;
            walk = up->second.parent;
        }
    }
    return tree;
}

// Where the text field stands on the host's screen (the program places itself there).
constexpr int kFieldX = 40;
constexpr int kFieldY = 60;
constexpr int kFieldWidth = 300;
constexpr int kFieldHeight = 30;

// A rectangle of the viewer's pictures: armed with the picture as it stood, it notes when a later
// picture first differs from it in enough samples (coding noise moves few samples, and little).
class FieldChange {
public:
    FieldChange(int sourceWidth, int sourceHeight)
        : sourceWidth_(sourceWidth)
        , sourceHeight_(sourceHeight)
    {
    }

    void see(const GreyPicture& picture, int64_t atNs)
    {
        const int x0 = kFieldX * picture.width / sourceWidth_;
        const int y0 = kFieldY * picture.height / sourceHeight_;
        const int w = std::min(kFieldWidth * picture.width / sourceWidth_, picture.width - x0);
        const int h = std::min(kFieldHeight * picture.height / sourceHeight_, picture.height - y0);
        if (w <= 0 || h <= 0)
            return;
        std::lock_guard lock(mutex_);
        current_.resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                current_[size_t(y) * size_t(w) + size_t(x)] = uint8_t(picture.at(x0 + x, y0 + y));
        ++pictures_;
        if (!armed_ || changedNs_ || baseline_.size() != current_.size())
            return;
        int moved = 0;
        for (size_t i = 0; i < current_.size(); ++i)
            moved += std::abs(int(current_[i]) - int(baseline_[i])) > kLevel ? 1 : 0;
        if (moved >= kSamples)
            changedNs_ = atNs;
    }

    // From the picture seen last; false before any.
    bool arm()
    {
        std::lock_guard lock(mutex_);
        baseline_ = current_;
        changedNs_ = 0;
        armed_ = !baseline_.empty();
        return armed_;
    }
    int64_t changedNs() const
    {
        std::lock_guard lock(mutex_);
        return changedNs_;
    }
    int pictures() const
    {
        std::lock_guard lock(mutex_);
        return pictures_;
    }

private:
    static constexpr int kLevel = 40; // of 255
    static constexpr int kSamples = 8; // a glyph of the field's font moves some dozens
    const int sourceWidth_;
    const int sourceHeight_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> current_;
    std::vector<uint8_t> baseline_;
    bool armed_ = false;
    int64_t changedNs_ = 0;
    int pictures_ = 0;
};

// When the X server reported drawing in the text field's area of a display's screen (each
// rectangle of Damage on the root window), read on a thread of its own.
class ScreenDrawn {
public:
    explicit ScreenDrawn(const std::string& display)
    {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            return;
        }
        std::free(xcb_damage_query_version_reply(conn_,
            xcb_damage_query_version(conn_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_damage_id);
        if (!ext || !ext->present) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            return;
        }
        eventBase_ = ext->first_event;
        xcb_damage_create(conn_, xcb_generate_id(conn_),
            xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root,
            XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_flush(conn_);
        thread_ = std::thread([this] { run(); });
    }
    ~ScreenDrawn()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (conn_)
            xcb_disconnect(conn_);
    }
    ScreenDrawn(const ScreenDrawn&) = delete;
    ScreenDrawn& operator=(const ScreenDrawn&) = delete;

    /// The first report at or after `fromNs` (steady-clock ns), 0 when none came yet.
    int64_t firstAfter(int64_t fromNs) const
    {
        std::lock_guard lock(mutex_);
        for (const int64_t at : reports_)
            if (at >= fromNs)
                return at;
        return 0;
    }

private:
    void run()
    {
        const int fd = xcb_get_file_descriptor(conn_);
        while (!stop_ && !xcb_connection_has_error(conn_)) {
            pollfd wait { fd, POLLIN, 0 };
            ::poll(&wait, 1, 20);
            while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
                if ((event->response_type & 0x7f) == eventBase_ + XCB_DAMAGE_NOTIFY) {
                    const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                    const xcb_rectangle_t& r = notify->area;
                    // Only drawing that reaches into the text field.
                    if (r.x < kFieldX + kFieldWidth && r.x + r.width > kFieldX && r.y < kFieldY + kFieldHeight
                        && r.y + r.height > kFieldY) {
                        std::lock_guard lock(mutex_);
                        reports_.push_back(steadyNowNs());
                    }
                }
                std::free(event);
            }
        }
    }

    xcb_connection_t* conn_ = nullptr;
    uint8_t eventBase_ = 0;
    std::atomic<bool> stop_ { false };
    mutable std::mutex mutex_;
    std::vector<int64_t> reports_;
    std::thread thread_;
};

std::unique_ptr<QTemporaryDir>& processHome()
{
    static std::unique_ptr<QTemporaryDir> home;
    return home;
}

} // namespace

struct HostRoad::Impl {
    HostRoadOptions options;
    XvfbDisplay xvfb;
    std::unique_ptr<PatternProgram> pattern;
    QProcess field; // the text field of a typing road
    std::shared_ptr<StampPainter> stamps = std::make_shared<StampPainter>();
    std::unique_ptr<cloud::CloudServer> cloud;
    QProcess host;
    std::string output;
    uint16_t serverPort = 0;
    uint16_t gatewayPort = 0;
    std::unique_ptr<GlassSession> session;
    QHostAddress hostAddress { QHostAddress::LocalHost }; // where the host's servers answer
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::map<pid_t, uint64_t> spanTicks;
    std::chrono::steady_clock::time_point spanStart;
    int64_t askedNs = 0;
    int64_t tokenNs = 0;
    int64_t startedNs = 0; // the host's start: its output lines carry the milliseconds since
    std::string partial; // a line of its output not ended yet

    // Appends what the host printed, each line led by "+<ms>" since its start, so its steps can be
    // set against the viewer's.
    void takeOutput()
    {
        partial += host.readAllStandardOutput().toStdString();
        const std::string stamp = "+" + std::to_string((steadyNowNs() - startedNs) / 1'000'000) + "ms ";
        size_t from = 0;
        for (size_t end; (end = partial.find('\n', from)) != std::string::npos; from = end + 1)
            output += stamp + partial.substr(from, end + 1 - from);
        partial.erase(0, from);
    }

    std::shared_ptr<parlane::Room> room() const { return session ? session->viewerRoom() : nullptr; }

    // Publishes one control message from the viewer; false when it could not be sent in time.
    bool send(const nlohmann::json& message)
    {
        auto r = room();
        if (!r || !r->localParticipant())
            return false;
        std::string error;
        auto publishing = r->localParticipant()->publish(QByteArray::fromStdString(message.dump()),
            parlane::DataPublishOptions(std::nullopt, {}, "control", true));
        return runTask(std::move(publishing), 10s, {}, error) == RunOutcome::done;
    }
};

bool HostRoad::prepareProcess(std::string& error)
{
    auto& home = processHome();
    home = std::make_unique<QTemporaryDir>();
    if (!home->isValid()) {
        error = "cannot make a private home folder";
        return false;
    }
    // The plugin registry of the media stack outlives the private home, so neither this process
    // nor the host scans every plugin again on every run.
    if (qEnvironmentVariableIsEmpty("GST_REGISTRY"))
        qputenv("GST_REGISTRY",
            (QCoreApplication::applicationDirPath() + "/host-road-gst-registry.bin").toLocal8Bit());
    const std::filesystem::path root = home->path().toStdString();
    const std::pair<const char*, const char*> folders[]
        = { { "XDG_CONFIG_HOME", "config" }, { "XDG_DATA_HOME", "data" }, { "XDG_STATE_HOME", "state" },
              { "XDG_CACHE_HOME", "cache" }, { "XDG_RUNTIME_DIR", "run" } };
    qputenv("HOME", home->path().toLocal8Bit());
    for (const auto& [variable, sub] : folders) {
        platform::Paths::ensurePrivateFolder(root / sub);
        qputenv(variable, QByteArray::fromStdString((root / sub).string()));
    }
    return true;
}

HostRoad::HostRoad(HostRoadOptions options)
    : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
}

HostRoad::~HostRoad()
{
    Impl& s = *impl_;
    if (s.session) {
        std::string error;
        runTask(s.session->close(), 15s, {}, error);
        s.session.reset();
    }
    if (s.host.state() != QProcess::NotRunning) {
        s.host.terminate();
        if (!s.host.waitForFinished(15000)) {
            s.host.kill();
            s.host.waitForFinished(3000);
        }
    }
    s.stamps->stop();
    if (s.pattern)
        s.pattern->stop();
    if (s.field.state() != QProcess::NotRunning) {
        s.field.kill();
        s.field.waitForFinished(3000);
    }
    s.xvfb.stop();
}

bool HostRoad::start(const std::function<bool()>& interrupted, std::string& error)
{
    Impl& s = *impl_;
    const HostRoadOptions& o = s.options;
    const QString desktop = helperProgram("kovra-desktop", KOVRA_DESKTOP_PATH);
    if (desktop.isEmpty()) {
        error = "kovra-desktop is not built";
        return false;
    }
    if (!s.xvfb.start(o.width, o.height)) {
        error = s.xvfb.error();
        return false;
    }
    if (!o.typing || !o.still) {
        s.pattern
            = std::make_unique<PatternProgram>(helperProgram("kovra-test-pattern", KOVRA_TEST_PATTERN_PATH));
        if (!s.pattern->start(s.xvfb.display(), o.fps, o.noise)) {
            error = s.pattern->error();
            return false;
        }
        if (!s.stamps->start(s.xvfb.display(), o.fps)) {
            error = s.stamps->error();
            return false;
        }
    }
    if (o.typing) {
        // Mapped after the pattern, so in front of it.
        const QString field = helperProgram("kovra-test-text-field", KOVRA_TEST_TEXT_FIELD_PATH);
        if (field.isEmpty()) {
            error = "kovra-test-text-field is not built";
            return false;
        }
        QProcessEnvironment env = displayEnvironment(s.xvfb.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        s.field.setProcessEnvironment(env);
        s.field.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s.field.start(field, { "5", "editable", "steady-caret" });
        if (!s.field.waitForStarted(5000)) {
            error = "kovra-test-text-field did not start";
            return false;
        }
    }

    // The pairing service on loopback knows the viewer's grant for the host's room.
    const std::string bearer = randomHex(4);
    cloud::CloudSettings cloudSettings;
    cloudSettings.bearer = bearer;
    s.cloud = std::make_unique<cloud::CloudServer>(
        cloudSettings, (QDir::homePath() + "/cloud.json").toStdString());
    const bool ownNetwork = !o.hostNamespace.empty();
    const QHostAddress cloudAddress = ownNetwork ? QHostAddress(QString::fromStdString(o.viewerAddress))
                                                 : QHostAddress(QHostAddress::LocalHost);
    if (ownNetwork)
        s.hostAddress = QHostAddress(QString::fromStdString(o.hostAddress));
    if (!s.cloud->listenPlain(cloudAddress, 0)) {
        error = "the pairing service could not listen on " + cloudAddress.toString().toStdString();
        return false;
    }
    s.cloud->state().addGrant(kGrant, kHostRoom);

    s.serverPort = kovra::glass::freeLoopbackPort();
    s.gatewayPort = kovra::glass::freeLoopbackPort();
    while (s.gatewayPort == s.serverPort)
        s.gatewayPort = kovra::glass::freeLoopbackPort();
    if (!s.serverPort || !s.gatewayPort) {
        error = "no free loopback port";
        return false;
    }
    const auto settings = platform::Defaults::standard();
    settings.setString("device_id_v1", kHostDevice);
    settings.setInteger("host.serverPort", s.serverPort);
    settings.setInteger("host.gatewayPort", s.gatewayPort);
    settings.setBool("host.loopbackOnly", !ownNetwork);
    settings.setString("cloud.pairingBase",
        "http://" + cloudAddress.toString().toStdString() + ":" + std::to_string(s.cloud->port()));
    settings.setBool("cloud.allowPlainForTests", true);
    settings.setString("cloud.bearer", bearer);
    settings.setString("cloud.defaultRelayUrl", ""); // no relay leg
    // The agent hook's port is the host's own too: another program beside this one may hold 9786.
    if (platform::Paths::ensurePrivateFolder(platform::Paths::sharedConfig()))
        std::ofstream(platform::Paths::sharedConfig() / "agentwatch.json")
            << nlohmann::json { { "port", kovra::glass::freeLoopbackPort() } }.dump();

    QProcessEnvironment env = displayEnvironment(s.xvfb.display());
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // The host stays in the tray: the home window would cover the pattern it shares.
    env.insert(QStringLiteral("KOVRA_LAUNCH_QUIET"), QStringLiteral("1"));
    if (o.budgetMbps > 0)
        env.insert(QStringLiteral("KOVRA_SCREEN_BUDGET_MBPS"), QString::number(o.budgetMbps));
    s.host.setProcessEnvironment(env);
    s.host.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&s.host, &QProcess::readyReadStandardOutput, [&s] { s.takeOutput(); });
    s.startedNs = steadyNowNs();
    if (ownNetwork)
        s.host.start(
            QStringLiteral("ip"), { "netns", "exec", QString::fromStdString(o.hostNamespace), desktop });
    else
        s.host.start(desktop, {});
    // The viewer app builds its media stack ahead of its first join (as it starts); so does this
    // viewer, while the host starts.
    viewer::warmMediaStack();
    if (!s.host.waitForStarted(10000)) {
        error = "kovra-desktop did not start";
        return false;
    }
    if (!runLoop(60s, interrupted,
            [&] {
                return s.host.state() == QProcess::NotRunning
                    || (answers(s.hostAddress, s.serverPort) && answers(s.hostAddress, s.gatewayPort));
            })
        || s.host.state() == QProcess::NotRunning || !answers(s.hostAddress, s.serverPort)) {
        error = "the host did not start its media server and gateway within 60 s";
        return false;
    }
    // A host waits for its viewers with its LAN leg in the room (it joins a fixed wait after its
    // media server starts): a join is measured from there, as a person's connect meets it.
    runLoop(30s, interrupted, [&] {
        s.takeOutput();
        return s.host.state() == QProcess::NotRunning
            || s.output.find("LAN leg joined its room") != std::string::npos;
    });
    return true;
}

std::optional<double> HostRoad::join(const std::function<bool()>& interrupted, std::string& error)
{
    Impl& s = *impl_;
    const HostRoadOptions& o = s.options;
    LANBrowser::shared().setBrowser(std::make_unique<platform::SimBonjourBrowser>());
    auto& services = viewerConnectServices();
    services.gatewayPort = s.gatewayPort;
    services.coldRoundWait = 10ms;
    ViewerDevice device;
    device.deviceId = kHostDevice;
    device.name = "Host road";
    device.room = kHostRoom;
    device.lanIps = std::vector<std::string> { s.hostAddress.toString().toStdString() };

    const auto asked = std::chrono::steady_clock::now();
    s.askedNs = steadyNowNs();
    s.tokenNs = 0;
    std::optional<NativeSeatCreds> creds;
    // The gateway refuses until the host's LAN leg serves; ask again for a while.
    for (int attempt = 0; attempt < 60 && !creds && !interrupted(); ++attempt) {
        std::optional<QUrl> page;
        auto asking = [](ViewerDevice device, std::optional<QUrl>& page) -> QCoro::Task<void> {
            auto connect = ViewerAPI::hostServedConnectURL(device, false, cloud::sha256Hex(kGrant), true);
            page = co_await connect;
        }(device, page);
        std::string failure;
        runTask(std::move(asking), 20s, interrupted, failure);
        if (page)
            creds = NativeSeat::lookup(page->toString().toStdString());
        else
            runLoop(1s, interrupted);
    }
    if (!creds) {
        error = "the gateway handed out no LAN token";
        return std::nullopt;
    }
    s.tokenNs = steadyNowNs();

    GlassOptions g;
    g.url = creds->ws;
    g.viewerToken = creds->token;
    g.display = s.xvfb.display();
    g.width = o.width;
    g.height = o.height;
    g.fps = o.fps;
    g.hevc = o.hevc;
    g.chroma444 = o.hevc && o.chroma444;
    g.host = false;
    g.painter = o.typing && o.still ? nullptr : s.stamps;
    g.loopbackOnly = o.hostNamespace.empty();
    for (int attempt = 0; attempt < 10 && !interrupted(); ++attempt) {
        s.session = std::make_unique<GlassSession>(g);
        if (runTask(s.session->open(), 30s, interrupted, error) == RunOutcome::done)
            break;
        std::string ignored;
        runTask(s.session->close(), 10s, {}, ignored);
        s.session.reset();
        runLoop(500ms, interrupted);
    }
    if (!s.session) {
        error = "the viewer could not join the host's room: " + error;
        return std::nullopt;
    }
    if (auto channel = s.room()->subscriberDataChannel())
        channel->addDelegate(s.inbox);
    runLoop(90s, interrupted, [&] { return s.session->figures().framesDecoded > 0; });
    if (s.session->figures().framesDecoded == 0) {
        error = "no picture within 90 s (" + describeProgress(s.session->figures()) + ")";
        return std::nullopt;
    }
    const double firstPicture
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    {
        // The viewer's steps in the host output's clock, beside the host's own lines.
        const JoinTimeline t = s.session->joinTimeline();
        const auto at
            = [&s](int64_t ns) { return ns ? std::to_string((ns - s.startedNs) / 1'000'000) : "-"; };
        s.takeOutput();
        s.output += "[road viewer] token asked +" + at(s.askedNs) + "ms, token +" + at(s.tokenNs)
            + "ms, join +" + at(t.openNs) + "ms, joined +" + at(t.joinedNs) + "ms, subscribed +"
            + at(t.subscribedNs) + "ms, first unit +" + at(t.firstUnitNs) + "ms, decoded +"
            + at(t.firstPictureNs) + "ms\n";
    }
    // The host starts on H.264; the viewer tells it what else it decodes, as the viewer app does once
    // its channel is up, and the host republishes its screen in that codec.
    if (o.hevc) {
        s.send({ { "t", "cap" }, { "h265", true }, { "chroma444", o.chroma444 }, { "tenBit", o.tenBit } });
        const auto swapped = [&s] {
            s.takeOutput();
            const std::string& out = s.output;
            const auto published = out.rfind("PUBLISHED screen track");
            return published != std::string::npos && out.find("codec=h265", published) != std::string::npos;
        };
        if (!runLoop(60s, interrupted, swapped)) {
            error = "the host did not move to H.265 within 60 s of the viewer's declaration";
            return std::nullopt;
        }
        const int before = s.session->figures().framesDecoded;
        runLoop(30s, interrupted, [&] { return s.session->figures().framesDecoded > before + 5; });
    }
    return firstPicture;
}

std::pair<int64_t, int64_t> HostRoad::tokenTimes() const
{
    return { impl_->askedNs, impl_->tokenNs };
}

GlassSession& HostRoad::session()
{
    return *impl_->session;
}

bool HostRoad::takeFloor(std::chrono::milliseconds limit)
{
    Impl& s = *impl_;
    const size_t from = s.inbox->size();
    if (!s.send({ { "t", "floor" }, { "a", "take" } }))
        return false;
    return runLoop(limit, {}, [&] {
        return s.inbox
            ->find(
                [](const nlohmann::json& m) {
                    return m["t"] == "floor" && m.value("holder", nlohmann::json()) == "lan-viewer";
                },
                from)
            .has_value();
    });
}

bool HostRoad::curtainPictures(const QString& hostPng, const QString& viewerPng, std::string& error)
{
    Impl& s = *impl_;
    if (!s.send({ { "t", "curtain" }, { "on", true } })) {
        error = "the curtain message was not sent";
        return false;
    }
    // The curtain's windows are up and the capture has swapped its filter by then.
    runLoop(3s, {});
    QProcess grab;
    grab.setProcessEnvironment(displayEnvironment(s.xvfb.display()));
    grab.start(QStringLiteral("import"), { QStringLiteral("-window"), QStringLiteral("root"), hostPng });
    const bool grabbed = grab.waitForFinished(10000) && grab.exitCode() == 0;
    bool saved = false;
    if (const auto picture = s.session->lastPicture()) {
        const QImage view(picture->planeData(0), picture->width(), picture->height(), picture->planeStride(0),
            QImage::Format_RGB32);
        saved = view.save(viewerPng, "PNG");
    }
    // The person at the host lifts it with Esc; raised again, the viewer lowers it.
    const auto logged = [&](const std::string& line) {
        return runLoop(5s, {}, [&] {
            s.takeOutput();
            return s.output.find(line) != std::string::npos;
        });
    };
    QProcess esc;
    esc.setProcessEnvironment(displayEnvironment(s.xvfb.display()));
    esc.start(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") });
    esc.waitForFinished(10000);
    const bool escLifted = logged("[curtain] down: someone at this computer pressed Esc");
    s.send({ { "t", "curtain" }, { "on", true } });
    runLoop(1s, {});
    s.send({ { "t", "curtain" }, { "on", false } });
    const bool viewerLowered = logged("[curtain] down: the remote operator ended it");
    if (!grabbed)
        error = "the host's screen could not be grabbed (import)";
    else if (!saved)
        error = "the viewer's picture could not be written";
    else if (!escLifted)
        error = "Esc at the host did not lift the curtain";
    else if (!viewerLowered)
        error = "the viewer's \"on\": false did not lower the curtain";
    return grabbed && saved && escLifted && viewerLowered;
}

std::vector<double> HostRoad::clickLatencies(int count, const std::function<bool()>& interrupted)
{
    Impl& s = *impl_;
    const HostRoadOptions& o = s.options;
    std::vector<double> out;
    XInputWatch watch(s.xvfb.display());
    if (!watch.ok())
        return out;
    for (int i = 0; i < count && !interrupted(); ++i) {
        watch.refocus();
        watch.clear();
        // Below the stamps' row, spread over the screen.
        const int x = 40 + (i * 97) % std::max(1, o.width - 80);
        const int y = 40 + (i * 61) % std::max(1, o.height - 80);
        const auto sent = std::chrono::steady_clock::now();
        if (!s.send({ { "t", "click" }, { "x", double(x) / o.width }, { "y", double(y) / o.height } }))
            continue;
        std::optional<std::chrono::steady_clock::time_point> arrived;
        watch.waitFor(
            [&](const std::vector<XInputWatch::Event>& events) {
                for (const auto& e : events) {
                    if (e.type == XCB_BUTTON_PRESS && e.detail == 1 && !arrived)
                        arrived = e.at;
                }
                return arrived.has_value();
            },
            3s, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); });
        if (arrived)
            out.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
        runLoop(100ms, interrupted);
    }
    return out;
}

TypingEchoes HostRoad::typingEchoes(int count, const std::function<bool()>& interrupted)
{
    Impl& s = *impl_;
    TypingEchoes out;
    if (!s.options.typing || !s.session) {
        out.error = "the road has no text field";
        return out;
    }
    auto change = std::make_shared<FieldChange>(s.options.width, s.options.height);
    s.session->watchPictures([change](const GreyPicture& p, int64_t at) { change->see(p, at); });
    ScreenDrawn drawn(s.xvfb.display());
    const auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); };
    // A still screen may send no picture for a while: the last one decoded is the baseline then.
    runLoop(2s, interrupted, [&] { return change->pictures() > 0; });
    if (change->pictures() == 0) {
        if (const auto last = s.session->lastPicture())
            change->see(GreyPicture { last->planeData(0) + 1, last->planeStride(0), 4, last->width(),
                            last->height() },
                steadyNowNs());
    }
    constexpr int kLetterA = 0; // key codes of the viewer's keyboard
    constexpr int kBackspace = 51;
    for (int i = 0; i < count && !interrupted(); ++i) {
        if (!change->arm()) {
            out.error = "the viewer saw no picture of the text field";
            break;
        }
        const int code = i % 2 == 0 ? kLetterA : kBackspace;
        const int64_t sentNs = steadyNowNs();
        if (!s.send({ { "t", "key" }, { "code", code }, { "down", true }, { "flags", 0 } })
            || !s.send({ { "t", "key" }, { "code", code }, { "down", false }, { "flags", 0 } })) {
            ++out.lost;
            continue;
        }
        // Waited for on the rendering thread's mark; this loop only pumps the viewer's events.
        const auto giveUp = std::chrono::steady_clock::now() + 2s;
        while (!change->changedNs() && std::chrono::steady_clock::now() < giveUp && !interrupted())
            pump();
        if (const int64_t at = change->changedNs()) {
            out.echoMs.push_back(double(at - sentNs) / 1e6);
            if (const int64_t host = drawn.firstAfter(sentNs); host && host <= at)
                out.drawnMs.push_back(double(host - sentNs) / 1e6);
        } else {
            ++out.lost;
            if (out.echoMs.empty() && out.lost >= 3) {
                out.error = "three keys gave no change in the text field (focus? floor?)";
                break;
            }
        }
        // A pause a person's keys have: the screen is still again before the next one.
        const auto resume = std::chrono::steady_clock::now() + 120ms;
        while (std::chrono::steady_clock::now() < resume && !interrupted())
            pump();
    }
    s.session->watchPictures({});
    return out;
}

HostRoad::ClipTimes HostRoad::clipboardRoundTrip(const std::function<bool()>& interrupted)
{
    Impl& s = *impl_;
    ClipTimes times;
    const std::string display = s.xvfb.display();
    const std::string tag = randomHex(1);

    const std::string fromViewer = "viewer copy " + tag;
    const auto sent = std::chrono::steady_clock::now();
    if (s.send({ { "t", "clip" }, { "s", fromViewer } })
        && runLoop(10s, interrupted, [&] { return pasted(display) == fromViewer; }))
        times.viewerToHostMs
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();

    const std::string fromHost = "host copy " + tag;
    const size_t from = s.inbox->size();
    QProcess xclip;
    xclip.setProcessEnvironment(displayEnvironment(display));
    // -quiet keeps it in the foreground, so it ends with this call.
    xclip.start(QStringLiteral("xclip"), { "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i" });
    if (xclip.waitForStarted(5000)) {
        xclip.write(QByteArray::fromStdString(fromHost));
        xclip.closeWriteChannel();
        const auto copied = std::chrono::steady_clock::now();
        std::optional<Inbox::Entry> got;
        runLoop(10s, interrupted, [&] {
            got = s.inbox->find(
                [&](const nlohmann::json& m) { return m["t"] == "clip" && m.value("s", "") == fromHost; },
                from);
            return got.has_value();
        });
        if (got)
            times.hostToViewerMs = std::chrono::duration<double, std::milli>(got->at - copied).count();
        xclip.kill();
        xclip.waitForFinished(3000);
    }
    return times;
}

std::vector<HostLinkStat> HostRoad::linkStats() const
{
    const Impl& s = *impl_;
    std::vector<HostLinkStat> out;
    const auto mbps = [](const nlohmann::json& m, const char* key) {
        return m.contains(key) && m[key].is_number() ? m[key].get<double>() / 1000.0 : -1.0;
    };
    for (const auto& entry : s.inbox->all([](const nlohmann::json& m) { return m["t"] == "linkstat"; })) {
        HostLinkStat stat;
        stat.at = entry.at;
        stat.targetMbps = mbps(entry.message, "targetKbps");
        stat.sentMbps = mbps(entry.message, "sentKbps");
        if (entry.message.contains("encFps") && entry.message["encFps"].is_number())
            stat.encodeFps = entry.message["encFps"].get<double>();
        out.push_back(stat);
    }
    return out;
}

void HostRoad::startLoadSpan()
{
    Impl& s = *impl_;
    s.spanTicks.clear();
    for (const auto& [pid, sample] : treeOf(pid_t(s.host.processId())))
        s.spanTicks[pid] = sample.ticks;
    s.spanStart = std::chrono::steady_clock::now();
}

HostLoad HostRoad::load() const
{
    const Impl& s = *impl_;
    HostLoad load;
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.spanStart).count();
    const pid_t root = pid_t(s.host.processId());
    uint64_t ticks = 0;
    for (const auto& [pid, sample] : treeOf(root)) {
        const auto before = s.spanTicks.find(pid);
        ticks += sample.ticks - (before == s.spanTicks.end() ? 0 : std::min(before->second, sample.ticks));
        const ProcessMemory memory = processMemory(pid);
        load.residentMb += memory.rssKb / 1024.0;
        load.pssMb += memory.pssKb / 1024.0;
        if (pid == root)
            load.programMemory = memory;
    }
    load.programMb = load.programMemory.rssKb / 1024.0;
    load.programPeakMb = load.programMemory.peakKb / 1024.0;
    load.programPssMb = load.programMemory.pssKb / 1024.0;
    load.programUssMb = load.programMemory.ussKb / 1024.0;
    if (seconds > 0)
        load.cpuPercent = 100.0 * double(ticks) / double(::sysconf(_SC_CLK_TCK)) / seconds;
    return load;
}

std::string HostRoad::hostOutput()
{
    Impl& s = *impl_;
    s.takeOutput();
    return s.output;
}

} // namespace kovra::glass
