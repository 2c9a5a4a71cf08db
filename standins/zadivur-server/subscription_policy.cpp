#include "subscription_policy.h"

#include <algorithm>
#include <vector>

namespace kovra::zadivur_server {

bool subscriptionAllowed(const std::optional<zadivur::SubscriptionPermission>& permission,
    const std::string& subscriberSid, const std::string& subscriberIdentity, const std::string& trackSid)
{
    if (!permission || permission->all_participants())
        return true;
    for (const auto& p : permission->track_permissions()) {
        const bool bySid = !p.participant_sid().empty() && p.participant_sid() == subscriberSid;
        const bool byIdentity
            = !p.participant_identity().empty() && p.participant_identity() == subscriberIdentity;
        if (!bySid && !byIdentity)
            continue;
        if (p.all_tracks()
            || std::find(p.track_sids().begin(), p.track_sids().end(), trackSid) != p.track_sids().end())
            return true;
    }
    return false;
}

std::optional<zadivur::VideoQuality> chooseVideoLayer(
    const zadivur::TrackInfo& track, uint32_t width, uint32_t height, zadivur::VideoQuality quality)
{
    std::vector<zadivur::VideoLayer> layers(track.layers().begin(), track.layers().end());
    std::erase_if(layers, [](const auto& l) { return l.quality() == zadivur::OFF; });
    if (layers.size() < 2)
        return std::nullopt;
    std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) {
        return uint64_t(a.width()) * a.height() < uint64_t(b.width()) * b.height();
    });
    if (width > 0 || height > 0) {
        for (const auto& l : layers)
            if (l.width() >= width && l.height() >= height)
                return l.quality();
        return layers.back().quality();
    }
    std::optional<zadivur::VideoQuality> best;
    for (const auto& l : layers)
        if (l.quality() <= quality && (!best || l.quality() > *best))
            best = l.quality();
    return best ? *best : layers.front().quality();
}

} // namespace kovra::zadivur_server
