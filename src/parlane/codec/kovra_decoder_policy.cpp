#include "parlane/codec/kovra_decoder_policy.h"

#include "parlane/codec/codec_switches.h"

#include <mutex>

namespace parlane {

namespace {
struct State {
    std::mutex lock;
    std::string lastFormat;
    std::string lastChroma;
    bool fallback = false;
};
State& state()
{
    static State s;
    return s;
}
} // namespace

bool KovraDecoderPolicy::enabled()
{
    if (envIs("KOVRA_STOCK_DECODER", "1"))
        return false;
    return !defaultsBool("kovra.decoder.stock");
}

std::string KovraDecoderPolicy::lastOutputFormat()
{
    std::lock_guard guard(state().lock);
    return state().lastFormat;
}

std::string KovraDecoderPolicy::lastStreamChroma()
{
    std::lock_guard guard(state().lock);
    return state().lastChroma;
}

void KovraDecoderPolicy::setLastStreamChroma(const std::string& chroma)
{
    std::lock_guard guard(state().lock);
    state().lastChroma = chroma;
}

bool KovraDecoderPolicy::fallbackEngaged()
{
    std::lock_guard guard(state().lock);
    return state().fallback;
}

void KovraDecoderPolicy::setLastFormat(const std::string& format)
{
    std::lock_guard guard(state().lock);
    state().lastFormat = format;
}

void KovraDecoderPolicy::setFallback(bool engaged)
{
    std::lock_guard guard(state().lock);
    state().fallback = engaged;
}

void KovraDecoderPolicy::clear()
{
    std::lock_guard guard(state().lock);
    state().fallback = false;
    state().lastFormat.clear();
    state().lastChroma.clear();
}

} // namespace parlane
