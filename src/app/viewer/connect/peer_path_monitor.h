// The best known path to every peer the viewer cares about: watched hosts are re-measured on a
// 5 s timer (a session's host each tick, a host only the device picker shows at most every 30 s
// while the app is in front), results are published, and one-off questions are answered within a
// time limit. Main thread; the measurements run on their own threads.
#pragma once

#include "app/viewer/connect/peer_path_probe.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/published.h"
#include "app/viewer/support/viewer_clock.h"

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QTimer;

namespace kovra {

/// The port a host's session gateway listens on: the one whose network path sessions watch.
constexpr uint16_t kGatewayPort = 7883;

class PeerPathMonitor {
public:
    using Verdict = PathVerdict;
    /// One blocking measurement over the given interfaces (default: PeerPath::bestWithTable on the
    /// system's resolvers). Runs on a measurement thread.
    using Measure = std::function<PeerPath::Measurement(const std::string& host, uint16_t port,
        const std::optional<PeerPathChoice>& incumbent, const std::optional<PeerProbeBackoff>& backoff,
        double now, const std::vector<LocalInterface>& interfaces)>;

    /// The app's monitor (wired to wake-from-sleep and the app becoming active).
    static PeerPathMonitor& shared();
    explicit PeerPathMonitor(Measure measure = {}, const viewer::Clock& clock = viewer::Clock::system());
    ~PeerPathMonitor();
    PeerPathMonitor(const PeerPathMonitor&) = delete;
    PeerPathMonitor& operator=(const PeerPathMonitor&) = delete;

    /// Best known path per lower-cased host name.
    viewer::Published<std::map<std::string, PeerPathChoice>> paths;

    /// The stored path at once; starts a refresh when it is missing or over 30 s old.
    std::optional<PeerPathChoice> path(const std::string& host, uint16_t port);
    void watch(const std::string& host, uint16_t port, bool forSession);
    /// Drops a session watch (a picker watch of the host stays).
    void unwatch(const std::string& host);
    /// Drops every picker watch (session watches stay).
    void unwatchAll();
    /// Measures now, ignoring back-off, racing `timeout` seconds.
    QCoro::Task<Verdict> bestNow(std::string host, uint16_t port, double timeout);

    /// One timer round (public for tests).
    void tick();
    /// The system woke: every back-off is cleared.
    void wokeFromSleep();
    /// The app came to the front: picker hosts are refreshed at once.
    void becameActive();
    void setAppActive(bool active) { appActive_ = active; }

    /// The interface list a measurement starts from, read on the main thread (default: the
    /// connection services' list).
    std::function<std::vector<LocalInterface>()> interfaces;
    /// Log lines ("peerpath: …"); nothing is logged while unset.
    std::function<void(const std::string&)> logSink;

    // Read by tests and the diagnostics view.
    bool inFlight(const std::string& host) const;
    bool ticking() const;
    bool watched(const std::string& host) const;
    const std::vector<PeerCandidate>* lastTable(const std::string& host) const;
    const PeerProbeBackoff& backoff() const { return backoff_; }
    /// Waits (bounded) for every running measurement thread; tests use it before reading state.
    void joinMeasurements();

private:
    struct MeasureThread;
    void startRefresh(const std::string& host, uint16_t port, bool force);
    QCoro::Task<void> refresh(std::string host, uint16_t port, bool force);
    /// Runs one measurement on its own thread; resumes on the main thread with it.
    QCoro::Task<std::optional<PeerPath::Measurement>> measureOffThread(std::string host, uint16_t port,
        std::optional<PeerPathChoice> incumbent, std::optional<PeerProbeBackoff> backoff,
        double timeoutSeconds);
    void absorb(
        const std::string& host, const std::vector<PeerCandidate>& table, const std::string& signature);
    void store(const std::string& key, const std::optional<PeerPathChoice>& choice);
    void log(const std::string& line) const;
    void stopTickerIfIdle();

    Measure measure_;
    const viewer::Clock& clock_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    std::set<std::string> inFlight_;
    std::map<std::string, double> lastProbed_; // uptime
    std::map<std::string, uint16_t> watched_;
    std::set<std::string> sessionWatched_;
    std::set<std::string> pickerWatched_;
    std::unique_ptr<QTimer> ticker_;
    PeerProbeBackoff backoff_;
    std::map<std::string, std::vector<PeerCandidate>> lastTable_;
    std::map<std::string, int> consecutiveFailures_;
    std::vector<std::shared_ptr<MeasureThread>> threads_;
    bool appActive_ = true;
    std::shared_ptr<void> wakeSource_;
};

} // namespace kovra
