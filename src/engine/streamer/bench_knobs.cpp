#include "engine/streamer/bench_knobs.h"

#include <cstdio>
#include <functional>
#include <mutex>

namespace kovra::BenchKnobs {

namespace {

std::mutex onceLock;
bool emitted = false;

bool isPlain(const std::string& value)
{
    for (char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string shown(const std::string& value)
{
    if (value.empty())
        return "(empty)";
    if (value.size() >= 25 || !isPlain(value))
        return "<set>";
    return value;
}

} // namespace

std::string shownValue(const std::string& value)
{
    return shown(value);
}

const std::vector<std::string>& watched()
{
    static const std::vector<std::string> names { "KOVRA_ENC_PROBE", "KOVRA_ENC_DRAIN",
        "KOVRA_ENC_DRAIN_AFTER_MS", "KOVRA_ENC_DRAIN_GAP_MS", "KOVRA_ENC_COALESCE",
        "KOVRA_ENC_COALESCE_FLUSH_MS", "KOVRA_ENC_MAX_INFLIGHT", "KOVRA_VT_RATE_PIN", "KOVRA_VT_RATE_PIN_PCT",
        "KOVRA_VT_AVG_FLOOR_KBPS", "KOVRA_VT_AVG_CAP_KBPS", "KOVRA_VT_PROPS", "KOVRA_VT_SPEED",
        "KOVRA_RELAY_BUDGET_MBPS", "KOVRA_SCREEN_BUDGET_MBPS", "KOVRA_BWE", "KOVRA_DEGRADE", "KOVRA_CODEC",
        "KOVRA_CHROMA", "KOVRA_DEPTH", "KOVRA_LOW_LATENCY", "KOVRA_NATIVE_FAST", "KOVRA_CAPTURE_BGRA",
        "KOVRA_SCK_QUEUE_DEPTH", "KOVRA_MAX_FRAME_DELAY", "KOVRA_REGIME_FLOOR", "KOVRA_CONGESTION_CAP",
        "KOVRA_FEED_UNGATED", "KOVRA_MULTI_VIEWER", "KOVRA_ONLY_APP", "KOVRA_HEVC_FORCE_FAIL",
        "KOVRA_VD_UNSTABLE_IDENTITY", "KOVRA_COHERENCE_ENABLED", "KOVRA_COH_FIRSTFRAME_DEADLINE",
        "KOVRA_COH_FRAME_DEBUG", "KOVRA_RTC_LOG", "KOVRA_DEBUG_DATA", "KOVRA_EXEC_ENABLED",
        "KOVRA_TUNNEL_ENABLED" };
    return names;
}

std::string banner(const Environment& env)
{
    std::string entries;
    int count = 0;
    for (const auto& name : watched()) {
        const auto it = env.find(name);
        if (it == env.end())
            continue;
        if (count > 0)
            entries += ' ';
        entries += name + "=" + shown(it->second);
        ++count;
    }
    if (count == 0)
        return "bench knobs: none (stock behavior)";
    return "bench knobs ACTIVE (" + std::to_string(count) + "): " + entries;
}

std::string currentBanner()
{
    return banner(processEnvironment());
}

std::optional<std::string> bannerOnce()
{
    std::lock_guard lock(onceLock);
    if (emitted)
        return std::nullopt;
    emitted = true;
    return currentBanner();
}

int selftest()
{
    const std::string none = "bench knobs: none (stock behavior)";
    const std::string secret = "sk-made-up-0123456789abcdef";
    const std::string password = "hunter2pw";
    const Environment decoys { { "KOVRA_AUTH_TOKEN", secret },
        { "KOVRA_AUTH_BASE", "https://auth.example.test" } };
    const auto contains = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    const auto isWatched = [](const std::string& name) {
        for (const auto& knob : watched()) {
            if (knob == name)
                return true;
        }
        return false;
    };
    const std::string urlLine
        = banner({ { "KOVRA_VT_PROPS", "https://user:" + password + "@example.test/props" } });

    struct Case {
        const char* name;
        std::function<bool()> check;
    };
    const std::vector<Case> cases {
        { "stock env reports none", [&] { return banner({}) == none; } },
        { "ordinary non-KOVRA variables are not bench knobs",
            [&] {
                return banner({ { "PATH", "/usr/bin" }, { "HOME", "/home/x" } }) == none;
            } },
        { "one active knob is named with its value",
            [&] {
                const auto line = banner({ { "KOVRA_ENC_DRAIN", "1" } });
                return contains(line, "KOVRA_ENC_DRAIN=1") && contains(line, "(1)");
            } },
        { "three active knobs are counted",
            [&] {
                return contains(
                    banner({ { "KOVRA_BWE", "1" }, { "KOVRA_CODEC", "h264" }, { "KOVRA_DEGRADE", "x" } }),
                    "(3)");
            } },
        { "an exported empty knob counts as set",
            [&] {
                return contains(banner({ { "KOVRA_BWE", "" } }), "KOVRA_BWE=(empty)");
            } },
        { "decoy: credentials are absent from the banner",
            [&] {
                const auto line = banner(decoys);
                return !contains(line, "KOVRA_AUTH_TOKEN") && !contains(line, "KOVRA_AUTH_BASE")
                    && !contains(line, secret);
            } },
        { "decoy: a credential-only env is still 'none'", [&] { return banner(decoys) == none; } },
        { "decoy: an unlisted knob is invisible, which is why `watched` must be updated in the same pass",
            [&] {
                return banner({ { "KOVRA_NOT_A_KNOB", "1" } }) == none;
            } },
        { "decoy: a URL with credentials in a watched knob renders as <set>",
            [&] { return contains(urlLine, "KOVRA_VT_PROPS=<set>"); } },
        { "decoy: the password of that URL is absent", [&] { return !contains(urlLine, password); } },
        { "a plain number still prints",
            [&] {
                return contains(banner({ { "KOVRA_VT_AVG_CAP_KBPS", "40000" } }), "=40000");
            } },
        { "a short bare word still prints",
            [&] {
                return contains(banner({ { "KOVRA_CODEC", "h264" } }), "KOVRA_CODEC=h264");
            } },
        { "a value with a space is withheld",
            [&] {
                return contains(banner({ { "KOVRA_CODEC", "h2 64" } }), "KOVRA_CODEC=<set>");
            } },
        { "an over-long value is withheld",
            [&] {
                return contains(banner({ { "KOVRA_RTC_LOG", std::string(40, 'v') } }), "KOVRA_RTC_LOG=<set>");
            } },
        { "the first call emits",
            [&] {
                {
                    std::lock_guard lock(onceLock);
                    emitted = false;
                }
                return bannerOnce().has_value();
            } },
        { "a second call (a reconnect) emits nothing", [&] { return !bannerOnce().has_value(); } },
        { "inert-control guard: the allowlist really holds the knobs the controls above rely on",
            [&] { return isWatched("KOVRA_ENC_DRAIN") && isWatched("KOVRA_VT_RATE_PIN"); } },
        { "inert-control guard: credentials are absent from the allowlist itself",
            [&] { return !isWatched("KOVRA_AUTH_TOKEN") && !isWatched("KOVRA_AUTH_BASE"); } },
    };
    int failed = 0;
    for (const auto& c : cases) {
        const bool ok = c.check();
        failed += ok ? 0 : 1;
        std::printf("  %s %s\n", ok ? "PASS" : "FAIL", c.name);
    }
    if (failed == 0)
        std::printf("SELFTEST PASS\n");
    else
        std::printf("SELFTEST FAIL (%d)\n", failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

} // namespace kovra::BenchKnobs
