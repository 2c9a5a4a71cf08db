// Writes the state file off the request path: callers hand over the whole new text and go on; one
// worker thread writes it through the atomic file helper. Texts handed over while a write runs
// coalesce: only the newest is written next.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kovra::cloud {

class StateFileWriter {
public:
    explicit StateFileWriter(std::filesystem::path path);
    /// Writes what is still pending, then stops the worker.
    ~StateFileWriter();
    StateFileWriter(const StateFileWriter&) = delete;
    StateFileWriter& operator=(const StateFileWriter&) = delete;

    /// Replaces the text waiting to be written.
    void submit(std::string text);
    /// Returns once every text submitted before the call is on disk (or failed to get there).
    void flush();
    /// Files written so far (a failed write counts too).
    int64_t writes() const;

private:
    void run();

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable written_;
    std::optional<std::string> pending_;
    uint64_t submitted_ = 0;
    uint64_t done_ = 0;
    int64_t writes_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace kovra::cloud
