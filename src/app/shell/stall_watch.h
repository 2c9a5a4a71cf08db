// The stall watch: notices when the main thread stops answering, keeps the last stalls in a
// ledger (for diagnostics reports) and appends them to Logs/stall-samples.jsonl.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra {

/// One main-thread stall: when it began (wall clock, ms since the epoch), how long the main thread
/// did not answer, and the launch step running then ("running" after the launch).
struct StallSample {
    std::int64_t startedAtMs = 0;
    std::int64_t blockedMs = 0;
    std::string step;
    bool operator==(const StallSample&) const = default;
};

/// The last 200 stalls; samples not yet written are appended to the file by flush(). Any thread.
class StallLedger {
public:
    static constexpr std::size_t kCapacity = 200;
    /// The process's ledger (the app's stall watch writes it, diagnostics read it).
    static StallLedger& shared();
    void record(StallSample sample);
    std::vector<StallSample> samples() const;
    /// Appends the unwritten samples as JSON lines ({"at","ms","step"}) to `file` (0600), moving a
    /// file above `rotateAbove` bytes to "<file>.1" first. False when the file cannot be written.
    bool flush(const std::filesystem::path& file, std::uintmax_t rotateAbove = 1 << 20);

private:
    mutable std::mutex mutex_;
    std::deque<StallSample> samples_;
    std::vector<StallSample> unwritten_;
};

/// A worker thread pings the main loop every `interval`; an answer later than `stallAfter` is
/// recorded in the ledger, one of `logAfter` or more is also logged as "stall: the main thread
/// was blocked for <ms>ms". Stopping (or destroying) it joins the worker.
class StallWatch {
public:
    struct Options {
        std::chrono::milliseconds interval { 250 };
        std::chrono::milliseconds stallAfter { 1000 };
        std::chrono::milliseconds logAfter { 2000 };
    };
    using Step = std::function<std::string()>;
    using LogLine = std::function<void(const std::string&)>;

    StallWatch(StallLedger& ledger, Step step, LogLine log, Options options);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void start();
    void stop();

private:
    // What the worker and the answers posted to the main loop share; an answer may arrive after
    // the watch is gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        std::uint64_t answered = 0;
    };
    void run();

    StallLedger& ledger_;
    Step step_;
    LogLine log_;
    Options options_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::mutex startMutex_;
    std::thread worker_;
};

/// Logs/stall-samples.jsonl.
std::filesystem::path stallSamplesPath();

} // namespace kovra
