// What an AI agent participant tells the room: its kind, its state attribute, the avatar worker
// publishing on its behalf and its voice.
#include "parlane/core/room.h"
#include "parlane/participant/participant.h"
#include "parlane/publications/track_publication.h"

namespace parlane {

bool Participant::isAgent() const
{
    return kind() == Kind::agent;
}

AgentState Participant::agentState() const
{
    const auto attributes = agentAttributes();
    return attributes && attributes->plAgentState ? *attributes->plAgentState : AgentState::idle;
}

std::string Participant::agentStateString() const
{
    return toString(agentState());
}

std::shared_ptr<Participant> Participant::avatarWorker() const
{
    auto currentRoom = room();
    const auto own = identity();
    if (!currentRoom || !own)
        return nullptr;
    for (const auto& [identity, participant] : currentRoom->allParticipants()) {
        const auto attributes = participant->agentAttributes();
        if (attributes && attributes->plPublishOnBehalf == own->stringValue())
            return participant;
    }
    return nullptr;
}

std::shared_ptr<Track> Participant::agentAudioTrack() const
{
    for (const auto& publication : audioTracks()) {
        if (publication->source() != Track::Source::microphone)
            continue;
        auto track = publication->track();
        return std::dynamic_pointer_cast<AudioTrackProtocol>(track) ? track : nullptr;
    }
    return nullptr;
}

} // namespace parlane
