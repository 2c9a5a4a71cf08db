#pragma once
// kovra-sentinel's agent: one tick every 200 ms on a poll loop, the guarded app's exit seen at once
// through a process descriptor. It meets the app only through the lock flag files.

#include "app/shell/kovra_lock_flag.h"
#include "platform/screen_locker.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::sentinel {

struct Options {
    std::optional<std::filesystem::path> dataFolder; ///< where kovra-lock.json lives
    std::filesystem::path logFile;
    std::string display; ///< for giving held input devices back (the float record names its own)
    std::string logindBus; ///< a test's stand-in logind; empty: the system's
};

/// Writes "[<UTC time>] <message>" lines; an identical line within a minute is counted instead.
class SentinelLog {
public:
    explicit SentinelLog(std::filesystem::path file, std::function<double()> monotonic);
    void line(const std::string& message);

private:
    void append(const std::string& message);
    std::filesystem::path file_;
    std::function<double()> monotonic_;
    std::string last_;
    double lastAt_ = -1e18;
    int held_ = 0;
    bool narrowed_ = false;
};

/// Whether a process exists (one of another user counts too); ids below 1 never.
bool alive(int64_t pid);

/// The twelve decision cases, printed one per line; 0 when all passed.
int selfTest();

/// Runs the agent; returns only when the loop cannot go on.
int runAgent(const Options& options);

} // namespace kovra::sentinel
