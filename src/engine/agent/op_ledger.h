// The operation ledger: per operation id of an acting agent request, whether it still runs or how
// it was answered, so that a resend never acts twice, a reused id is refused, and an action that
// did nothing leaves no trace. In memory only; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kovra {

class OpLedger {
public:
    using Clock = std::chrono::system_clock;

    /// What `begin` found.
    struct Begin {
        enum class Kind { run, running, mismatch, done };
        Kind kind = Kind::run;
        int status = 0; ///< done: the stored answer
        std::string json;
        bool operator==(const Begin&) const = default;
    };

    /// `ttl` is raised to `minKeep` when smaller.
    OpLedger(double ttlSeconds, std::size_t cap, double minKeepSeconds);

    /// 8 to 64 ASCII letters, digits, "-" or "_".
    static bool valid(const std::string& opId);
    /// SHA-256 (64 lowercase hex) of the verb, a newline and the sorted JSON of `args` without
    /// "opId", "opLaunch" and "opNotAfter".
    static std::string fingerprint(const std::string& verb, const nlohmann::json& args);
    /// True for 400-499 and 503: the action was refused or withdrawn without effect.
    static bool didNothing(int status);

    Begin begin(const std::string& opId, const std::string& fingerprint, Clock::time_point now);
    void finish(const std::string& opId, int status, const std::string& json, Clock::time_point now);
    /// Ids known now (tests, logs).
    std::size_t size() const;

private:
    struct Entry {
        bool done = false;
        int status = 0;
        std::string json;
        Clock::time_point at;
        std::string print;
    };
    void prune(Clock::time_point now);
    void enforceCap(Clock::time_point now);
    double age(const Entry& entry, Clock::time_point now) const;

    mutable std::mutex lock_;
    std::map<std::string, Entry> entries_;
    std::vector<std::string> order_;
    const double ttl_;
    const std::size_t cap_;
    const double minKeep_;
};

} // namespace kovra
