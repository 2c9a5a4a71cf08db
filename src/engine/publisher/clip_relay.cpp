#include "engine/publisher/clip_relay.h"

#include "engine/input/clipboard_messages.h"

namespace kovra {

std::optional<std::vector<std::string>> ClipRelay::destinations(bool leaseOn,
    const std::vector<std::string>& viewers,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& counted)
{
    if (!leaseOn)
        return std::vector<std::string> {};
    const auto targets = counted ? counted(viewers) : viewers;
    if (targets.size() == viewers.size())
        return std::vector<std::string> {};
    if (targets.empty())
        return std::nullopt;
    return targets;
}

ClipRelay::ImageMessages ClipRelay::image(const std::string& png, const std::string& id)
{
    ImageMessages out;
    out.messages = ClipMessages::image(png, id);
    if (out.messages.size() > 1 || (!out.messages.empty() && out.messages.front().value("t", "") == "chunk"))
        out.logLine = "clip: image " + std::to_string(png.size()) + " bytes → "
            + std::to_string(out.messages.size()) + " chunk packets id=" + id;
    return out;
}

nlohmann::json ClipRelay::agentMessage(const AgentStateEvent& event)
{
    const char* state = "idle";
    switch (event.state) {
    case AgentStateEvent::State::working:
        state = "working";
        break;
    case AgentStateEvent::State::needsInput:
        state = "needs_input";
        break;
    case AgentStateEvent::State::done:
        state = "done";
        break;
    case AgentStateEvent::State::idle:
        break;
    }
    nlohmann::json message { { "t", "agent" }, { "state", state }, { "app", event.app },
        { "bundle", event.bundle }, { "detail", event.detail } };
    if (!event.next.empty())
        message["next"] = event.next;
    return message;
}

} // namespace kovra
