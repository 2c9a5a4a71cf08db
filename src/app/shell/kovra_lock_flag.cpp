#include "app/shell/kovra_lock_flag.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

namespace kovra {

namespace {

using Json = nlohmann::json;

constexpr uintmax_t maxFileBytes = 64 * 1024;

std::optional<Json> parseObject(const std::string& text)
{
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

std::optional<int32_t> int32Field(const Json& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer())
        return std::nullopt;
    const auto v = it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<double> numberField(const Json& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > maxFileBytes)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double clockSeconds(clockid_t clock)
{
    timespec ts {};
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

std::filesystem::path KovraLockFlag::dir(const std::optional<std::filesystem::path>& folder)
{
    return folder ? *folder : platform::Paths::applicationSupport();
}

std::filesystem::path KovraLockFlag::lockFile(const std::optional<std::filesystem::path>& folder)
{
    return dir(folder) / "kovra-lock.json";
}

std::filesystem::path KovraLockFlag::watchdogFile(const std::optional<std::filesystem::path>& folder)
{
    return dir(folder) / "kovra-lock-watchdog.json";
}

std::filesystem::path KovraLockFlag::floatRecordFile(const std::optional<std::filesystem::path>& folder)
{
    return dir(folder) / "kovra-lock-floated.json";
}

std::string KovraLockFlag::encode(const State& state)
{
    Json o = { { "locked", state.locked }, { "pid", state.pid }, { "heartbeat", state.heartbeat },
        { "since", state.since } };
    if (state.note)
        o["note"] = *state.note;
    return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::filesystem::path KovraLockFlag::brokenFile(const std::optional<std::filesystem::path>& folder)
{
    return dir(folder) / "kovra-lock-broken.json";
}

std::string KovraLockFlag::encode(const Broken& broken)
{
    const Json o = { { "at", broken.at }, { "how", broken.how } };
    return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<KovraLockFlag::Broken> KovraLockFlag::decodeBroken(const std::string& text)
{
    const auto o = parseObject(text);
    if (!o)
        return std::nullopt;
    const auto at = numberField(*o, "at");
    const auto how = o->find("how");
    if (!at || how == o->end() || !how->is_string())
        return std::nullopt;
    return Broken { *at, how->get<std::string>() };
}

bool KovraLockFlag::write(const Broken& broken, const std::filesystem::path& file)
{
    return platform::writeFileAtomically(file, encode(broken));
}

std::optional<KovraLockFlag::Broken> KovraLockFlag::readBroken(const std::filesystem::path& file)
{
    const auto text = readSmallFile(file);
    return text ? decodeBroken(*text) : std::nullopt;
}

KovraLockFlag::LockScreenVerdict KovraLockFlag::judgeLockScreenEnd(const LockScreenSeen& seen)
{
    if (seen.locker.empty())
        return { LockScreenEnd::untold, "no lock screen process was found to tell how it ended" };
    if (seen.stillRuns)
        return { LockScreenEnd::broken, seen.locker + " still runs while the session says it is unlocked" };
    if (seen.signal) {
        const char* name = sigabbrev_np(*seen.signal);
        return { LockScreenEnd::broken,
            seen.locker + " was ended by signal " + std::to_string(*seen.signal)
                + (name ? " (SIG" + std::string(name) + ")" : std::string()) + ", not by an unlock" };
    }
    if (seen.exitStatus && *seen.exitStatus != 0)
        return { LockScreenEnd::broken,
            seen.locker + " exited with status " + std::to_string(*seen.exitStatus) + ", not by an unlock" };
    if (seen.exitStatus)
        return { LockScreenEnd::unlocked, seen.locker + " exited after its own unlock" };
    return { LockScreenEnd::untold,
        "how " + seen.locker + " ended cannot be read here (the kernel keeps it from Linux 6.15 on)" };
}

std::string KovraLockFlag::encode(const Watchdog& beat)
{
    const Json o = { { "pid", beat.pid }, { "heartbeat", beat.heartbeat }, { "version", beat.version } };
    return o.dump();
}

std::optional<KovraLockFlag::State> KovraLockFlag::decodeState(const std::string& text)
{
    const auto o = parseObject(text);
    if (!o)
        return std::nullopt;
    const auto locked = o->find("locked");
    const auto pid = int32Field(*o, "pid");
    const auto heartbeat = numberField(*o, "heartbeat");
    const auto since = numberField(*o, "since");
    if (locked == o->end() || !locked->is_boolean() || !pid || !heartbeat || !since)
        return std::nullopt;
    State state { locked->get<bool>(), *pid, *heartbeat, *since, std::nullopt };
    if (const auto note = o->find("note"); note != o->end()) {
        if (!note->is_string())
            return std::nullopt;
        state.note = note->get<std::string>();
    }
    return state;
}

std::optional<KovraLockFlag::Watchdog> KovraLockFlag::decodeWatchdog(const std::string& text)
{
    const auto o = parseObject(text);
    if (!o)
        return std::nullopt;
    const auto pid = int32Field(*o, "pid");
    const auto heartbeat = numberField(*o, "heartbeat");
    const auto version = o->find("version");
    if (!pid || !heartbeat || version == o->end() || !version->is_number_integer())
        return std::nullopt;
    return Watchdog { *pid, *heartbeat, version->get<int64_t>() };
}

bool KovraLockFlag::write(const State& state, const std::filesystem::path& file)
{
    return platform::writeFileAtomically(file, encode(state));
}

bool KovraLockFlag::write(const Watchdog& beat, const std::filesystem::path& file)
{
    return platform::writeFileAtomically(file, encode(beat));
}

std::optional<KovraLockFlag::State> KovraLockFlag::readState(const std::filesystem::path& file)
{
    const auto text = readSmallFile(file);
    return text ? decodeState(*text) : std::nullopt;
}

std::optional<KovraLockFlag::Watchdog> KovraLockFlag::readWatchdog(const std::filesystem::path& file)
{
    const auto text = readSmallFile(file);
    return text ? decodeWatchdog(*text) : std::nullopt;
}

std::optional<double> KovraLockFlag::bootTime()
{
    const double wall = clockSeconds(CLOCK_REALTIME);
    const double sinceBoot = clockSeconds(CLOCK_BOOTTIME);
    if (wall <= 0 || sinceBoot < 0)
        return std::nullopt;
    const double boot = wall - sinceBoot;
    if (!(boot > 0))
        return std::nullopt;
    return boot;
}

std::string KovraLockFlag::wholeSeconds(double seconds)
{
    if (std::isnan(seconds))
        return "0";
    constexpr double top = 9.2e18; // inside the 64-bit range
    if (seconds >= top)
        return std::to_string(int64_t(top));
    if (seconds <= -top)
        return std::to_string(-int64_t(top));
    return std::to_string(static_cast<int64_t>(std::trunc(seconds)));
}

KovraLockFlag::Verdict KovraLockFlag::verdict(const std::optional<State>& flag, double now, bool processAlive,
    double hangAfter, std::optional<double> bootTime)
{
    if (!flag || !flag->locked)
        return { Action::idle, {} };
    const State& s = *flag;
    const std::string pid = std::to_string(s.pid);
    if (bootTime && s.heartbeat < *bootTime) {
        std::string reason = "a Kovra Lock flag left from before this computer restarted (pid " + pid
            + ", last heartbeat " + wholeSeconds(*bootTime - s.heartbeat)
            + " s before boot): the lock was on when the computer went down";
        const bool inGrace = now - *bootTime < bootGrace;
        return { inGrace ? Action::waitForApp : Action::lockNow, std::move(reason) };
    }
    if (processAlive) {
        const double age = now - s.heartbeat;
        if (!(age > hangAfter))
            return { Action::guarding, {} };
        return { Action::lockNow,
            "Kovra Desktop stopped answering for " + wholeSeconds(age) + " s while Kovra Lock was on" };
    }
    return { Action::lockNow, "Kovra Desktop (pid " + pid + ") ended while Kovra Lock was on" };
}

bool StillHeartbeat::stale(int32_t pid, double heartbeat, double monotonicNow, double limit)
{
    if (!seen_ || seen_->pid != pid || seen_->heartbeat != heartbeat) {
        seen_ = Seen { pid, heartbeat, monotonicNow };
        return false;
    }
    return monotonicNow - seen_->since > limit;
}

} // namespace kovra
