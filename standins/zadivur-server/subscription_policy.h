// Who may receive a publisher's tracks, and which simulcast layer a subscriber's wish picks.
#pragma once

#include "zadivur_models.pb.h"
#include "zadivur_rtc.pb.h"

#include <optional>
#include <string>

namespace kovra::zadivur_server {

/// Whether the publisher's subscription permission lets one subscriber receive one of its tracks.
/// No permission sent yet means everyone may.
bool subscriptionAllowed(const std::optional<zadivur::SubscriptionPermission>& permission,
    const std::string& subscriberSid, const std::string& subscriberIdentity, const std::string& trackSid);

/// The layer of a simulcast track that fits a subscriber's wanted size (the smallest that covers it,
/// else the largest) or, without a size, its wanted quality (that one, else the nearest below, else
/// the lowest). nullopt when the track has fewer than two layers: there is nothing to choose.
std::optional<zadivur::VideoQuality> chooseVideoLayer(
    const zadivur::TrackInfo& track, uint32_t width, uint32_t height, zadivur::VideoQuality quality);

} // namespace kovra::zadivur_server
