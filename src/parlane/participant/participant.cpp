#include "parlane/participant/participant.h"

#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/notify_async.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/track_publication.h"
#include "parlane/support/client_utilities.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/hashing.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <nlohmann/json.hpp>

#include <sstream>

namespace parlane {

namespace {
constexpr const char* kParticipantLog = "Participant";

template <typename T> bool samePointees(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    return a->isEqual(b.get());
}

bool samePublications(const Participant::PublicationMap& a, const Participant::PublicationMap& b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& [sid, publication] : a) {
        auto it = b.find(sid);
        if (it == b.end() || !samePointees(publication, it->second))
            return false;
    }
    return true;
}

std::optional<Participant::Clock::time_point> timeSince1970(double seconds)
{
    return Participant::Clock::time_point(
        std::chrono::duration_cast<Participant::Clock::duration>(std::chrono::duration<double>(seconds)));
}
} // namespace

bool Participant::State::operator==(const State& other) const
{
    return sid == other.sid && identity == other.identity && name == other.name
        && audioLevel == other.audioLevel && isSpeaking == other.isSpeaking
        && lastSpokeAt == other.lastSpokeAt && metadata == other.metadata && joinedAt == other.joinedAt
        && kind == other.kind && state == other.state && connectionQuality == other.connectionQuality
        && permissions == other.permissions && samePublications(trackPublications, other.trackPublications)
        && attributes == other.attributes && agentAttributes == other.agentAttributes;
}

std::size_t Participant::State::hash() const
{
    Hasher hasher;
    hasher.combine(sid.has_value());
    if (sid)
        hasher.combine(sid->stringValue());
    hasher.combine(identity.has_value());
    if (identity)
        hasher.combine(identity->stringValue());
    hasher.combine(name).combine(static_cast<double>(audioLevel)).combine(isSpeaking);
    hasher.combine(lastSpokeAt.has_value());
    if (lastSpokeAt)
        hasher.combine(static_cast<long long>(lastSpokeAt->time_since_epoch().count()));
    hasher.combine(metadata);
    hasher.combine(joinedAt.has_value());
    if (joinedAt)
        hasher.combine(static_cast<long long>(joinedAt->time_since_epoch().count()));
    hasher.combine(static_cast<int>(kind)).combine(static_cast<int>(state));
    hasher.combine(static_cast<int>(connectionQuality)).combine(permissions.hash());
    // Unordered: sum of entry hashes so iteration order does not matter.
    std::size_t publications = 0;
    for (const auto& [sid, publication] : trackPublications)
        publications += std::hash<TrackSid> {}(sid) ^ (publication ? publication->hash() : 0);
    hasher.combine(publications);
    for (const auto& [key, value] : attributes)
        hasher.combine(key).combine(value);
    hasher.combine(agentAttributes.has_value());
    if (agentAttributes)
        hasher.combine(agentAttributes->hash());
    return hasher.finalize();
}

Participant::Participant(std::weak_ptr<Room> room, std::optional<Sid> sid, std::optional<Identity> identity)
    : m_delegates("ParticipantDelegate")
    , m_info(std::nullopt)
    , m_room(std::move(room))
    , m_state(State {})
    , m_internalState(InternalState {})
    , m_initialIdentity(identity)
{
    m_state.mutate([&](State& state) {
        state.sid = std::move(sid);
        state.identity = std::move(identity);
    });
}

Participant::~Participant() = default;

void Participant::installStateHandler()
{
    std::weak_ptr<Participant> weak = weak_from_this();
    m_state.setOnDidMutate([weak](const State& newState, const State& oldState) {
        if (auto self = weak.lock())
            self->onStateChanged(newState, oldState);
    });
}

void Participant::onStateChanged(const State& newState, const State& oldState)
{
    auto room = m_room.lock();
    if (!room)
        return;
    auto self = shared_from_this();

    if (newState.isSpeaking != oldState.isSpeaking) {
        m_delegates.notify([self](ParticipantDelegate& delegate) {
            delegate.participantDidUpdateIsSpeaking(self, self->isSpeaking());
        });
    }

    if (newState.metadata
        && ((!oldState.metadata && !newState.metadata->empty())
            || (oldState.metadata && *oldState.metadata != *newState.metadata))) {
        const std::string metadata = *newState.metadata;
        m_delegates.notify([self, metadata](ParticipantDelegate& delegate) {
            delegate.participantDidUpdateMetadata(self, metadata);
        });
        room->delegates().notify([room, self, metadata](RoomDelegate& delegate) {
            delegate.roomParticipantDidUpdateMetadata(*room, self, metadata);
        });
    }

    if (newState.name && (!oldState.name || *oldState.name != *newState.name)) {
        const std::string name = *newState.name;
        m_delegates.notify(
            [self, name](ParticipantDelegate& delegate) { delegate.participantDidUpdateName(self, name); });
        room->delegates().notify([room, self, name](RoomDelegate& delegate) {
            delegate.roomParticipantDidUpdateName(*room, self, name);
        });
    }

    if (newState.attributes != oldState.attributes) {
        const auto diff = computeAttributesDiff(oldState.attributes, newState.attributes);
        if (!diff.empty()) {
            m_delegates.notify([self, diff](ParticipantDelegate& delegate) {
                delegate.participantDidUpdateAttributes(self, diff);
            });
            room->delegates().notify([room, self, diff](RoomDelegate& delegate) {
                delegate.roomParticipantDidUpdateAttributes(*room, self, diff);
            });
        }
    }

    if (newState.state != oldState.state) {
        const ParticipantState state = newState.state;
        m_delegates.notify([self, state](ParticipantDelegate& delegate) {
            delegate.participantDidUpdateState(self, state);
        });
        room->delegates().notify([room, self, state](RoomDelegate& delegate) {
            delegate.roomParticipantDidUpdateState(*room, self, state);
        });

        if (m_initialIdentity) {
            const std::string identity = m_initialIdentity->stringValue();
            std::weak_ptr<Room> weakRoom = room;
            if (newState.state == ParticipantState::active && oldState.state != ParticipantState::active) {
                QMetaObject::invokeMethod(QCoreApplication::instance(),
                    kovra::platform::handedOver([weakRoom, identity] {
                        if (auto room = weakRoom.lock())
                            room->activeParticipantCompleters().completer(identity)->resume();
                    }),
                    Qt::QueuedConnection);
            } else if (oldState.state == ParticipantState::active
                && newState.state != ParticipantState::active) {
                QMetaObject::invokeMethod(QCoreApplication::instance(),
                    kovra::platform::handedOver([weakRoom, identity] {
                        auto room = weakRoom.lock();
                        if (!room)
                            return;
                        auto completer = room->activeParticipantCompleters().completer(identity);
                        completer->resumeThrowing(std::make_exception_ptr(ParlaneError(
                            ParlaneErrorType::participantRemoved, "Participant removed " + identity)));
                    }),
                    Qt::QueuedConnection);
            }
        }
    }

    if (newState.connectionQuality != oldState.connectionQuality) {
        m_delegates.notify([self](ParticipantDelegate& delegate) {
            delegate.participantDidUpdateConnectionQuality(self, self->connectionQuality());
        });
        room->delegates().notify([room, self](RoomDelegate& delegate) {
            delegate.roomParticipantDidUpdateConnectionQuality(*room, self, self->connectionQuality());
        });
    }

    m_objectWillChange.send();
    room->sendObjectWillChange();
}

// Getters.
std::optional<Participant::Sid> Participant::sid() const
{
    return m_state.get(&State::sid);
}
std::optional<Participant::Identity> Participant::identity() const
{
    return m_state.get(&State::identity);
}
std::optional<std::string> Participant::name() const
{
    return m_state.get(&State::name);
}
float Participant::audioLevel() const
{
    return m_state.get(&State::audioLevel);
}
bool Participant::isSpeaking() const
{
    return m_state.get(&State::isSpeaking);
}
std::optional<Participant::Clock::time_point> Participant::lastSpokeAt() const
{
    return m_state.get(&State::lastSpokeAt);
}
std::optional<std::string> Participant::metadata() const
{
    return m_state.get(&State::metadata);
}
std::map<std::string, std::string> Participant::attributes() const
{
    return m_state.get(&State::attributes);
}
ParticipantState Participant::state() const
{
    return m_state.get(&State::state);
}
ConnectionQuality Participant::connectionQuality() const
{
    return m_state.get(&State::connectionQuality);
}
ParticipantPermissions Participant::permissions() const
{
    return m_state.get(&State::permissions);
}
std::optional<Participant::Clock::time_point> Participant::joinedAt() const
{
    return m_state.get(&State::joinedAt);
}
Participant::Kind Participant::kind() const
{
    return m_state.get(&State::kind);
}
std::optional<AgentAttributes> Participant::agentAttributes() const
{
    return m_state.get(&State::agentAttributes);
}
Participant::PublicationMap Participant::trackPublications() const
{
    return m_state.get(&State::trackPublications);
}

std::vector<std::shared_ptr<TrackPublication>> Participant::audioTracks() const
{
    std::vector<std::shared_ptr<TrackPublication>> result;
    for (const auto& [sid, publication] : trackPublications()) {
        if (publication->kind() == Track::Kind::audio)
            result.push_back(publication);
    }
    return result;
}

std::vector<std::shared_ptr<TrackPublication>> Participant::videoTracks() const
{
    std::vector<std::shared_ptr<TrackPublication>> result;
    for (const auto& [sid, publication] : trackPublications()) {
        if (publication->kind() == Track::Kind::video)
            result.push_back(publication);
    }
    return result;
}

int Participant::clientProtocol() const
{
    const auto current = m_info.copy();
    return current && current->client_protocol() == 1 ? 1 : 0;
}

std::optional<zadivur::ParticipantInfo> Participant::info() const
{
    return m_info.copy();
}

std::vector<VideoCodec> Participant::enabledPublishVideoCodecs() const
{
    return m_internalState.get(&InternalState::enabledPublishVideoCodecs);
}

std::string Participant::id() const
{
    const auto current = sid();
    return std::string(className()) + "-" + (current ? current->stringValue() : std::to_string(hash()));
}

std::size_t Participant::hash() const
{
    return m_state.copy().hash();
}

bool Participant::isEqual(const Participant* other) const
{
    if (!other)
        return false;
    // The other object must be of this object's class or derived from it.
    const bool sameFamily = std::string(className()) == other->className();
    if (!sameFamily)
        return false;
    if (other == this)
        return true;
    return m_state.copy() == other->m_state.copy();
}

QCoro::Task<void> Participant::cleanUp(bool notify)
{
    auto self = shared_from_this();
    co_await unpublishAll(notify);
    // (Locals, not if-initialisers, around the awaits: GCC 12 coroutines mishandle the latter.)
    const std::shared_ptr<RemoteParticipant> remote = std::dynamic_pointer_cast<RemoteParticipant>(self);
    const std::shared_ptr<Room> room = m_room.lock();
    if (remote && room) {
        std::function<void(RoomDelegate&)> action = [room, remote](RoomDelegate& delegate) {
            delegate.roomParticipantDidDisconnect(*room, remote);
        };
        co_await notifyAsync(room->delegates(), std::move(action));
    }
    m_state.mutate([](State& state) { state = State {}; });
}

void Participant::cleanUp(bool notify, std::function<void()> completionHandler)
{
    auto self = shared_from_this();
    detachedDiscarding([self, notify, completionHandler](CancelToken) -> QCoro::Task<void> {
        co_await self->cleanUp(notify);
        if (completionHandler)
            completionHandler();
    });
}

void Participant::set(const zadivur::ParticipantInfo& info, ConnectionState /*connectionState*/)
{
    std::map<std::string, std::string> attributes(info.attributes().begin(), info.attributes().end());
    std::optional<AgentAttributes> agentAttributes;
    try {
        agentAttributes = AgentAttributes::fromJson(nlohmann::json(attributes));
    } catch (...) {
        agentAttributes.reset();
    }

    m_state.mutate([&](State& state) {
        state.sid = Sid(info.sid());
        state.identity = Identity(info.identity());
        state.name = info.name();
        state.metadata = info.metadata();
        state.kind = toParlaneType(info.kind());
        state.attributes = attributes;
        state.agentAttributes = agentAttributes;
        state.state = toParlaneType(info.state());
        if (info.joined_at_ms() != 0)
            state.joinedAt = timeSince1970(static_cast<double>(info.joined_at_ms()) / 1000.0);
        else if (info.joined_at() != 0)
            state.joinedAt = timeSince1970(static_cast<double>(info.joined_at()));
    });
    m_info.mutate([&](std::optional<zadivur::ParticipantInfo>& stored) { stored = info; });
    set(toParlaneType(info.permission()));
}

bool Participant::set(const ParticipantPermissions& permissions)
{
    if (this->permissions() == permissions)
        return false;
    m_state.mutate([&](State& state) { state.permissions = permissions; });
    return true;
}

void Participant::set(const std::vector<zadivur::Codec>& enabledPublishCodecs)
{
    std::string mimeTypes;
    for (const auto& codec : enabledPublishCodecs)
        mimeTypes += (mimeTypes.empty() ? "" : ", ") + codec.mime();
    PARLANE_LOG_DEBUG(kParticipantLog, "enabledPublishCodecs: " + mimeTypes);
    std::vector<VideoCodec> codecs;
    for (const auto& codec : enabledPublishCodecs) {
        if (const auto* known = VideoCodec::fromMimeType(codec.mime()))
            codecs.push_back(*known);
    }
    m_internalState.mutate([&](InternalState& state) { state.enabledPublishVideoCodecs = codecs; });
}

void Participant::add(const std::shared_ptr<TrackPublication>& publication)
{
    if (!publication)
        return;
    const TrackSid sid = publication->sid();
    m_state.mutate([&](State& state) { state.trackPublications.insert_or_assign(sid, publication); });
    if (auto track = publication->track())
        track->_state.mutate([&](Track::State& state) { state.sid = sid; });
}

std::shared_ptr<Room> Participant::requireRoom() const
{
    auto room = m_room.lock();
    if (!room) {
        PARLANE_LOG_ERROR(kParticipantLog, "The participant has no room");
        throw ParlaneError(ParlaneErrorType::invalidState, "The participant has no room");
    }
    return room;
}

Participant::Identity Participant::requireIdentity() const
{
    auto current = identity();
    if (!current) {
        PARLANE_LOG_ERROR(kParticipantLog, "The participant has no identity");
        throw ParlaneError(ParlaneErrorType::invalidState, "The participant has no identity");
    }
    return *current;
}

std::string description(Participant::Kind kind)
{
    switch (kind) {
    case Participant::Kind::unknown:
        return "unknown";
    case Participant::Kind::standard:
        return "standard";
    case Participant::Kind::ingress:
        return "ingress";
    case Participant::Kind::egress:
        return "egress";
    case Participant::Kind::sip:
        return "sip";
    case Participant::Kind::agent:
        return "agent";
    }
    return "unknown";
}

Participant::Kind toParlaneType(zadivur::ParticipantInfo::Kind kind)
{
    switch (kind) {
    case zadivur::ParticipantInfo::STANDARD:
        return Participant::Kind::standard;
    case zadivur::ParticipantInfo::INGRESS:
        return Participant::Kind::ingress;
    case zadivur::ParticipantInfo::EGRESS:
        return Participant::Kind::egress;
    case zadivur::ParticipantInfo::SIP:
        return Participant::Kind::sip;
    case zadivur::ParticipantInfo::AGENT:
        return Participant::Kind::agent;
    default:
        return Participant::Kind::unknown;
    }
}

ParticipantState toParlaneType(zadivur::ParticipantInfo::State state)
{
    switch (state) {
    case zadivur::ParticipantInfo::JOINING:
        return ParticipantState::joining;
    case zadivur::ParticipantInfo::JOINED:
        return ParticipantState::joined;
    case zadivur::ParticipantInfo::ACTIVE:
        return ParticipantState::active;
    case zadivur::ParticipantInfo::DISCONNECTED:
        return ParticipantState::disconnected;
    default:
        return ParticipantState::unknown;
    }
}

} // namespace parlane
