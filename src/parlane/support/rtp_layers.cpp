#include "parlane/support/rtp_layers.h"

#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/types/video_quality.h"

#include <QString>

namespace parlane {

using kovra::webrtc::RtpCodecCapability;
using kovra::webrtc::RtpEncodingParameters;

namespace {

int rank(zadivur::VideoQuality quality)
{
    switch (quality) {
    case zadivur::HIGH:
        return 3;
    case zadivur::MEDIUM:
        return 2;
    case zadivur::LOW:
        return 1;
    default:
        return 0;
    }
}

std::optional<std::string> layerName(zadivur::VideoQuality quality)
{
    switch (quality) {
    case zadivur::LOW:
        return "q";
    case zadivur::MEDIUM:
        return "h";
    case zadivur::HIGH:
        return "f";
    default:
        return std::nullopt;
    }
}

std::string qualityText(zadivur::VideoQuality quality)
{
    return QString::fromStdString(zadivur::VideoQuality_Name(quality)).toLower().toStdString();
}

std::string lowered(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

void logLayer(zadivur::VideoQuality quality, bool enabled)
{
    PARLANE_LOG_INFO("RtpSender",
        "Setting layer " + qualityText(quality) + " to "
            + (enabled ? std::string("true") : std::string("false")));
}

} // namespace

zadivur::VideoQuality highest(const SubscribedQualities& qualities)
{
    zadivur::VideoQuality result = zadivur::OFF;
    for (const auto& entry : qualities) {
        if (entry.enabled() && rank(entry.quality()) > rank(result)) {
            result = entry.quality();
        }
    }
    return result;
}

bool applySubscribedQualities(
    std::vector<RtpEncodingParameters>& encodings, const SubscribedQualities& qualities)
{
    if (!encodings.empty() && scalabilityModeFromString(encodings.front().scalabilityMode)) {
        const bool wanted = highest(qualities) != zadivur::OFF;
        if (encodings.front().isActive == wanted) {
            return false;
        }
        encodings.front().isActive = wanted;
        return true;
    }
    bool changed = false;
    for (const auto& entry : qualities) {
        const auto rid = layerName(entry.quality());
        if (!rid) {
            continue;
        }
        const auto encoding = std::find_if(encodings.begin(), encodings.end(),
            [&](const RtpEncodingParameters& e) { return e.rid && *e.rid == *rid; });
        if (encoding == encodings.end()) {
            continue;
        }
        if (encoding->isActive != entry.enabled()) {
            encoding->isActive = entry.enabled();
            logLayer(entry.quality(), entry.enabled());
            changed = true;
        }
    }
    if (encodings.size() == 1 && !qualities.empty()) {
        const auto& first = qualities.front();
        if (encodings.front().isActive != first.enabled()) {
            encodings.front().isActive = first.enabled();
            logLayer(first.quality(), first.enabled());
            changed = true;
        }
    }
    return changed;
}

void setSubscribedQualities(kovra::webrtc::RtpSender& sender, const SubscribedQualities& qualities)
{
    try {
        auto parameters = sender.parameters();
        if (applySubscribedQualities(parameters.encodings, qualities)) {
            sender.setParameters(parameters);
        }
    } catch (const std::exception& error) {
        PARLANE_LOG_ERROR("RtpSender", std::string("Failed to set layer activation: ") + error.what());
    }
}

std::vector<RtpCodecCapability> orderCodecPreferences(const std::vector<RtpCodecCapability>& capabilities,
    const VideoCodec& preferred, const std::optional<VideoCodec>& except)
{
    std::vector<RtpCodecCapability> result;
    for (const auto& capability : capabilities) {
        if (lowered(capability.name) == preferred.name()) {
            result.push_back(capability);
        }
    }
    for (const auto& capability : capabilities) {
        const auto name = lowered(capability.name);
        if (name != preferred.name() && !(except && name == except->name())) {
            result.push_back(capability);
        }
    }
    return result;
}

void setPreferredVideoCodec(kovra::webrtc::RtpTransceiver& transceiver,
    const std::vector<RtpCodecCapability>& capabilities, const VideoCodec& preferred,
    const std::optional<VideoCodec>& except)
{
    try {
        transceiver.setCodecPreferences(orderCodecPreferences(capabilities, preferred, except));
    } catch (...) {
        throw ParlaneError(ParlaneErrorType::webRTC, std::string("Failed to set codec preferences"),
            std::current_exception());
    }
    const auto readBack = transceiver.codecPreferences();
    std::string text;
    for (const auto& codec : readBack) {
        text += (text.empty() ? "" : ", ") + codec.mimeType();
        for (const auto& [key, value] : codec.parameters) {
            text += " " + key + "=" + value;
        }
    }
    PARLANE_LOG_DEBUG("RtpTransceiver", "codecPreferences set: " + text);
    if (readBack.empty() || lowered(readBack.front().name) != preferred.name()) {
        PARLANE_LOG_ERROR("RtpTransceiver", std::string("Preferred codec is not first of codecPreferences"));
    }
}

} // namespace parlane
