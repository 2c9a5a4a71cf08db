#include "engine/streamer/capture_resolution.h"

#include <algorithm>

namespace kovra::CaptureResolution {

const std::vector<int>& fitTiers()
{
    static const std::vector<int> tiers { 1920, 2560, 2880, 3840 };
    return tiers;
}

Fit fitLongEdge(const std::vector<int64_t>& viewerNeeds, int viewerCount, int64_t nativeLongEdge)
{
    if (viewerCount <= 0)
        return { 0, "native (no viewers)" };
    std::vector<int64_t> kept;
    for (int64_t need : viewerNeeds) {
        if (need > 0)
            kept.push_back(need);
    }
    if (int64_t(kept.size()) < viewerCount)
        return { 0,
            "native (" + std::to_string(kept.size()) + " of " + std::to_string(viewerCount)
                + " viewers reported a size)" };
    const int64_t largest = kept.empty() ? 0 : *std::max_element(kept.begin(), kept.end());
    if (largest <= 0)
        return { 0, "native (no usable size)" };
    if (nativeLongEdge > 0 && largest >= nativeLongEdge)
        return { 0,
            "native (largest viewer shows " + std::to_string(largest) + " px, display is "
                + std::to_string(nativeLongEdge) + " px)" };
    const auto& tiers = fitTiers();
    const auto tier = std::find_if(tiers.begin(), tiers.end(), [&](int size) { return size >= largest; });
    if (tier == tiers.end() || (nativeLongEdge > 0 && *tier >= nativeLongEdge))
        return { 0, "native (largest viewer shows " + std::to_string(largest) + " px)" };
    return { *tier,
        "fit " + std::to_string(*tier) + " (largest viewer shows " + std::to_string(largest) + " px; "
            + std::to_string(kept.size()) + " of " + std::to_string(viewerCount) + " reported)" };
}

} // namespace kovra::CaptureResolution
