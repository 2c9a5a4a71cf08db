// The private usage journal of this computer: which controls are used and how connections and
// sessions go, one JSON line per event in "usage-events.jsonl" under Application Support, with
// daily rollups past 90 days. Nothing of it leaves the computer. Every public call returns at once
// (from any thread) and does its work on the store's own worker thread; only
// `flushForTerminate` waits, for at most its time-out.
#pragma once

#include "app/journal/serial_queue.h"
#include "app/journal/usage_codec.h"
#include "app/journal/usage_summary.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class UsageStore {
public:
    struct Settings {
        std::filesystem::path home; ///< the journal's folder
        std::map<std::string, std::string> environment; ///< for the bench guard
        int32_t pid = 0;
        std::filesystem::path benchGuardDir;
        double flushInterval = 5;
        double reconnectGrace = 60;
        double connectTimeout = 45;
        std::function<double()> clock; ///< seconds since 1970; the system clock when unset
        /// Observers of the threading contract, each told whether it runs on the main thread:
        /// file writes, the terminate flush and the summary.
        std::function<void(bool onMainThread)> writeObserver;
        std::function<void(bool onMainThread)> terminateObserver;
        std::function<void(bool onMainThread)> summaryObserver;
        /// Application Support, this process's environment and id, bench-guard in the XDG cache folder.
        static Settings standard();
    };

    explicit UsageStore(Settings settings);
    ~UsageStore();
    UsageStore(const UsageStore&) = delete;
    UsageStore& operator=(const UsageStore&) = delete;

    /// The process's store, made on first use from `Settings::standard()`.
    static UsageStore& shared();

    /// One use of a control; an id outside the vocabulary is dropped at once.
    void record(const std::string& id, std::optional<long long> value = std::nullopt,
        std::optional<UsageLeg> leg = std::nullopt);
    /// Finishes open sessions and attempts and writes everything out; true when that was done
    /// within `timeoutSeconds` (the work still finishes after a time-out).
    bool flushForTerminate(double timeoutSeconds);
    /// The summary at `now` (the store's clock when none), delivered later on the main thread.
    void summaryAsync(std::optional<double> now, std::function<void(const UsageSummary&)> completion);

    /// Connection and session tracking; `device` is a session key (see `sessionKey`).
    int connectBegan(const std::string& device);
    void connectEnded(const std::string& device, int token, UsageConnectOutcome outcome);
    void legChosen(const std::string& room, const std::string& word);
    void sessionBegan(const std::string& device);
    void sessionEnded(const std::string& device);
    void reconnected(const std::string& device);
    /// The first picture `ms` after the connect began; an empty device means the one open session.
    void firstFrame(const std::string& device, long long ms);
    /// A stream-quality tier chosen: "autoSharp", "full", "balanced", "fast" or "auto".
    void quality(const std::string& tier);

    /// The device id trimmed of white space when not empty, else the trimmed name.
    static std::string sessionKey(const std::optional<std::string>& deviceId, const std::string& name);
    /// A key as the store files it: trimmed, one leading "kovra-" removed.
    static std::string normalisedKey(const std::string& key);

    std::filesystem::path journalPath() const { return settings_.home / UsageCodec::kFileName; }
    /// For tests and benchmarks: waits until the work queued so far has run.
    bool waitIdle(std::chrono::milliseconds timeout) { return queue_.drain(timeout); }
    /// For tests with a manual clock: look at the clock again for due timers.
    void poke() { queue_.poke(); }

private:
    struct Attempt {
        int token = 0;
        std::string sid;
        std::optional<UsageLeg> leg;
        bool resolved = false;
    };
    struct Live {
        std::string sid;
        std::optional<UsageLeg> leg;
        std::optional<double> openSince;
        double accumulated = 0;
        std::optional<double> endedAt;
        bool gotFrame = false;
        int closeToken = 0;
    };

    double now() const { return settings_.clock(); }
    /// Runs `work` on the queue unless the bench guard holds, after loading the journal.
    void onQueue(std::function<void(double now)> work, double now);

    // Queue-confined.
    void loadLocked();
    std::optional<std::string> benchLocked(double now);
    void appendEventLocked(UsageEvent event);
    void recordLocked(const std::string& id, double at, std::optional<long long> value,
        std::optional<UsageLeg> leg, const std::string& sid);
    bool pruneLocked(double now, bool exactCap);
    void scheduleFlushLocked();
    void flushLocked(bool terminate);
    bool flushWritesLocked(bool force);
    bool rewriteEventsLocked(bool allowBench);
    bool appendPendingLocked();
    const Live* soleOpenSessionLocked() const;
    void resolveLocked(const std::string& key, UsageConnectOutcome outcome, double at);
    void finishLocked(const std::string& key);
    void terminateTrackingLocked(double now);

    Settings settings_;
    bool loaded_ = false;
    std::vector<UsageEvent> events_;
    UsageRollup rollup_;
    std::vector<std::string> pendingLines_;
    bool rewriteWanted_ = false;
    bool unreadableRollupSeen_ = false;
    bool unreadableRollupPreserved_ = false;
    bool fileWritable_ = true;
    bool flushScheduled_ = false;
    std::size_t runCount_ = 0;
    std::optional<std::string> benchCached_;
    double benchLastScan_ = -1e300;
    std::map<std::string, Attempt> attempts_;
    std::map<std::string, Live> live_;
    std::mutex tokenLock_;
    int tokenCounter_ = 0;
    // Last: stopped first, while the state its work touches is still there.
    SerialQueue queue_;
};

} // namespace kovra
