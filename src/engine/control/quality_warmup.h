// The quality verb's warm-up rules, part of the codec negotiation's pure rules: whether an ask is
// the viewer's own choice and the long edge it comes to. Kept here so the verb reaches them.
#pragma once

#include <cstdint>
#include <optional>

namespace kovra::CodecNegotiation {

/// True when `maxDim` is present and above 0.
bool qualityVerbIsAChoice(std::optional<int64_t> maxDim);
/// The requested long edge when above 0, else the warm-up edge while a warm-up is pending, else 0.
int64_t effectiveMaxDim(std::optional<int64_t> requested, bool warmupPending, int64_t warmupLongEdge);

} // namespace kovra::CodecNegotiation
