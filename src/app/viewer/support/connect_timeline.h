// Where the time of a connect goes: one "connect: <who> <step> (t+<ms>ms)" line per step in the
// diagnostics log, from the person's ask (a tile's click, "--open") to the first picture shown.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kovra::viewer {

class ConnectTimeline {
public:
    using Clock = std::chrono::steady_clock;

    static ConnectTimeline& shared();

    /// The person asked to open `key` (a device id; empty while the device is not known yet, as
    /// for "--open" with a pairing code): its clock starts again.
    void begin(const std::string& key, const std::string& how);
    /// A step of the connect to `key`, logged the first time only per ask. A key with no ask of
    /// its own takes over the ask made without a key; with neither, nothing is logged.
    void step(const std::string& key, const std::string& what);
    /// The last step: logged as step() does, then the ask is closed (later steps log nothing).
    void finish(const std::string& key, const std::string& what);

    /// "connect: <who> <what> (t+<ms>ms)".
    static std::string line(const std::string& who, const std::string& what, std::int64_t ms);

    /// Where lines go (default: the shared diagnostics log); and the clock (tests).
    std::function<void(const std::string&)> log;
    std::function<Clock::time_point()> now;

private:
    struct Ask {
        Clock::time_point start;
        std::set<std::string> logged;
    };
    std::optional<std::string> note(const std::string& key, const std::string& what, bool last);

    std::mutex mutex_;
    std::map<std::string, Ask> asks_;
};

} // namespace kovra::viewer
