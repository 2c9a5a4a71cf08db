#include "engine/streamer/link_stats_message.h"

#include <cmath>

namespace kovra::LinkStatMessage {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

const std::set<std::string>& allKeys()
{
    static const std::set<std::string> keys { "t", "v", "leg", "capFps", "encFps", "encMs", "w", "h",
        "limited", "targetKbps", "sentKbps", "bweKbps", "nack", "pli" };
    return keys;
}

nlohmann::json payload(const LinkStatSample& sample)
{
    nlohmann::json message = nlohmann::json::object();
    message["t"] = verb;
    message["v"] = version;
    if (const std::string leg = trimmed(sample.leg); !leg.empty())
        message["leg"] = leg;
    const auto putInt = [&](const char* key, const std::optional<int64_t>& value) {
        if (value)
            message[key] = *value;
    };
    putInt("capFps", sample.capFps);
    putInt("encFps", sample.encFps);
    if (sample.encMs && std::isfinite(*sample.encMs))
        message["encMs"] = std::round(*sample.encMs * 10) / 10;
    putInt("w", sample.w);
    putInt("h", sample.h);
    if (sample.limited && !trimmed(*sample.limited).empty())
        message["limited"] = *sample.limited;
    putInt("targetKbps", sample.targetKbps);
    putInt("sentKbps", sample.sentKbps);
    putInt("bweKbps", sample.bweKbps);
    putInt("nack", sample.nack);
    putInt("pli", sample.pli);
    return message;
}

} // namespace kovra::LinkStatMessage
