// End-to-end encryption for one room: a frame cryptor on every published and subscribed
// track whose publication is encrypted, state changes reported to the room's delegates,
// on/off, and the data-packet cryptor the data-channel pairs encrypt and decrypt with.
#pragma once

#include "parlane/core/room_delegate.h"
#include "parlane/e2ee/data_packet_cryptor.h"
#include "parlane/e2ee/e2ee_options.h"
#include "parlane/e2ee/frame_cryptor.h"
#include "parlane/support/state_sync.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/track_types.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

class Room;
class TrackPublication;
class LocalTrackPublication;
class RemoteTrackPublication;

/// Shared (std::shared_ptr); any thread may call it. Holds its room weakly.
class E2EEManager : public RoomDelegate, public std::enable_shared_from_this<E2EEManager> {
public:
    /// Bookkeeping key of a frame cryptor: the participant's identity and the track's sid.
    struct CryptorKey {
        std::string identity;
        std::string trackSid;
        auto operator<=>(const CryptorKey&) const = default;
    };
    struct State {
        bool enabled = true;
        std::map<CryptorKey, std::shared_ptr<FrameCryptor>> frameCryptors;
        std::map<std::shared_ptr<FrameCryptor>, std::shared_ptr<TrackPublication>> trackPublications;
        std::shared_ptr<DataPacketCryptor> dataCryptor;
    };

    static std::shared_ptr<E2EEManager> create(E2EEOptions e2eeOptions);
    static std::shared_ptr<E2EEManager> create(EncryptionOptions options);
    ~E2EEManager() override;

    const std::optional<E2EEOptions>& e2eeOptions() const { return m_e2eeOptions; }
    const std::optional<EncryptionOptions>& options() const { return m_options; }
    std::shared_ptr<BaseKeyProvider> keyProvider() const;
    EncryptionType frameEncryptionType() const;
    /// Enabled and made from EncryptionOptions.
    bool isDataChannelEncryptionEnabled() const;
    EncryptionType dataChannelEncryptionType() const;
    bool enabled() const;
    State state() const { return m_state.copy(); }

    /// Attaches to `room` (cleaning up first when it is another room), registers as its
    /// delegate, puts cryptors on its existing tracks and makes the data cryptor.
    void setup(const std::shared_ptr<Room>& room);
    void enableE2EE(bool enabled);
    /// Drops every cryptor; the room link, delegate registration and enabled flag stay.
    void cleanUp();

    void addRtpSender(
        const std::shared_ptr<LocalTrackPublication>& publication, const ParticipantIdentity& identity);
    void addRtpReceiver(
        const std::shared_ptr<RemoteTrackPublication>& publication, const ParticipantIdentity& identity);
    void addDataChannelCryptor();

    /// Encrypts for the local participant with the key provider's current key index.
    /// Throws ParlaneError: invalidState ("No room or local participant identity", "No data
    /// cryptor", or a negative key index), encryptionFailed ("Failed to encrypt data packet").
    EncryptedPacket encrypt(const Bytes& data);
    /// Throws ParlaneError: invalidState ("No data cryptor"), decryptionFailed ("Failed to decrypt data
    /// packet").
    Bytes handle(const EncryptedPacket& encryptedData, const std::string& participantIdentity);

    /// A frame cryptor's state change (through the delegate adapter).
    void frameCryptorDidStateChange(FrameCryptor& cryptor, const std::string& participantId, int state);

    // RoomDelegate
    void roomLocalParticipantDidPublishTrack(Room&, const std::shared_ptr<LocalParticipant>&,
        const std::shared_ptr<LocalTrackPublication>&) override;
    void roomLocalParticipantDidUnpublishTrack(Room&, const std::shared_ptr<LocalParticipant>&,
        const std::shared_ptr<LocalTrackPublication>&) override;
    void roomParticipantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>&) override;
    void roomParticipantDidUnsubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>&) override;

private:
    class DelegateAdapter;
    E2EEManager(std::optional<E2EEOptions> e2eeOptions, std::optional<EncryptionOptions> options);
    std::shared_ptr<DelegateAdapter> delegateAdapter();
    void addCryptor(std::shared_ptr<FrameCryptor> cryptor,
        const std::shared_ptr<TrackPublication>& publication, const ParticipantIdentity& identity);
    void removeCryptor(const std::optional<ParticipantIdentity>& identity, const TrackSid& sid);

    const std::optional<E2EEOptions> m_e2eeOptions;
    const std::optional<EncryptionOptions> m_options;
    StateSync<std::weak_ptr<Room>> m_room { {} };
    StateSync<std::shared_ptr<DelegateAdapter>> m_adapter { nullptr };
    StateSync<State> m_state { State {} };
};

} // namespace parlane
