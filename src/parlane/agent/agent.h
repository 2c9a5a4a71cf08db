// The agent as an agent session sees it: waited for, present with its conversational state and
// tracks, failed, or gone; with the yes/no answers a user interface asks (may the user speak yet?).
#pragma once

#include "parlane/types/agent_attributes.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace parlane {

class Participant;
class Track;

/// "Idle", "Initializing", "Listening", "Speaking", "Thinking".
std::string description(AgentState state);

/// A plain value; its owner serialises changes. Every change of state is logged at debug level.
class Agent {
public:
    enum class Error { timeout, left };

    struct Connecting {
        bool buffering = false; // pre-connect audio is being recorded for the agent
        bool operator==(const Connecting&) const = default;
    };
    struct Connected {
        AgentState agentState = AgentState::idle;
        std::shared_ptr<Track> audioTrack;
        std::shared_ptr<Track> avatarVideoTrack;
        bool operator==(const Connected&) const = default;
    };
    struct Failed {
        Error error = Error::timeout;
        bool operator==(const Failed&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    using State = std::variant<Connecting, Connected, Failed, Disconnected>;

    /// Ready: present and listening, speaking or thinking.
    bool isConnected() const;
    /// Ready, or still connecting while the microphone is recorded for it.
    bool canListen() const;
    /// Connecting without recording, or present but idle or initializing.
    bool isPending() const;
    /// Failed or disconnected.
    bool isFinished() const;
    std::optional<AgentState> agentState() const;
    std::shared_ptr<Track> audioTrack() const;
    std::shared_ptr<Track> avatarVideoTrack() const;
    std::optional<Error> error() const;
    const State& state() const { return m_state; }

    // Used by the agent session; each replaces the state whatever it was.
    void connecting(bool buffering);
    /// From the participant's agent state, voice and its avatar worker's camera track.
    void connected(const Participant& participant);
    void failed(Error error);
    void disconnected();

    bool operator==(const Agent&) const = default;

private:
    void setState(State state);
    State m_state = Disconnected {};
};

/// "Agent did not connect to the room", "Agent left the room unexpectedly".
std::string description(Agent::Error error);
/// A readable form of a state, as the change log line shows it.
std::string description(const Agent::State& state);

} // namespace parlane
