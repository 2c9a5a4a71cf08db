#include "parlane/codec/kovra_still_signal.h"

#include "parlane/codec/codec_switches.h"
#include "parlane/codec/kovra_sharp_ladder.h"
#include "parlane/codec/kovra_video_policy.h"

#include <map>
#include <mutex>

namespace parlane {

namespace {

struct Slot {
    std::weak_ptr<const void> owner;
    kovra::platform::PixelBuffer::Ptr buffer;
    uint64_t seq = 0;
    double since = 0;
};

struct Registry {
    std::mutex lock;
    std::map<const void*, Slot> byOwner;
    uint64_t seqCounter = 0;
};

// Never destroyed: streamers still note frames from their destructors while statics go at exit.
Registry& registry()
{
    static auto* r = new Registry();
    return *r;
}

} // namespace

bool KovraStillSignal::wanted()
{
    if (const auto value = envValue("KOVRA_STILL_SHARPEN"))
        return *value == "1";
    return defaultsBool("kovraStillSharpen");
}

void KovraStillSignal::noteRealFrame(const std::shared_ptr<const void>& owner)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.byOwner.erase(owner.get());
}

uint64_t KovraStillSignal::markRepeat(const kovra::platform::PixelBuffer::Ptr& buffer, double stillSince,
    const std::shared_ptr<const void>& owner)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    for (auto it = r.byOwner.begin(); it != r.byOwner.end();)
        it = it->second.owner.expired() ? r.byOwner.erase(it) : std::next(it);
    auto it = r.byOwner.find(owner.get());
    if (it != r.byOwner.end() && it->second.owner.lock() == owner && it->second.buffer == buffer)
        return it->second.seq;
    ++r.seqCounter;
    r.byOwner[owner.get()] = Slot { owner, buffer, r.seqCounter, stillSince };
    return r.seqCounter;
}

std::optional<std::pair<uint64_t, double>> KovraStillSignal::lookup(
    const kovra::platform::PixelBuffer* buffer)
{
    if (!buffer)
        return std::nullopt;
    auto& r = registry();
    std::lock_guard guard(r.lock);
    for (const auto& [key, slot] : r.byOwner) {
        if (!slot.owner.expired() && slot.buffer.get() == buffer)
            return std::make_pair(slot.seq, slot.since);
    }
    return std::nullopt;
}

SharpSettings sharpSettingsFrom(const std::optional<std::string>& quality,
    const std::optional<std::string>& budgetMs, const std::optional<std::string>& holdMs)
{
    SharpSettings s;
    s.ladder = KovraSharpLadder::defaultLadder();
    if (quality) {
        if (auto ladder = KovraSharpLadder::parse(*quality))
            s.ladder = *ladder;
        else
            s.lines.push_back("KOVRA_STILL_SHARPEN_QUALITY='" + *quality
                + "' rejected (want 0.5...1.0, strictly highest first); using 0.90,0.80");
    }
    if (budgetMs) {
        const auto value = parseDecimal(*budgetMs);
        if (value && *value >= 50 && *value <= 2000)
            s.budgetMs = int(*value);
    }
    if (holdMs) {
        const auto value = parseDecimal(*holdMs);
        if (value && *value >= 0 && *value <= 30000)
            s.reentryHoldS = double(*value) / 1000.0;
    }
    return s;
}

const SharpSettings& processSharpSettings()
{
    static const SharpSettings settings = [] {
        auto s = sharpSettingsFrom(envValue("KOVRA_STILL_SHARPEN_QUALITY"),
            envValue("KOVRA_STILL_SHARPEN_BUDGET_MS"), envValue("KOVRA_STILL_SHARPEN_HOLD_MS"));
        for (const auto& line : s.lines)
            KovraVideoPolicy::log(line);
        return s;
    }();
    return settings;
}

} // namespace parlane
