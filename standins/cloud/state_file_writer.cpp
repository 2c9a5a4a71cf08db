#include "state_file_writer.h"

#include "platform/atomic_file.h"
#include "server_log.h"

namespace kovra::cloud {

StateFileWriter::StateFileWriter(std::filesystem::path path)
    : path_(std::move(path))
    , worker_([this] { run(); })
{
}

StateFileWriter::~StateFileWriter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    worker_.join();
}

void StateFileWriter::submit(std::string text)
{
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(text);
        ++submitted_;
    }
    work_.notify_one();
}

void StateFileWriter::flush()
{
    std::unique_lock lock(mutex_);
    const uint64_t target = submitted_;
    written_.wait(lock, [&] { return done_ >= target; });
}

int64_t StateFileWriter::writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

void StateFileWriter::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return pending_ || stopping_; });
        if (!pending_)
            return; // stopping with nothing left to write
        std::string text = std::move(*pending_);
        pending_.reset();
        const uint64_t covers = submitted_;
        lock.unlock();
        std::string failure;
        if (!platform::writeFileAtomically(path_, text, &failure))
            zadivur_server::logLine("state file could not be written: " + failure);
        lock.lock();
        ++writes_;
        done_ = covers;
        written_.notify_all();
    }
}

} // namespace kovra::cloud
