// The tunnel controller's parts in the running app: the main loop's timers, kovra-privd's socket,
// the systemd unit of kovra-privd as its service item, the interfaces, the shared keychain, and
// the shared controller itself.
#include "app/account/keychain_bound.h"
#include "app/account/keychain_store.h"
#include "app/account/prefs_sync.h"
#include "app/rail/rail_daemon_gate.h"
#include "app/rail/rail_tunnel.h"
#include "app/shell/diag_log.h"
#include "app/shell/screen_sharing_link.h"
#include "platform/network_interfaces.h"
#include "platform/thread_handover.h"
#include "platform/xpc_connection.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>

namespace kovra::rail {

namespace {

class SystemClock final : public RailClock {
public:
    std::int64_t wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    void after(double seconds, QObject* context, std::function<void()> work) override
    {
        QTimer::singleShot(static_cast<int>(seconds * 1000), context, std::move(work));
    }
};

class SocketHelperLink final : public RailHelperProtocol {
public:
    explicit SocketHelperLink(std::string path)
        : connection_(std::move(path))
    {
    }
    void call(const std::string& method, QObject* context, std::function<void(HelperAnswer)> done) override
    {
        connection_.call(
            { { "call", QString::fromStdString(method) } }, context, [done](platform::XpcReply reply) {
                if (!reply.message) {
                    done({ false, {}, reply.error });
                    return;
                }
                const auto ok = reply.message->value("ok");
                const auto text = reply.message->value("text");
                if (!ok.isBool() || !text.isString()) {
                    done({ false, {}, std::string("the helper's reply is not {\"ok\",\"text\"}") });
                    return;
                }
                done({ ok.toBool(), text.toString().toStdString(), std::nullopt });
            });
    }

private:
    platform::XpcConnection connection_;
};

} // namespace

std::shared_ptr<RailClock> RailClock::system()
{
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

void ManualRailClock::after(double seconds, QObject* context, std::function<void()> work)
{
    waits_.push_back({ now_ + seconds, order_++, context, std::move(work) });
}

void ManualRailClock::advance(double seconds)
{
    const double end = now_ + seconds;
    // Bounded: a wait that arms another wait at the same moment runs in this advance too.
    for (int guard = 0; guard < 100000; ++guard) {
        auto next = std::min_element(waits_.begin(), waits_.end(),
            [](const Wait& a, const Wait& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
        if (next == waits_.end() || next->due > end + 1e-9)
            break;
        Wait wait = std::move(*next);
        waits_.erase(next);
        now_ = std::max(now_, wait.due);
        if (wait.context)
            wait.work();
    }
    now_ = end;
}

int ManualRailClock::pending() const
{
    return static_cast<int>(
        std::count_if(waits_.begin(), waits_.end(), [](const Wait& w) { return !w.context.isNull(); }));
}

std::shared_ptr<RailHelperProtocol> makeSocketHelperLink(std::string socketPath)
{
    return std::make_shared<SocketHelperLink>(std::move(socketPath));
}

RailParts systemRailParts()
{
    RailParts parts;
    parts.defaults = platform::Defaults::standard();
    parts.log = DiagLog::shared().lineWriter();
    parts.clock = RailClock::system();
    parts.interfaces = [] { return ipv4Interfaces(); };
    // The helper's units are asked about only through the login-item gate; the launch read sees
    // the same object (and so the approval this run asked for).
    auto privd = std::make_shared<PrivdDaemonService>(PrivdDaemonService::Setup::current());
    LoginItemGate::shared().provide(LoginItem::daemon(kRailHelperUnit), privd);
    parts.gate = std::make_shared<SystemdDaemonGate>(LoginItemGate::shared(), privd);
    parts.helper = makeSocketHelperLink(privd->socketPath());
    parts.offMain = [](std::function<void()> work) {
        QThreadPool::globalInstance()->start(platform::handedOver([work = std::move(work)] {
            QThread::currentThread()->setPriority(QThread::LowPriority);
            work();
        }));
    };
    parts.pushDeviceState = [] { PrefsSync::pushDeviceState(); };
    // Screen Sharing over the tunnel is the desktop's vnc:// handler; the extension approval pages
    // exist only on the original system.
    parts.openUrl = [](const std::string& url) {
        constexpr std::string_view vnc = "vnc://";
        return url.rfind(vnc, 0) == 0 && ui::openScreenSharing(std::string_view(url).substr(vnc.size()));
    };
    parts.heroShot = QCoreApplication::arguments().contains(QStringLiteral("--hero-shot"));
    // Linux's system-managed tunnel is a NetworkManager WireGuard connection: where NetworkManager
    // runs it carries the extension engine; elsewhere the helper engine serves.
    parts.bundleFolder = QCoreApplication::applicationDirPath().toStdString();
    parts.fileExists = [](const std::string& path) { return std::filesystem::exists(path); };
    if (auto system = platform::systemTunnelParts(); system.provider) {
        parts.extensions = system.extensions;
        parts.provider = system.provider;
        parts.systemTunnel = true;
    }
    parts.loadIdentity = [] { return RailNEIdentity::load(account::KeychainStore::shared()); };
    parts.createIdentity = [] {
        return RailNEIdentity::create(account::KeychainStore::shared(), account::KeychainBound::legacy());
    };
    parts.hub = [] { return RailHub::current(); };
    parts.probe = [](const std::string& host, std::uint16_t port, double seconds, QObject* context,
                      std::function<void(ProbeResult)> done) {
        platform::probeTcpOnce(host, port, "", static_cast<int>(seconds * 1000), context,
            [done](platform::ProbeOutcome outcome) {
                ProbeResult result;
                result.reached = outcome.rttMs.has_value();
                result.timedOut = !result.reached && outcome.why.rfind("SILENT", 0) == 0;
                result.error = outcome.why;
                done(result);
            });
    };
    return parts;
}

RailTunnel& RailTunnel::shared()
{
    static RailTunnel* tunnel = new RailTunnel(systemRailParts(), QCoreApplication::instance());
    return *tunnel;
}

} // namespace kovra::rail
