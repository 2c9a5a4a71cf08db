#include "parlane/agent/agent.h"

#include "parlane/participant/participant.h"
#include "parlane/support/logger.h"

namespace parlane {

std::string description(AgentState state)
{
    std::string text = toString(state);
    if (!text.empty())
        text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

std::string description(Agent::Error error)
{
    return error == Agent::Error::timeout ? "Agent did not connect to the room"
                                          : "Agent left the room unexpectedly";
}

std::string description(const Agent::State& state)
{
    struct Describe {
        std::string operator()(const Agent::Connecting& s) const
        {
            return std::string("connecting(buffering: ") + (s.buffering ? "true" : "false") + ")";
        }
        std::string operator()(const Agent::Connected& s) const
        {
            return "connected(agentState: " + toString(s.agentState)
                + ", audioTrack: " + (s.audioTrack ? "yes" : "none")
                + ", avatarVideoTrack: " + (s.avatarVideoTrack ? "yes" : "none") + ")";
        }
        std::string operator()(const Agent::Failed& s) const
        {
            return std::string("failed(error: ") + (s.error == Agent::Error::timeout ? "timeout" : "left")
                + ")";
        }
        std::string operator()(const Agent::Disconnected&) const { return "disconnected"; }
    };
    return std::visit(Describe {}, state);
}

namespace {

bool ready(AgentState state)
{
    return state == AgentState::listening || state == AgentState::speaking || state == AgentState::thinking;
}

} // namespace

bool Agent::isConnected() const
{
    const auto* connected = std::get_if<Connected>(&m_state);
    return connected && ready(connected->agentState);
}

bool Agent::canListen() const
{
    if (const auto* connecting = std::get_if<Connecting>(&m_state))
        return connecting->buffering;
    return isConnected();
}

bool Agent::isPending() const
{
    if (const auto* connecting = std::get_if<Connecting>(&m_state))
        return !connecting->buffering;
    const auto* connected = std::get_if<Connected>(&m_state);
    return connected
        && (connected->agentState == AgentState::idle || connected->agentState == AgentState::initializing);
}

bool Agent::isFinished() const
{
    return std::holds_alternative<Failed>(m_state) || std::holds_alternative<Disconnected>(m_state);
}

std::optional<AgentState> Agent::agentState() const
{
    const auto* connected = std::get_if<Connected>(&m_state);
    return connected ? std::optional<AgentState>(connected->agentState) : std::nullopt;
}

std::shared_ptr<Track> Agent::audioTrack() const
{
    const auto* connected = std::get_if<Connected>(&m_state);
    return connected ? connected->audioTrack : nullptr;
}

std::shared_ptr<Track> Agent::avatarVideoTrack() const
{
    const auto* connected = std::get_if<Connected>(&m_state);
    return connected ? connected->avatarVideoTrack : nullptr;
}

std::optional<Agent::Error> Agent::error() const
{
    const auto* failed = std::get_if<Failed>(&m_state);
    return failed ? std::optional<Error>(failed->error) : std::nullopt;
}

void Agent::connecting(bool buffering)
{
    setState(Connecting { buffering });
}

void Agent::connected(const Participant& participant)
{
    const auto worker = participant.avatarWorker();
    setState(Connected { participant.agentState(), participant.agentAudioTrack(),
        worker ? worker->firstCameraVideoTrack() : nullptr });
}

void Agent::failed(Error error)
{
    setState(Failed { error });
}

void Agent::disconnected()
{
    setState(Disconnected {});
}

void Agent::setState(State state)
{
    PARLANE_LOG_DEBUG("Agent", "state: " + description(m_state) + " \u2192 " + description(state));
    m_state = std::move(state);
}

} // namespace parlane
