#include "engine/streamer/policy_support.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

extern char** environ;

namespace kovra {

double secondsBetween(PolicyTime from, PolicyTime to)
{
    return std::chrono::duration<double>(to - from).count();
}

PolicyTime addSeconds(PolicyTime base, double seconds)
{
    return base + std::chrono::duration_cast<PolicyClock::duration>(std::chrono::duration<double>(seconds));
}

bool switchEnabled(const Environment& env, const char* key)
{
    const auto it = env.find(key);
    return it == env.end() || it->second != "0";
}

Environment processEnvironment()
{
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        env.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return env;
}

int64_t roundHalfAway(double value)
{
    return int64_t(std::round(value));
}

int64_t clampRounded(double value, int64_t lo, int64_t hi, int64_t fallback)
{
    if (std::isnan(value))
        return fallback;
    if (value <= double(lo))
        return lo;
    if (value >= double(hi))
        return hi;
    const int64_t rounded = int64_t(std::round(value));
    return rounded < lo ? lo : (rounded > hi ? hi : rounded);
}

std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        std::vector<char> buffer(size_t(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        out.assign(buffer.data(), size_t(needed));
    }
    va_end(args);
    return out;
}

} // namespace kovra
