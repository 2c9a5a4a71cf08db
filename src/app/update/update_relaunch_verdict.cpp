#include "app/update/update_relaunch_verdict.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace kovra {

namespace {

std::vector<long long> pieces(const std::string& version)
{
    std::vector<long long> out;
    std::size_t start = 0;
    while (start <= version.size()) {
        const std::size_t dot = version.find('.', start);
        const std::string piece
            = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!piece.empty()) {
            long long value = 0;
            const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            out.push_back(error == std::errc() && end == piece.data() + piece.size() ? value : 0);
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return out;
}

} // namespace

std::string UpdateRelaunchVerdict::holdKey(const std::string& version, std::optional<std::int64_t> build)
{
    if (build && *build >= 1)
        return version + " (" + std::to_string(*build) + ")";
    return version;
}

bool UpdateRelaunchVerdict::stagedCounts(const std::string& staged, const std::string& running)
{
    const auto a = pieces(staged);
    const auto b = pieces(running);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const long long x = i < a.size() ? a[i] : 0;
        const long long y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y;
    }
    return true;
}

UpdateRelaunchVerdict UpdateRelaunchVerdict::decide(const Inputs& in)
{
    if (in.lockOn)
        return none();
    if (!in.restartAnytime) {
        if (in.hostViewers && !in.sessionOpen)
            return none();
        const bool usable = std::isfinite(in.idle) && in.idle >= 0;
        if (!in.deafRecent && (!usable || in.idle < 300))
            return none();
    }
    if (!in.staged || !in.testerFastUpdates)
        return none();
    if (!in.sessionOpen && !in.hostViewers)
        return none();
    if (!in.deadline) {
        if (in.deafRecent)
            return start(10);
        if (in.snoozedUntil && *in.snoozedUntil > in.now)
            return none();
        return start(in.restartAnytime ? 15 : 60);
    }
    if (in.now >= *in.deadline)
        return install();
    return counting(int(std::ceil(*in.deadline - in.now)), !in.deafRecent && in.snoozeCount < 2);
}

UpdateRelaunchVerdict::Reconciled UpdateRelaunchVerdict::reconcile(
    const Countdown& c, const std::optional<UpdateCandidate>& staged)
{
    const std::optional<std::string> key = staged ? std::optional<std::string>(staged->key) : std::nullopt;
    if (key == c.key)
        return { c, KeyChange::same, std::nullopt };
    if (staged && c.version && *c.version == staged->version && c.build && staged->build
        && *c.build < *staged->build) {
        Countdown next = c;
        next.key = staged->key;
        next.build = staged->build;
        return { next, KeyChange::carry, std::nullopt };
    }
    Reconciled out;
    out.change = KeyChange::reset;
    if (c.deadline && c.version)
        out.withdraw = c.version;
    if (staged) {
        out.state.key = staged->key;
        out.state.version = staged->version;
        out.state.build = staged->build;
    }
    return out;
}

bool UpdateRelaunchVerdict::reopenBelongs(
    const std::string& saved, const std::string& runningVersion, std::optional<std::int64_t> runningBuild)
{
    const std::size_t open = saved.find(" (");
    if (open == std::string::npos || !saved.ends_with(")"))
        return saved == runningVersion;
    const std::string base = saved.substr(0, open);
    const std::string digits = saved.substr(open + 2, saved.size() - open - 3);
    if (digits.empty())
        return false;
    long long build = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), build);
    if (error != std::errc() || end != digits.data() + digits.size() || build <= 0)
        return false;
    if (base + " (" + std::to_string(build) + ")" != saved)
        return false;
    if (!runningBuild)
        return false;
    return base == runningVersion && *runningBuild >= build;
}

} // namespace kovra
