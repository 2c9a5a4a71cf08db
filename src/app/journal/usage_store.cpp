#include "app/journal/usage_store.h"

#include "app/journal/usage_summary_rules.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace kovra {

namespace {

bool onMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

double systemSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

UsageStore::Settings withDefaults(UsageStore::Settings settings)
{
    if (!settings.clock)
        settings.clock = systemSeconds;
    return settings;
}

std::string wholeSeconds(double now)
{
    return std::to_string(static_cast<long long>(UsageCodec::clampedNow(now)));
}

} // namespace

UsageStore::Settings UsageStore::Settings::standard()
{
    Settings s;
    s.home = platform::Paths::applicationSupport();
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        if (const auto equals = text.find('='); equals != std::string::npos)
            s.environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    s.pid = static_cast<int32_t>(::getpid());
    s.benchGuardDir = platform::Paths::xdgBase("XDG_CACHE_HOME", ".cache") / "bench-guard";
    return s;
}

UsageStore::UsageStore(Settings settings)
    : settings_(withDefaults(std::move(settings)))
    , queue_([this] { return settings_.clock(); })
{
}

UsageStore::~UsageStore() = default;

UsageStore& UsageStore::shared()
{
    // Kept for the whole process: work queued at quit still finds it.
    static UsageStore* store = new UsageStore(Settings::standard());
    return *store;
}

void UsageStore::onQueue(std::function<void(double)> work, double at)
{
    queue_.post([this, work = std::move(work), at] {
        if (benchLocked(at))
            return;
        loadLocked();
        work(at);
    });
}

void UsageStore::record(const std::string& id, std::optional<long long> value, std::optional<UsageLeg> leg)
{
    if (!UsageVocabulary::isKnown(id))
        return;
    onQueue(
        [this, id, value, leg](double at) {
            const Live* sole = soleOpenSessionLocked();
            recordLocked(id, at, value, leg, sole ? sole->sid : std::string());
        },
        now());
}

bool UsageStore::flushForTerminate(double timeoutSeconds)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    queue_.post([this, done] {
        if (settings_.terminateObserver)
            settings_.terminateObserver(onMainThread());
        const double at = now();
        if (!benchLocked(at)) {
            loadLocked();
            terminateTrackingLocked(at);
        }
        flushLocked(true);
        done->set_value();
    });
    return finished.wait_for(std::chrono::duration<double>(std::max(0.0, timeoutSeconds)))
        == std::future_status::ready;
}

void UsageStore::summaryAsync(std::optional<double> at, std::function<void(const UsageSummary&)> completion)
{
    const double when = at.value_or(now());
    queue_.post([this, when, completion = std::move(completion)] {
        if (settings_.summaryObserver)
            settings_.summaryObserver(onMainThread());
        UsageSummary summary;
        if (benchLocked(when)) {
            summary.recording = false;
        } else {
            loadLocked();
            summary = UsageSummaryRules::summarize(events_, rollup_, when);
        }
        // Handed over under a lock of ours as well as through Qt's event queue, so the thread
        // checker sees the hand-over (Qt's own lock is invisible to it).
        static std::mutex handOver;
        std::lock_guard sending(handOver);
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [completion, summary] {
                    std::function<void(const UsageSummary&)> call;
                    UsageSummary result;
                    {
                        std::lock_guard taking(handOver);
                        call = completion;
                        result = summary;
                    }
                    call(result);
                },
                Qt::QueuedConnection);
    });
}

// ---- the file ----------------------------------------------------------------------------------

void UsageStore::loadLocked()
{
    if (loaded_)
        return;
    loaded_ = true;
    const double at = now();
    const auto path = journalPath();
    std::string bytes;
    if (std::ifstream file(path, std::ios::binary); file) {
        std::ostringstream all;
        all << file.rdbuf();
        bytes = all.str();
    }
    bool repair = false;
    bool unreadable = false;
    if (!bytes.empty()) {
        std::vector<std::string_view> lines;
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const auto line = rest.substr(0, end);
            if (!line.empty())
                lines.push_back(line);
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
        const auto schema = lines.empty() ? std::nullopt : UsageCodec::headerSchema(lines.front());
        if (!schema) {
            unreadable = true;
        } else {
            if (*schema >= 2)
                fileWritable_ = false;
            repair = bytes.back() != '\n';
            for (std::size_t i = 1; i < lines.size(); ++i) {
                if (UsageCodec::isRollupLine(lines[i])) {
                    if (auto parsed = UsageCodec::parseRollup(lines[i])) {
                        rollup_ = std::move(*parsed);
                    } else {
                        unreadableRollupSeen_ = true;
                        repair = true;
                    }
                    continue;
                }
                auto event = UsageCodec::decodeLine(lines[i]);
                if (!event || !UsageVocabulary::isKnown(event->id) || !std::isfinite(event->ts)
                    || event->ts < 0 || event->ts > UsageCodec::kCeiling) {
                    repair = true;
                    continue;
                }
                if (event->v)
                    event->v = UsageCodec::normalisedValue(*event->v);
                if (event->sid && !UsageCodec::validSID(*event->sid)) {
                    event->sid.reset();
                    repair = true;
                }
                events_.push_back(std::move(*event));
            }
        }
    }
    if (unreadable) {
        const auto aside = settings_.home
            / ("usage-events.unreadable-" + wholeSeconds(at) + "-" + UsageCodec::freshHex8() + ".jsonl");
        std::error_code error;
        std::filesystem::rename(path, aside, error);
        if (error)
            fileWritable_ = false;
        events_.clear();
        rollup_.clear();
        repair = false;
    }
    const bool sorted = std::is_sorted(
        events_.begin(), events_.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
    if (!sorted) {
        std::stable_sort(
            events_.begin(), events_.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
        repair = true;
    }
    if (pruneLocked(at, true) || repair) {
        rewriteWanted_ = true;
        if (flushWritesLocked(true))
            pendingLines_.clear();
    }
}

std::optional<std::string> UsageStore::benchLocked(double at)
{
    if (benchCached_)
        return benchCached_;
    if (at - benchLastScan_ < 5)
        return std::nullopt;
    benchLastScan_ = at;
    auto reason = UsageCodec::benchReason(settings_.environment, settings_.pid, settings_.benchGuardDir);
    if (!reason)
        return std::nullopt;
    benchCached_ = reason;
    if (loaded_ && runCount_ >= 1) {
        events_.resize(events_.size() - std::min(runCount_, events_.size()));
        runCount_ = 0;
        pendingLines_.clear();
        rewriteEventsLocked(true);
    }
    return reason;
}

void UsageStore::appendEventLocked(UsageEvent event)
{
    auto line = UsageCodec::encodeLine(event);
    events_.push_back(std::move(event));
    ++runCount_;
    if (line)
        pendingLines_.push_back(std::move(*line));
    scheduleFlushLocked();
}

void UsageStore::recordLocked(const std::string& id, double at, std::optional<long long> value,
    std::optional<UsageLeg> leg, const std::string& sid)
{
    if (!UsageVocabulary::isKnown(id))
        return;
    UsageEvent event { id, UsageCodec::timestamp(at), std::nullopt, leg, std::nullopt };
    if (value)
        event.v = UsageCodec::normalisedValue(*value);
    if (UsageCodec::validSID(sid))
        event.sid = sid;
    appendEventLocked(std::move(event));
}

bool UsageStore::pruneLocked(double at, bool exactCap)
{
    const double horizon = UsageCodec::clampedNow(at) - UsageCodec::kHorizon;
    std::size_t n = 0;
    while (n < events_.size() && events_[n].ts < horizon)
        ++n;
    const long long excess
        = static_cast<long long>(events_.size() - n) - static_cast<long long>(UsageCodec::kCap);
    if (excess >= 1 && (exactCap || excess >= static_cast<long long>(UsageCodec::kSlack) + 1))
        n += static_cast<std::size_t>(excess);
    bool changed = false;
    if (n >= 1) {
        for (std::size_t i = 0; i < n; ++i)
            UsageCodec::addRollup(rollup_, events_[i].id,
                std::isfinite(events_[i].ts) ? UsageCodec::dayIndex(events_[i].ts) : 0, 1);
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
        runCount_ = std::min(runCount_, events_.size());
        changed = true;
    }
    const long long oldestDay = UsageCodec::dayIndex(at) - UsageCodec::kRollupDays;
    for (auto it = rollup_.begin(); it != rollup_.end();) {
        auto& days = it->second;
        const auto keep = days.lower_bound(oldestDay);
        if (keep != days.begin()) {
            days.erase(days.begin(), keep);
            changed = true;
        }
        it = days.empty() ? rollup_.erase(it) : std::next(it);
    }
    return changed;
}

void UsageStore::scheduleFlushLocked()
{
    if (flushScheduled_)
        return;
    flushScheduled_ = true;
    queue_.postAfter(settings_.flushInterval, [this] {
        flushScheduled_ = false;
        flushLocked(false);
    });
}

void UsageStore::flushLocked(bool terminate)
{
    const double at = now();
    if (benchLocked(at)) {
        pendingLines_.clear();
        rewriteWanted_ = false;
        return;
    }
    loadLocked();
    if (pruneLocked(at, terminate))
        rewriteWanted_ = true;
    if (fileWritable_) {
        if (flushWritesLocked(false))
            pendingLines_.clear();
        if (rewriteWanted_ || !pendingLines_.empty())
            scheduleFlushLocked();
    } else {
        pendingLines_.clear();
        rewriteWanted_ = false;
    }
}

bool UsageStore::flushWritesLocked(bool force)
{
    if (!fileWritable_)
        return false;
    if (!force && pendingLines_.empty() && !rewriteWanted_)
        return true;
    if (settings_.writeObserver)
        settings_.writeObserver(onMainThread());
    std::error_code error;
    if (force || rewriteWanted_ || !std::filesystem::exists(journalPath(), error)) {
        const bool ok = rewriteEventsLocked(false);
        if (ok)
            rewriteWanted_ = false;
        return ok;
    }
    if (appendPendingLocked())
        return true;
    rewriteWanted_ = true;
    return false;
}

bool UsageStore::appendPendingLocked()
{
    std::string bytes;
    for (const auto& line : pendingLines_)
        bytes += line;
    const int fd = ::open(journalPath().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        ok = false;
    else if ((info.st_mode & 0777) != 0600)
        ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    if (ok)
        ok = ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

bool UsageStore::rewriteEventsLocked(bool allowBench)
{
    if (!fileWritable_ || (!allowBench && benchCached_))
        return false;
    std::error_code error;
    const auto path = journalPath();
    if (unreadableRollupSeen_ && !unreadableRollupPreserved_) {
        if (std::filesystem::exists(path, error)) {
            const auto copy = settings_.home
                / ("usage-events.preserved-" + wholeSeconds(now()) + "-" + UsageCodec::freshHex8()
                    + ".jsonl");
            if (!std::filesystem::copy_file(path, copy, error))
                return false;
            std::filesystem::permissions(copy,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                std::filesystem::perm_options::replace, error);
        }
        unreadableRollupPreserved_ = true;
    }
    std::string bytes = UsageCodec::headerLine();
    if (const auto line = UsageCodec::rollupLine(rollup_))
        bytes += *line;
    for (const auto& event : events_)
        if (const auto line = UsageCodec::encodeLine(event))
            bytes += *line;
    if (!platform::Paths::ensurePrivateFolder(settings_.home))
        return false;
    return platform::writeFileAtomically(path, bytes);
}

// ---- connection and session tracking -----------------------------------------------------------

std::string UsageStore::sessionKey(const std::optional<std::string>& deviceId, const std::string& name)
{
    const auto trimmed = [](const std::string& text) {
        const auto first = text.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string::npos)
            return std::string();
        return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
    };
    if (deviceId) {
        auto id = trimmed(*deviceId);
        if (!id.empty())
            return id;
    }
    return trimmed(name);
}

std::string UsageStore::normalisedKey(const std::string& key)
{
    std::string out = sessionKey(std::nullopt, key);
    if (out.starts_with("kovra-"))
        out.erase(0, 6);
    return out;
}

const UsageStore::Live* UsageStore::soleOpenSessionLocked() const
{
    const Live* found = nullptr;
    for (const auto& [key, entry] : live_) {
        if (entry.endedAt)
            continue;
        if (found)
            return nullptr;
        found = &entry;
    }
    return found;
}

int UsageStore::connectBegan(const std::string& device)
{
    int token = 0;
    {
        std::lock_guard guard(tokenLock_);
        token = ++tokenCounter_;
    }
    const std::string key = normalisedKey(device);
    if (key.empty())
        return token;
    onQueue(
        [this, key, token](double at) {
            if (auto it = attempts_.find(key); it != attempts_.end() && !it->second.resolved)
                resolveLocked(key, UsageConnectOutcome::abandoned, at);
            const auto live = live_.find(key);
            Attempt attempt;
            attempt.token = token;
            attempt.sid = live != live_.end() ? live->second.sid : UsageCodec::freshHex8();
            attempt.leg = live != live_.end() ? live->second.leg : std::nullopt;
            attempts_[key] = attempt;
            queue_.postAfter(settings_.connectTimeout, [this, key, token] {
                const auto it = attempts_.find(key);
                if (it == attempts_.end() || it->second.token != token || it->second.resolved)
                    return;
                const double when = now();
                if (benchLocked(when))
                    return;
                loadLocked();
                resolveLocked(key, UsageConnectOutcome::timedOut, when);
            });
        },
        now());
    return token;
}

void UsageStore::connectEnded(const std::string& device, int token, UsageConnectOutcome outcome)
{
    if (outcome == UsageConnectOutcome::success)
        return;
    const std::string key = normalisedKey(device);
    if (key.empty())
        return;
    onQueue(
        [this, key, token, outcome](double at) {
            const auto it = attempts_.find(key);
            if (it != attempts_.end() && it->second.token == token && !it->second.resolved)
                resolveLocked(key, outcome, at);
        },
        now());
}

void UsageStore::resolveLocked(const std::string& key, UsageConnectOutcome outcome, double at)
{
    const auto it = attempts_.find(key);
    if (it == attempts_.end() || it->second.resolved)
        return;
    it->second.resolved = true;
    const Attempt attempt = it->second;
    recordLocked(
        "connect." + std::string(usageOutcomeWord(outcome)), at, std::nullopt, attempt.leg, attempt.sid);
    if (!live_.count(key))
        attempts_.erase(key);
}

void UsageStore::legChosen(const std::string& room, const std::string& word)
{
    const auto leg = usageLegFromWord(word);
    const std::string key = normalisedKey(room);
    if (!leg || key.empty())
        return;
    onQueue(
        [this, key, leg](double at) {
            std::string sid;
            const auto attempt = attempts_.find(key);
            const auto live = live_.find(key);
            if (live != live_.end()) {
                live->second.leg = leg;
                sid = live->second.sid;
            }
            if (attempt != attempts_.end()) {
                attempt->second.leg = leg;
                sid = attempt->second.sid;
            }
            recordLocked("leg.chosen", at, std::nullopt, leg, sid);
        },
        now());
}

void UsageStore::sessionBegan(const std::string& device)
{
    const std::string key = normalisedKey(device);
    if (key.empty())
        return;
    onQueue(
        [this, key](double at) {
            if (auto it = live_.find(key); it != live_.end()) {
                Live& entry = it->second;
                if (!entry.openSince)
                    entry.openSince = at;
                entry.endedAt.reset();
                ++entry.closeToken;
                recordLocked("session.reconnected", at, std::nullopt, entry.leg, entry.sid);
                return;
            }
            Live entry;
            if (const auto attempt = attempts_.find(key); attempt != attempts_.end()) {
                entry.sid = attempt->second.sid;
                entry.leg = attempt->second.leg;
            } else {
                entry.sid = UsageCodec::freshHex8();
            }
            entry.openSince = at;
            live_[key] = entry;
            recordLocked("session.started", at, std::nullopt, entry.leg, entry.sid);
        },
        now());
}

void UsageStore::reconnected(const std::string& device)
{
    const std::string key = normalisedKey(device);
    if (key.empty())
        return;
    onQueue(
        [this, key](double at) {
            if (const auto it = live_.find(key); it != live_.end())
                recordLocked("session.reconnected", at, std::nullopt, it->second.leg, it->second.sid);
        },
        now());
}

void UsageStore::sessionEnded(const std::string& device)
{
    const std::string key = normalisedKey(device);
    if (key.empty())
        return;
    onQueue(
        [this, key](double at) {
            const auto it = live_.find(key);
            if (it == live_.end() || !it->second.openSince)
                return;
            Live& entry = it->second;
            entry.accumulated += std::max(0.0, at - *entry.openSince);
            entry.openSince.reset();
            entry.endedAt = at;
            const int closeToken = ++entry.closeToken;
            queue_.postAfter(settings_.reconnectGrace, [this, key, closeToken] {
                const auto found = live_.find(key);
                if (found == live_.end() || found->second.closeToken != closeToken || !found->second.endedAt)
                    return;
                if (benchLocked(now()))
                    return;
                loadLocked();
                finishLocked(key);
            });
        },
        now());
}

void UsageStore::firstFrame(const std::string& device, long long ms)
{
    std::string key = normalisedKey(device);
    onQueue(
        [this, key, ms](double at) mutable {
            if (key.empty()) {
                const Live* sole = soleOpenSessionLocked();
                if (!sole)
                    return;
                for (const auto& [k, entry] : live_)
                    if (&entry == sole)
                        key = k;
            }
            const auto live = live_.find(key);
            const auto attempt = attempts_.find(key);
            if (live == live_.end() && attempt == attempts_.end())
                return;
            const bool unresolved = attempt != attempts_.end() && !attempt->second.resolved;
            if (live != live_.end() && live->second.gotFrame) {
                if (unresolved)
                    resolveLocked(key, UsageConnectOutcome::success, at);
                return;
            }
            std::string sid;
            std::optional<UsageLeg> leg;
            if (live != live_.end()) {
                live->second.gotFrame = true;
                sid = live->second.sid;
                leg = live->second.leg;
            } else {
                sid = attempt->second.sid;
            }
            if (!leg && attempt != attempts_.end())
                leg = attempt->second.leg;
            recordLocked("session.firstFrame", at, ms, leg, sid);
            if (unresolved)
                resolveLocked(key, UsageConnectOutcome::success, at);
        },
        now());
}

void UsageStore::finishLocked(const std::string& key)
{
    const auto it = live_.find(key);
    if (it == live_.end())
        return;
    Live& entry = it->second;
    if (entry.openSince) {
        const double end = now();
        entry.accumulated += std::max(0.0, end - *entry.openSince);
        entry.openSince.reset();
        entry.endedAt = end;
    }
    const double endDate = entry.endedAt.value_or(now());
    const double capped = std::min(entry.accumulated, double(UsageCodec::kValueCeiling));
    const long long length = entry.accumulated > 0 ? static_cast<long long>(std::round(capped)) : 0;
    recordLocked("session.ended", endDate, length, entry.leg, entry.sid);
    if (const auto attempt = attempts_.find(key); attempt != attempts_.end() && !attempt->second.resolved)
        resolveLocked(key, UsageConnectOutcome::abandoned, endDate);
    attempts_.erase(key);
    live_.erase(key);
}

void UsageStore::terminateTrackingLocked(double at)
{
    std::vector<std::string> keys;
    for (const auto& [key, entry] : live_)
        keys.push_back(key);
    for (const auto& key : keys) {
        const auto it = live_.find(key);
        if (it == live_.end())
            continue;
        if (it->second.openSince) {
            it->second.accumulated += std::max(0.0, at - *it->second.openSince);
            it->second.openSince.reset();
            it->second.endedAt = at;
        }
        finishLocked(key);
    }
    keys.clear();
    for (const auto& [key, attempt] : attempts_)
        if (!attempt.resolved)
            keys.push_back(key);
    for (const auto& key : keys)
        resolveLocked(key, UsageConnectOutcome::abandoned, at);
}

void UsageStore::quality(const std::string& tier)
{
    if (tier == "autoSharp" || tier == "full" || tier == "balanced" || tier == "fast")
        record("quality." + tier);
    else if (tier == "auto")
        record("quality.autoCap");
}

} // namespace kovra
