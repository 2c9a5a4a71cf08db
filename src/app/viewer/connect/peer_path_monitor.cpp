#include "app/viewer/connect/peer_path_monitor.h"

#include "app/shell/diag_log.h"
#include "parlane/support/continuation.h"
#include "platform/power_events.h"

#include <QGuiApplication>
#include <QTimer>

#include <cmath>
#include <cstdio>

namespace kovra {
namespace {

constexpr double kWatchInterval = 5.0;
constexpr double kIdleInterval = 30.0;
constexpr int kFailuresBeforeDrop = 3;

std::string hostKey(const std::string& host)
{
    std::string out = host;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string msText(const char* format, const std::string& name, double ms)
{
    char text[256];
    std::snprintf(text, sizeof text, format, name.c_str(), ms);
    return text;
}

} // namespace

// A measurement thread and whether it has finished (it is joined once it has).
struct PeerPathMonitor::MeasureThread {
    std::thread thread;
    std::atomic<bool> finished { false };
};

PeerPathMonitor& PeerPathMonitor::shared()
{
    static PeerPathMonitor* monitor = [] {
        auto* m = new PeerPathMonitor();
        m->logSink = [](const std::string& line) { DiagLog::shared().log(line); };
        std::shared_ptr<platform::PowerEvents> power(platform::createPowerEvents());
        power->start([m](platform::PowerEvent event) {
            if (event == platform::PowerEvent::didWake)
                m->wokeFromSleep();
        });
        m->wakeSource_ = power;
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            m->appActive_ = app->applicationState() == Qt::ApplicationActive;
            QObject::connect(
                app, &QGuiApplication::applicationStateChanged, app, [m](Qt::ApplicationState state) {
                    m->appActive_ = state == Qt::ApplicationActive;
                    if (m->appActive_)
                        m->becameActive();
                });
        }
        return m;
    }();
    return *monitor;
}

PeerPathMonitor::PeerPathMonitor(Measure measure, const viewer::Clock& clock)
    : measure_(std::move(measure))
    , clock_(clock)
{
    if (!measure_)
        measure_ = [](const std::string& host, uint16_t port, const std::optional<PeerPathChoice>& incumbent,
                       const std::optional<PeerProbeBackoff>& backoff, double now,
                       const std::vector<LocalInterface>& interfaces) {
            PeerPathEnvironment env = PeerPathEnvironment::system();
            env.interfaces = [interfaces] { return interfaces; };
            return PeerPath::bestWithTable(
                host, port, incumbent, {}, backoff ? &*backoff : nullptr, now, env);
        };
    interfaces = [] { return viewerConnectServices().interfaces(); };
}

PeerPathMonitor::~PeerPathMonitor()
{
    joinMeasurements();
}

void PeerPathMonitor::joinMeasurements()
{
    for (auto& t : threads_)
        if (t->thread.joinable())
            t->thread.join();
    threads_.clear();
}

void PeerPathMonitor::log(const std::string& line) const
{
    if (logSink)
        logSink(line);
}

bool PeerPathMonitor::inFlight(const std::string& host) const
{
    return inFlight_.count(hostKey(host)) > 0;
}

bool PeerPathMonitor::ticking() const
{
    return ticker_ != nullptr;
}

bool PeerPathMonitor::watched(const std::string& host) const
{
    return watched_.count(hostKey(host)) > 0;
}

const std::vector<PeerCandidate>* PeerPathMonitor::lastTable(const std::string& host) const
{
    auto it = lastTable_.find(hostKey(host));
    return it == lastTable_.end() ? nullptr : &it->second;
}

void PeerPathMonitor::wokeFromSleep()
{
    if (!backoff_.entries.empty())
        log("peerpath: woke from sleep; cleared " + std::to_string(backoff_.entries.size())
            + " path backoff(s)");
    backoff_.entries.clear();
}

void PeerPathMonitor::becameActive()
{
    for (const auto& [key, port] : watched_)
        if (!sessionWatched_.count(key))
            startRefresh(key, port, true);
}

void PeerPathMonitor::watch(const std::string& host, uint16_t port, bool forSession)
{
    const std::string key = hostKey(host);
    watched_[key] = port;
    (forSession ? sessionWatched_ : pickerWatched_).insert(key);
    startRefresh(host, port, false);
    if (!ticker_) {
        ticker_ = std::make_unique<QTimer>();
        ticker_->setInterval(int(kWatchInterval * 1000));
        QObject::connect(ticker_.get(), &QTimer::timeout, [this] { tick(); });
        ticker_->start();
    }
}

void PeerPathMonitor::startRefresh(const std::string& host, uint16_t port, bool force)
{
    // Runs on by itself; the monitor's life guard stops it from touching a monitor that went.
    auto running = refresh(host, port, force);
    (void)running;
}

void PeerPathMonitor::stopTickerIfIdle()
{
    if (watched_.empty() && ticker_)
        ticker_.reset();
}

void PeerPathMonitor::unwatch(const std::string& host)
{
    const std::string key = hostKey(host);
    sessionWatched_.erase(key);
    if (!pickerWatched_.count(key))
        watched_.erase(key);
    stopTickerIfIdle();
}

void PeerPathMonitor::unwatchAll()
{
    for (const auto& key : pickerWatched_)
        if (!sessionWatched_.count(key))
            watched_.erase(key);
    pickerWatched_.clear();
    stopTickerIfIdle();
}

void PeerPathMonitor::tick()
{
    const bool active = appActive_;
    const auto hosts = watched_;
    for (const auto& [key, port] : hosts) {
        if (sessionWatched_.count(key))
            startRefresh(key, port, true);
        else if (active)
            startRefresh(key, port, false);
    }
}

std::optional<PeerPathChoice> PeerPathMonitor::path(const std::string& host, uint16_t port)
{
    const std::string key = hostKey(host);
    auto probed = lastProbed_.find(key);
    if (probed == lastProbed_.end() || clock_.uptime() - probed->second > kIdleInterval)
        startRefresh(host, port, false);
    auto it = paths->find(key);
    if (it == paths->end())
        return std::nullopt;
    return it->second;
}

QCoro::Task<std::optional<PeerPath::Measurement>> PeerPathMonitor::measureOffThread(std::string host,
    uint16_t port, std::optional<PeerPathChoice> incumbent, std::optional<PeerProbeBackoff> backoff,
    double timeoutSeconds)
{
    std::erase_if(threads_, [](const std::shared_ptr<MeasureThread>& t) {
        if (!t->finished)
            return false;
        t->thread.join();
        return true;
    });
    auto worker = std::make_shared<MeasureThread>();
    threads_.push_back(worker);
    const Measure measure = measure_;
    const double now = clock_.uptime();
    const std::vector<LocalInterface> snapshot = interfaces ? interfaces() : std::vector<LocalInterface> {};
    co_return co_await parlane::withContinuation<std::optional<PeerPath::Measurement>>(
        [&](parlane::Continuation<std::optional<PeerPath::Measurement>> c) {
            // The first to resume wins: the measurement or, with a limit, the timer.
            worker->thread
                = std::thread([c, measure, host, port, incumbent, backoff, now, snapshot, w = worker.get()] {
                      c.resume(std::optional<PeerPath::Measurement>(
                          measure(host, port, incumbent, backoff, now, snapshot)));
                      w->finished = true;
                  });
            if (timeoutSeconds > 0)
                parlane::Executor::current().postAfter(
                    std::chrono::milliseconds(int64_t(std::llround(timeoutSeconds * 1000))),
                    [c] { c.resume(std::optional<PeerPath::Measurement>()); });
        });
}

QCoro::Task<void> PeerPathMonitor::refresh(std::string host, uint16_t port, bool force)
{
    const std::string key = hostKey(host);
    if (inFlight_.count(key))
        co_return;
    if (!force)
        if (auto probed = lastProbed_.find(key);
            probed != lastProbed_.end() && clock_.uptime() - probed->second < kIdleInterval)
            co_return;
    inFlight_.insert(key);
    std::optional<PeerPathChoice> incumbent;
    if (auto it = paths->find(key); it != paths->end())
        incumbent = it->second;
    const std::weak_ptr<int> alive = life_;
    const auto measuring = measureOffThread(host, port, incumbent, backoff_, 0);
    const auto measured = co_await measuring;
    if (alive.expired())
        co_return;
    inFlight_.erase(key);
    if (!measured)
        co_return;
    absorb(host, measured->table, measured->networkSignature);
    lastTable_[key] = measured->table;
    store(key, measured->choice);
}

void PeerPathMonitor::absorb(
    const std::string& host, const std::vector<PeerCandidate>& table, const std::string& signature)
{
    if (signature != backoff_.signature) {
        const bool had = !backoff_.entries.empty();
        backoff_.entries.clear();
        backoff_.signature = signature;
        if (had)
            log("peerpath: this computer's interfaces changed; cleared every path backoff");
    }
    const double now = clock_.uptime();
    for (const auto& c : table) {
        const std::string key = PeerProbeBackoff::keyFor(host, c);
        auto before = backoff_.entries.find(key);
        const int countBefore = before == backoff_.entries.end() ? 0 : before->second.failures;
        backoff_.record(key, c.outcome, now);
        auto after = backoff_.entries.find(key);
        const bool gone = after == backoff_.entries.end();
        const int countAfter = gone ? 0 : after->second.failures;
        if (countBefore == 1 && countAfter == 2)
            log("peerpath: " + host + " " + c.address + " via "
                + (c.viaInterface.empty() ? std::string("routing table") : c.viaInterface)
                + " did not answer twice; backing off (" + c.note + ")");
        else if (gone && countBefore >= 2)
            log("peerpath: " + host + " " + c.address + " via " + c.viaInterface + " answers again after "
                + std::to_string(countBefore) + " misses");
    }
}

void PeerPathMonitor::store(const std::string& key, const std::optional<PeerPathChoice>& choice)
{
    lastProbed_[key] = clock_.uptime();
    std::optional<PeerPathChoice> previous;
    if (auto it = paths->find(key); it != paths->end())
        previous = it->second;
    std::optional<PeerPathChoice> next;
    if (choice) {
        next = choice;
        consecutiveFailures_[key] = 0;
    } else {
        const int n = ++consecutiveFailures_[key];
        if (n < kFailuresBeforeDrop)
            next = previous;
    }
    auto table = paths.get();
    if (next)
        table[key] = *next;
    else
        table.erase(key);
    paths.set(std::move(table));
    const bool samePair = previous && next && previous->address == next->address
        && previous->viaInterface == next->viaInterface;
    if (samePair || (!previous && !next))
        return;
    const std::string oldText
        = previous ? previous->pathName + " " + previous->address + " via " + previous->viaInterface : "none";
    char newText[256];
    if (next)
        std::snprintf(newText, sizeof newText, "%s %s via %s (%.1f ms)", next->pathName.c_str(),
            next->address.c_str(), next->viaInterface.c_str(), next->rttMs);
    else
        std::snprintf(newText, sizeof newText, "none (falls back to the name)");
    log("peerpath: " + key + " path " + oldText + " -> " + newText);
}

QCoro::Task<PathVerdict> PeerPathMonitor::bestNow(std::string host, uint16_t port, double timeout)
{
    const std::string key = hostKey(host);
    std::optional<PeerPathChoice> incumbent;
    if (auto it = paths->find(key); it != paths->end())
        incumbent = it->second;
    const std::weak_ptr<int> alive = life_;
    const auto measuring = measureOffThread(host, port, incumbent, std::nullopt, timeout);
    const auto measured = co_await measuring;
    PathVerdict verdict;
    if (alive.expired())
        co_return verdict;
    auto cached = [&]() -> std::optional<PeerPathChoice> {
        auto it = paths->find(key);
        return it == paths->end() ? std::nullopt : std::optional<PeerPathChoice>(it->second);
    };
    if (!measured) {
        verdict.choice = cached();
        if (auto it = lastTable_.find(key); it != lastTable_.end())
            verdict.table = it->second;
        verdict.note = "NOT MEASURED: the probe did not finish in "
            + std::to_string(std::llround(timeout * 1000)) + " ms"
            + (verdict.choice ? "; cache holds "
                        + msText("%s · %.1f ms", verdict.choice->pathName, verdict.choice->rttMs)
                              : std::string("; cache empty"));
        co_return verdict;
    }
    absorb(host, measured->table, measured->networkSignature);
    lastTable_[key] = measured->table;
    store(key, measured->choice);
    verdict.table = measured->table;
    if (measured->choice) {
        verdict.choice = measured->choice;
        verdict.fresh = true;
        verdict.note = "measured";
        co_return verdict;
    }
    verdict.choice = cached();
    verdict.note = "measured: nothing answered";
    if (verdict.choice)
        verdict.note += "; holding " + msText("%s · %.1f ms", verdict.choice->pathName, verdict.choice->rttMs)
            + " through a brief silence";
    co_return verdict;
}

} // namespace kovra
