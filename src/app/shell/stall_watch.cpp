#include "app/shell/stall_watch.h"

#include "app/shell/log_rotation.h"
#include "platform/paths.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace kovra {

StallLedger& StallLedger::shared()
{
    static StallLedger* ledger = new StallLedger;
    return *ledger;
}

void StallLedger::record(StallSample sample)
{
    std::lock_guard lock(mutex_);
    samples_.push_back(sample);
    if (samples_.size() > kCapacity)
        samples_.pop_front();
    unwritten_.push_back(std::move(sample));
    if (unwritten_.size() > kCapacity)
        unwritten_.erase(unwritten_.begin());
}

std::vector<StallSample> StallLedger::samples() const
{
    std::lock_guard lock(mutex_);
    return { samples_.begin(), samples_.end() };
}

bool StallLedger::flush(const std::filesystem::path& file, std::uintmax_t rotateAbove)
{
    std::vector<StallSample> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(unwritten_);
    }
    if (pending.empty())
        return true;
    std::string text;
    for (const StallSample& s : pending)
        text += nlohmann::json { { "at", s.startedAtMs }, { "ms", s.blockedMs }, { "step", s.step } }.dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace)
            + "\n";
    platform::Paths::ensurePrivateFolder(file.parent_path());
    LogRotation::rotateIfLarge(file, rotateAbove);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    if (!ok) {
        // Kept for the next flush.
        std::lock_guard lock(mutex_);
        unwritten_.insert(unwritten_.begin(), pending.begin(), pending.end());
    }
    return ok;
}

StallWatch::StallWatch(StallLedger& ledger, Step step, LogLine log, Options options)
    : ledger_(ledger)
    , step_(std::move(step))
    , log_(std::move(log))
    , options_(options)
{
}

StallWatch::~StallWatch()
{
    stop();
}

void StallWatch::start()
{
    std::lock_guard lock(startMutex_);
    if (worker_.joinable())
        return;
    {
        std::lock_guard state(shared_->mutex);
        shared_->stopping = false;
    }
    worker_ = std::thread([this] { run(); });
}

void StallWatch::stop()
{
    std::lock_guard lock(startMutex_);
    {
        std::lock_guard state(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void StallWatch::run()
{
    using Clock = std::chrono::steady_clock;
    const std::shared_ptr<Shared> shared = shared_;
    std::uint64_t sequence = 0;
    std::unique_lock lock(shared->mutex);
    while (!shared->stopping) {
        const std::uint64_t ping = ++sequence;
        const auto sentAt = Clock::now();
        const auto wallAt = std::chrono::system_clock::now();
        // The answer is posted to the main loop: a late answer is the stall itself.
        QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([shared, ping] {
            {
                std::lock_guard answer(shared->mutex);
                shared->answered = ping;
            }
            shared->wake.notify_all();
        }),
            Qt::QueuedConnection);
        shared->wake.wait(lock, [&] { return shared->stopping || shared->answered >= ping; });
        if (shared->stopping)
            break;
        const auto blocked = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt);
        if (blocked >= options_.stallAfter) {
            lock.unlock();
            const std::string step = step_ ? step_() : std::string();
            ledger_.record(
                { std::chrono::duration_cast<std::chrono::milliseconds>(wallAt.time_since_epoch()).count(),
                    blocked.count(), step.empty() ? "running" : step });
            if (blocked >= options_.logAfter && log_)
                log_("stall: the main thread was blocked for " + std::to_string(blocked.count()) + "ms");
            lock.lock();
        }
        shared->wake.wait_for(lock, options_.interval, [&] { return shared->stopping; });
    }
}

std::filesystem::path stallSamplesPath()
{
    return platform::Paths::logs() / "stall-samples.jsonl";
}

} // namespace kovra
