#include "parlane/support/log_descriptions.h"

#include "parlane/support/client_utilities.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <limits>

namespace parlane {

namespace {

const char* trueFalse(bool value)
{
    return value ? "true" : "false";
}

template <typename T> std::string optionalText(const std::optional<T>& value)
{
    if (!value) {
        return "none";
    }
    if constexpr (std::is_floating_point_v<T>) {
        return shortestDecimal(*value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else {
        return std::to_string(*value);
    }
}

std::string enumName(const std::string& name, int value)
{
    return name.empty() ? std::to_string(value) : name;
}

} // namespace

std::string description(const zadivur::VideoLayer& layer)
{
    return "VideoLayer(quality: " + enumName(zadivur::VideoQuality_Name(layer.quality()), layer.quality())
        + ", dimensions: " + std::to_string(layer.width()) + "x" + std::to_string(layer.height())
        + ", bitrate: " + std::to_string(layer.bitrate()) + ")";
}

std::string description(const zadivur::AddTrackRequest& request)
{
    return "AddTrackRequest(cid: " + request.cid() + ", name: " + request.name()
        + ", type: " + enumName(zadivur::TrackType_Name(request.type()), request.type())
        + ", source: " + enumName(zadivur::TrackSource_Name(request.source()), request.source())
        + ", width: " + std::to_string(request.width()) + ", height: " + std::to_string(request.height())
        + ", muted: " + trueFalse(request.muted()) + ")";
}

// The layers and simulcast fields are deprecated in the protocol but still sent by servers and logged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string description(const zadivur::TrackInfo& info)
{
    std::string codecs;
    for (const auto& codec : info.codecs()) {
        std::string text;
        google::protobuf::TextFormat::Printer printer;
        printer.SetSingleLineMode(true);
        printer.PrintToString(codec, &text);
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        codecs += (codecs.empty() ? "" : ", ") + std::string("SimulcastCodecInfo(") + text + ")";
    }
    std::string layers;
    for (const auto& layer : info.layers()) {
        layers += (layers.empty() ? "" : ", ") + description(layer);
    }
    return "TrackInfo(sid: " + info.sid() + ", name: " + info.name()
        + ", type: " + enumName(zadivur::TrackType_Name(info.type()), info.type())
        + ", source: " + enumName(zadivur::TrackSource_Name(info.source()), info.source())
        + ", width: " + std::to_string(info.width()) + ", height: " + std::to_string(info.height())
        + ", isMuted: " + trueFalse(info.muted()) + ", simulcast: " + trueFalse(info.simulcast())
        + ", codecs: [" + codecs + "], layers: [" + layers + "])";
}

std::string description(const zadivur::SubscribedQuality& quality)
{
    return "SubscribedQuality(quality: "
        + enumName(zadivur::VideoQuality_Name(quality.quality()), quality.quality())
        + ", enabled: " + trueFalse(quality.enabled()) + ")";
}

std::string description(const zadivur::SubscribedCodec& codec)
{
    std::string qualities;
    for (const auto& quality : codec.qualities()) {
        qualities += (qualities.empty() ? "" : ", ") + description(quality);
    }
    return "SubscribedCodec(codec: " + codec.codec() + ", qualities: " + qualities + ")";
}

std::string description(const zadivur::ServerInfo& info)
{
    return "ServerInfo(edition: "
        + enumName(zadivur::ServerInfo::Edition_Name(info.edition()), info.edition()) + ", version: "
        + info.version() + ", protocol: " + std::to_string(info.protocol()) + ", region: " + info.region()
        + ", nodeID: " + info.node_id() + ", debugInfo: " + info.debug_info() + ")";
}

std::string description(const zadivur::SignalResponse& response)
{
    const auto* descriptor = response.GetDescriptor();
    const auto* oneof = descriptor->FindOneofByName("message");
    const auto* field = oneof ? response.GetReflection()->GetOneofFieldDescriptor(response, oneof) : nullptr;
    if (!field) {
        return "empty signal response";
    }
    std::string content;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        printer.PrintToString(response.GetReflection()->GetMessage(response, field), &content);
    } else {
        printer.PrintFieldValueToString(response, field, -1, &content);
    }
    while (!content.empty() && content.back() == ' ') {
        content.pop_back();
    }
    return "signal response " + field->name() + "(" + content + ")";
}

std::string toDebugString(const kovra::webrtc::RtpEncodingParameters& encoding)
{
    static constexpr const char* priorities[] = { "veryLow", "low", "medium", "high" };
    const auto priority = static_cast<std::size_t>(encoding.networkPriority);
    return "RtpEncodingParameters(rid: " + optionalText(encoding.rid) + ", isActive: "
        + trueFalse(encoding.isActive) + ", minBitrateBps: " + optionalText(encoding.minBitrateBps)
        + ", maxBitrateBps: " + optionalText(encoding.maxBitrateBps)
        + ", maxFramerate: " + optionalText(encoding.maxFramerate)
        + ", scaleResolutionDownBy: " + optionalText(encoding.scaleResolutionDownBy)
        + ", bitratePriority: " + shortestDecimal(encoding.bitratePriority)
        + ", networkPriority: " + (priority < 4 ? priorities[priority] : "unknown") + ")";
}

std::string toDebugString(const kovra::platform::CameraFormat& format)
{
    double lowest = std::numeric_limits<double>::infinity();
    double highest = 0;
    for (const auto& range : format.frameRateRanges) {
        lowest = std::min(lowest, range.minFrameRate);
        highest = std::max(highest, range.maxFrameRate);
    }
    if (format.frameRateRanges.empty()) {
        lowest = 0;
    }
    return "Format(fps: " + shortestDecimal(lowest) + "..." + shortestDecimal(highest) + ")";
}

} // namespace parlane
