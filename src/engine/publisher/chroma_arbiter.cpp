#include "engine/publisher/chroma_arbiter.h"

#include "parlane/codec/kovra_video_policy.h"

#include <mutex>

namespace kovra::ChromaArbiter {

namespace {

struct ArbiterState {
    std::mutex lock;
    std::map<std::string, Entry> byLeg;
};

ArbiterState& arbiterState()
{
    static ArbiterState state;
    return state;
}

template <typename Change> Verdict changeAndApply(Change change)
{
    auto& state = arbiterState();
    Verdict verdict;
    {
        std::lock_guard guard(state.lock);
        change(state.byLeg);
        verdict = resolve(state.byLeg);
    }
    parlane::KovraVideoPolicy::set(verdict.c444, verdict.ten);
    return verdict;
}

} // namespace

Verdict resolve(const std::map<std::string, Entry>& entries)
{
    Verdict verdict;
    bool any444 = false, anyTen = false, block444 = false, blockTen = false;
    for (const auto& [leg, e] : entries) {
        any444 = any444 || e.c444;
        anyTen = anyTen || e.ten;
        block444 = block444 || (e.h265 && !e.c444);
        blockTen = blockTen || (e.h265 && !e.ten);
    }
    verdict.c444 = any444 && !block444;
    verdict.ten = anyTen && !blockTen;
    return verdict;
}

Verdict declare(const std::string& leg, bool h265, bool chroma444, bool tenBit)
{
    return changeAndApply([&](std::map<std::string, Entry>& byLeg) {
        byLeg[leg] = { h265, chroma444, tenBit };
    });
}

Verdict withdraw(const std::string& leg)
{
    return changeAndApply([&](std::map<std::string, Entry>& byLeg) { byLeg.erase(leg); });
}

Verdict inForce()
{
    auto& state = arbiterState();
    std::lock_guard guard(state.lock);
    return resolve(state.byLeg);
}

void resetForTests()
{
    auto& state = arbiterState();
    std::lock_guard guard(state.lock);
    state.byLeg.clear();
}

} // namespace kovra::ChromaArbiter
