#include "parlane/codec/kovra_decoder_policy.h"

#include "parlane/codec/codec_switches.h"

#include <mutex>

namespace parlane {

namespace {
struct DecoderPolicyState {
    std::mutex lock;
    std::string lastFormat;
    std::string lastChroma;
    bool fallback = false;
};
DecoderPolicyState& decoderPolicy()
{
    static DecoderPolicyState s;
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
    std::lock_guard guard(decoderPolicy().lock);
    return decoderPolicy().lastFormat;
}

std::string KovraDecoderPolicy::lastStreamChroma()
{
    std::lock_guard guard(decoderPolicy().lock);
    return decoderPolicy().lastChroma;
}

void KovraDecoderPolicy::setLastStreamChroma(const std::string& chroma)
{
    std::lock_guard guard(decoderPolicy().lock);
    decoderPolicy().lastChroma = chroma;
}

bool KovraDecoderPolicy::fallbackEngaged()
{
    std::lock_guard guard(decoderPolicy().lock);
    return decoderPolicy().fallback;
}

void KovraDecoderPolicy::setLastFormat(const std::string& format)
{
    std::lock_guard guard(decoderPolicy().lock);
    decoderPolicy().lastFormat = format;
}

void KovraDecoderPolicy::setFallback(bool engaged)
{
    std::lock_guard guard(decoderPolicy().lock);
    decoderPolicy().fallback = engaged;
}

void KovraDecoderPolicy::clear()
{
    std::lock_guard guard(decoderPolicy().lock);
    decoderPolicy().fallback = false;
    decoderPolicy().lastFormat.clear();
    decoderPolicy().lastChroma.clear();
}

} // namespace parlane
