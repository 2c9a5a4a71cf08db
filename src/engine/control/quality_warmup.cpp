#include "engine/control/quality_warmup.h"

namespace kovra::CodecNegotiation {

bool qualityVerbIsAChoice(std::optional<int64_t> maxDim)
{
    return maxDim && *maxDim > 0;
}

int64_t effectiveMaxDim(std::optional<int64_t> requested, bool warmupPending, int64_t warmupLongEdge)
{
    if (qualityVerbIsAChoice(requested))
        return *requested;
    return warmupPending ? warmupLongEdge : 0;
}

} // namespace kovra::CodecNegotiation
