#include "app/shell/speed_clock.h"

#include "app/shell/diag_log.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace kovra {

namespace {

// Taken while the program loads: the fallback when the process start cannot be read.
const SpeedClock::Clock::time_point inProcessStart = SpeedClock::Clock::now();

std::mutex& onceMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::set<std::string, std::less<>>& seenLabels()
{
    static std::set<std::string, std::less<>> labels;
    return labels;
}

std::int64_t millisecondsSince(SpeedClock::Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SpeedClock::Clock::now() - since).count();
}

} // namespace

std::string SpeedClock::logLine(std::string_view label, std::int64_t milliseconds, std::string_view detail)
{
    std::string line = "clock: ";
    line += label;
    line += " " + std::to_string(milliseconds) + "ms";
    if (!detail.empty()) {
        line += " (";
        line += detail;
        line += ")";
    }
    return line;
}

std::string SpeedClock::markLine(std::string_view detail, std::int64_t milliseconds, bool startReadable)
{
    std::string line = "clock: ";
    line += detail;
    line += " at +" + std::to_string(milliseconds) + "ms after process start";
    if (!startReadable)
        line += " (process start unreadable; clock started in-process)";
    return line;
}

void SpeedClock::log(
    std::string_view label, Clock::time_point since, std::string_view detail, std::source_location where)
{
    log(label, since, detail, DiagLog::shared(), where);
}

void SpeedClock::log(std::string_view label, Clock::time_point since, std::string_view detail,
    DiagLog& target, std::source_location where)
{
    target.log(logLine(label, millisecondsSince(since), detail), where);
}

bool SpeedClock::markOnce(std::string_view label, std::string_view detail, std::source_location where)
{
    return markOnce(label, detail, DiagLog::shared(), where);
}

bool SpeedClock::markOnce(
    std::string_view label, std::string_view detail, DiagLog& target, std::source_location where)
{
    {
        std::lock_guard lock(onceMutex());
        if (!seenLabels().emplace(label).second)
            return false;
    }
    const ProcessAge age = processAge();
    target.log(markLine(detail, age.milliseconds, age.startReadable), where);
    return true;
}

std::optional<std::uint64_t> SpeedClock::startTicks(std::string_view procStat)
{
    // "pid (comm) state ppid …": the command may hold spaces and parentheses, so fields are
    // counted from the last ')'; the state is field 3, the start time field 22.
    const auto close = procStat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::istringstream fields { std::string(procStat.substr(close + 1)) };
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field))
            return std::nullopt;
    }
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 19)
        return std::nullopt;
    return std::stoull(field);
}

SpeedClock::ProcessAge SpeedClock::processAge()
{
    std::ifstream file("/proc/self/stat");
    const std::string text { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    const auto ticks = startTicks(text);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    timespec boot {};
    if (ticks && perSecond > 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
        const std::int64_t nowMs = static_cast<std::int64_t>(boot.tv_sec) * 1000 + boot.tv_nsec / 1'000'000;
        const std::int64_t startMs = static_cast<std::int64_t>(*ticks) * 1000 / perSecond;
        if (nowMs >= startMs)
            return { nowMs - startMs, true };
    }
    return { millisecondsSince(inProcessStart), false };
}

} // namespace kovra
