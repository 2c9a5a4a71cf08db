#include "parlane/e2ee/e2ee_manager.h"

#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/track/track.h"

namespace parlane {

namespace {
constexpr std::string_view kE2eeManagerLog = "E2EEManager";
constexpr int kAlgorithmGcm = 0;
} // namespace

class E2EEManager::DelegateAdapter final : public FrameCryptorDelegate {
public:
    explicit DelegateAdapter(std::weak_ptr<E2EEManager> target)
        : m_target(std::move(target))
    {
    }
    void frameCryptorDidStateChange(
        FrameCryptor& cryptor, const std::string& participantId, int state) override
    {
        if (auto target = m_target.lock())
            target->frameCryptorDidStateChange(cryptor, participantId, state);
    }

private:
    std::weak_ptr<E2EEManager> m_target;
};

E2EEManager::E2EEManager(std::optional<E2EEOptions> e2eeOptions, std::optional<EncryptionOptions> options)
    : m_e2eeOptions(std::move(e2eeOptions))
    , m_options(std::move(options))
{
}

E2EEManager::~E2EEManager() = default;

std::shared_ptr<E2EEManager> E2EEManager::create(E2EEOptions e2eeOptions)
{
    return std::shared_ptr<E2EEManager>(new E2EEManager(std::move(e2eeOptions), std::nullopt));
}

std::shared_ptr<E2EEManager> E2EEManager::create(EncryptionOptions options)
{
    return std::shared_ptr<E2EEManager>(new E2EEManager(std::nullopt, std::move(options)));
}

std::shared_ptr<BaseKeyProvider> E2EEManager::keyProvider() const
{
    return m_options ? m_options->keyProvider : m_e2eeOptions->keyProvider;
}

EncryptionType E2EEManager::frameEncryptionType() const
{
    if (m_options)
        return m_options->encryptionType;
    if (m_e2eeOptions)
        return m_e2eeOptions->encryptionType;
    return EncryptionType::none;
}

bool E2EEManager::enabled() const
{
    return m_state.get(&State::enabled);
}

bool E2EEManager::isDataChannelEncryptionEnabled() const
{
    return enabled() && m_options.has_value();
}

EncryptionType E2EEManager::dataChannelEncryptionType() const
{
    return isDataChannelEncryptionEnabled() ? m_options->encryptionType : EncryptionType::none;
}

std::shared_ptr<E2EEManager::DelegateAdapter> E2EEManager::delegateAdapter()
{
    std::weak_ptr<E2EEManager> weak = weak_from_this();
    return m_adapter.mutate([&](std::shared_ptr<DelegateAdapter>& adapter) {
        if (!adapter)
            adapter = std::make_shared<DelegateAdapter>(weak);
        return adapter;
    });
}

void E2EEManager::setup(const std::shared_ptr<Room>& room)
{
    if (!room)
        return;
    const auto current = m_room.copy().lock();
    if (current != room)
        cleanUp();
    m_room.mutate([&](std::weak_ptr<Room>& slot) { slot = room; });
    room->add(std::static_pointer_cast<RoomDelegate>(shared_from_this()));

    auto local = room->localParticipant();
    if (local) {
        if (const auto identity = local->identity()) {
            for (const auto& [sid, publication] : local->trackPublications()) {
                if (auto localPublication = std::dynamic_pointer_cast<LocalTrackPublication>(publication))
                    addRtpSender(localPublication, *identity);
            }
        }
    }
    for (const auto& [identity, participant] : room->remoteParticipants()) {
        const auto participantIdentity = participant ? participant->identity() : std::nullopt;
        if (!participantIdentity)
            continue;
        for (const auto& [sid, publication] : participant->trackPublications()) {
            if (auto remotePublication = std::dynamic_pointer_cast<RemoteTrackPublication>(publication))
                addRtpReceiver(remotePublication, *participantIdentity);
        }
    }
    addDataChannelCryptor();
}

void E2EEManager::addDataChannelCryptor()
{
    const auto provider = keyProvider();
    m_state.mutate([&](State& state) {
        state.dataCryptor = std::make_shared<DataPacketCryptor>(kAlgorithmGcm, provider->rtcKeyProvider());
    });
}

void E2EEManager::enableE2EE(bool enabled)
{
    m_state.mutate([&](State& state) {
        state.enabled = enabled;
        for (auto& [key, cryptor] : state.frameCryptors)
            cryptor->setEnabled(enabled);
    });
}

void E2EEManager::cleanUp()
{
    m_state.mutate([](State& state) {
        for (auto& [key, cryptor] : state.frameCryptors)
            cryptor->setDelegate({});
        state.frameCryptors.clear();
        state.trackPublications.clear();
        state.dataCryptor.reset();
    });
}

void E2EEManager::addCryptor(std::shared_ptr<FrameCryptor> cryptor,
    const std::shared_ptr<TrackPublication>& publication, const ParticipantIdentity& identity)
{
    if (!cryptor) {
        PARLANE_LOG_WARNING(kE2eeManagerLog, "No frame cryptor to add, skipping...");
        return;
    }
    cryptor->setDelegate(std::static_pointer_cast<FrameCryptorDelegate>(delegateAdapter()));
    const CryptorKey key { identity.stringValue(), publication->sid().stringValue() };
    m_state.mutate([&](State& state) {
        if (auto old = state.frameCryptors.find(key); old != state.frameCryptors.end()) {
            state.trackPublications.erase(old->second);
            old->second->setDelegate({});
        }
        state.frameCryptors[key] = cryptor;
        state.trackPublications[cryptor] = publication;
        cryptor->setEnabled(state.enabled);
    });
}

namespace {

/// The track's RTP sender or receiver (`end`, called `name` in the log) a frame cryptor goes on, or
/// null with a warning when the publication is not encrypted or its track has none yet.
template <class Publication, class End>
std::shared_ptr<End> cryptorEnd(const std::shared_ptr<Publication>& publication,
    std::shared_ptr<End> Track::State::*end, std::string_view name)
{
    if (!publication)
        return nullptr;
    if (publication->encryptionType() == EncryptionType::none) {
        PARLANE_LOG_WARNING(kE2eeManagerLog, "encryptionType is none, skipping creating frame cryptor...");
        return nullptr;
    }
    const auto track = publication->track();
    auto found = track ? track->_state.get(end) : nullptr;
    if (!found)
        PARLANE_LOG_WARNING(kE2eeManagerLog,
            "The track has no " + std::string(name) + ", skipping creating frame cryptor...");
    return found;
}

} // namespace

void E2EEManager::addRtpSender(
    const std::shared_ptr<LocalTrackPublication>& publication, const ParticipantIdentity& identity)
{
    if (const auto sender = cryptorEnd(publication, &Track::State::rtpSender, "sender"))
        addCryptor(FrameCryptor::forSender(
                       sender, identity.stringValue(), kAlgorithmGcm, keyProvider()->rtcKeyProvider()),
            publication, identity);
}

void E2EEManager::addRtpReceiver(
    const std::shared_ptr<RemoteTrackPublication>& publication, const ParticipantIdentity& identity)
{
    if (const auto receiver = cryptorEnd(publication, &Track::State::rtpReceiver, "receiver"))
        addCryptor(FrameCryptor::forReceiver(
                       receiver, identity.stringValue(), kAlgorithmGcm, keyProvider()->rtcKeyProvider()),
            publication, identity);
}

void E2EEManager::removeCryptor(const std::optional<ParticipantIdentity>& identity, const TrackSid& sid)
{
    if (!identity)
        return;
    const CryptorKey key { identity->stringValue(), sid.stringValue() };
    m_state.mutate([&](State& state) {
        const auto found = state.frameCryptors.find(key);
        if (found == state.frameCryptors.end())
            return;
        found->second->setDelegate({});
        found->second->setEnabled(false);
        state.trackPublications.erase(found->second);
        state.frameCryptors.erase(found);
    });
}

void E2EEManager::roomLocalParticipantDidPublishTrack(Room&,
    const std::shared_ptr<LocalParticipant>& participant,
    const std::shared_ptr<LocalTrackPublication>& publication)
{
    if (!participant || !publication)
        return;
    if (const auto identity = participant->identity())
        addRtpSender(publication, *identity);
}

void E2EEManager::roomLocalParticipantDidUnpublishTrack(Room&,
    const std::shared_ptr<LocalParticipant>& participant,
    const std::shared_ptr<LocalTrackPublication>& publication)
{
    if (participant && publication)
        removeCryptor(participant->identity(), publication->sid());
}

void E2EEManager::roomParticipantDidSubscribeTrack(Room&,
    const std::shared_ptr<RemoteParticipant>& participant,
    const std::shared_ptr<RemoteTrackPublication>& publication)
{
    if (!participant || !publication)
        return;
    if (const auto identity = participant->identity())
        addRtpReceiver(publication, *identity);
}

void E2EEManager::roomParticipantDidUnsubscribeTrack(Room&,
    const std::shared_ptr<RemoteParticipant>& participant,
    const std::shared_ptr<RemoteTrackPublication>& publication)
{
    if (participant && publication)
        removeCryptor(participant->identity(), publication->sid());
}

void E2EEManager::frameCryptorDidStateChange(
    FrameCryptor& cryptor, const std::string& participantId, int state)
{
    auto room = m_room.copy().lock();
    if (!room) {
        PARLANE_LOG_WARNING(kE2eeManagerLog, "The room is gone");
        return;
    }
    std::shared_ptr<TrackPublication> publication;
    m_state.read([&](const State& s) {
        for (const auto& [held, served] : s.trackPublications) {
            if (held.get() == &cryptor)
                publication = served;
        }
    });
    if (!publication) {
        PARLANE_LOG_WARNING(kE2eeManagerLog, "No publication for the frame cryptor");
        return;
    }
    PARLANE_LOG_DEBUG(kE2eeManagerLog,
        "frameCryptor didStateChangeWithParticipantId " + participantId + " with state "
            + std::to_string(state));
    const E2EEState e2eeState = e2eeStateFromFrameCryptorState(state);
    std::weak_ptr<Room> weakRoom = room;
    room->delegates().notify([weakRoom, publication, e2eeState](RoomDelegate& delegate) {
        if (auto alive = weakRoom.lock())
            delegate.roomTrackPublicationDidUpdateE2EEState(*alive, publication, e2eeState);
    });
}

EncryptedPacket E2EEManager::encrypt(const Bytes& data)
{
    auto room = m_room.copy().lock();
    const auto local = room ? room->localParticipant() : nullptr;
    const auto identity = local ? local->identity() : std::nullopt;
    if (!identity)
        throw ParlaneError(ParlaneErrorType::invalidState, "No room or local participant identity");
    const auto cryptor = m_state.get(&State::dataCryptor);
    if (!cryptor)
        throw ParlaneError(ParlaneErrorType::invalidState, "No data cryptor");
    const std::int32_t index = keyProvider()->getCurrentKeyIndex();
    if (index < 0)
        throw ParlaneError(ParlaneErrorType::invalidState, "Negative key index " + std::to_string(index));
    auto packet = cryptor->encrypt(identity->stringValue(), static_cast<std::uint32_t>(index), data);
    if (!packet)
        throw ParlaneError(ParlaneErrorType::encryptionFailed, "Failed to encrypt data packet");
    return std::move(*packet);
}

Bytes E2EEManager::handle(const EncryptedPacket& encryptedData, const std::string& participantIdentity)
{
    const auto cryptor = m_state.get(&State::dataCryptor);
    if (!cryptor)
        throw ParlaneError(ParlaneErrorType::invalidState, "No data cryptor");
    auto plain = cryptor->decrypt(participantIdentity, encryptedData);
    if (!plain)
        throw ParlaneError(ParlaneErrorType::decryptionFailed, "Failed to decrypt data packet");
    return std::move(*plain);
}

} // namespace parlane
