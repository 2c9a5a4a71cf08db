// The encryption manager without a server: which options turn data encryption on, the
// failures of encrypt/handle before set-up and after clean-up, and decryption through it.
#include "parlane/core/room.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace parlane;

namespace {

void expectError(const std::function<void()>& call, ParlaneErrorType type, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), type);
        EXPECT_EQ(error.message(), message);
    }
}

class StateRecorder final : public RoomDelegate {
public:
    void roomTrackPublicationDidUpdateE2EEState(
        Room&, const std::shared_ptr<TrackPublication>&, E2EEState) override
    {
        ++updates;
    }
    int updates = 0;
};

} // namespace

TEST(E2EEManagerTest, DataEncryptionFollowsTheOptionRecordAndTheEnabledFlag)
{
    auto provider = std::make_shared<BaseKeyProvider>(true, std::string("k"));
    auto frameOnly = E2EEManager::create(E2EEOptions(provider, EncryptionType::gcm));
    EXPECT_TRUE(frameOnly->enabled());
    EXPECT_FALSE(frameOnly->isDataChannelEncryptionEnabled());
    EXPECT_EQ(frameOnly->dataChannelEncryptionType(), EncryptionType::none);
    EXPECT_EQ(frameOnly->frameEncryptionType(), EncryptionType::gcm);
    EXPECT_EQ(frameOnly->keyProvider(), provider);

    auto both = E2EEManager::create(EncryptionOptions(provider, EncryptionType::gcm));
    EXPECT_TRUE(both->isDataChannelEncryptionEnabled());
    EXPECT_EQ(both->dataChannelEncryptionType(), EncryptionType::gcm);
    both->enableE2EE(false);
    EXPECT_FALSE(both->isDataChannelEncryptionEnabled());
    EXPECT_EQ(both->dataChannelEncryptionType(), EncryptionType::none);
    both->enableE2EE(true);
    EXPECT_EQ(both->dataChannelEncryptionType(), EncryptionType::gcm);
}

TEST(E2EEManagerTest, EncryptAndHandleFailUntilSetUpAndAfterCleanUp)
{
    kovra::test::TempHome home;
    const auto options = EncryptionOptions::sharedKey("k");
    auto manager = E2EEManager::create(options);
    expectError([&] { manager->encrypt("x"); }, ParlaneErrorType::invalidState,
        "No room or local participant identity");
    expectError([&] { manager->handle(EncryptedPacket {}, "alice"); }, ParlaneErrorType::invalidState,
        "No data cryptor");

    auto recorder = std::make_shared<StateRecorder>();
    auto room = Room::create(recorder);
    manager->setup(room);
    ASSERT_TRUE(manager->state().dataCryptor);
    // The local participant has no identity before a join.
    expectError([&] { manager->encrypt("x"); }, ParlaneErrorType::invalidState,
        "No room or local participant identity");

    DataPacketCryptor peer(0, options.keyProvider->rtcKeyProvider());
    const auto sealed = *peer.encrypt("alice", 0, "from alice");
    EXPECT_EQ(manager->handle(sealed, "alice"), "from alice");
    auto tampered = sealed;
    tampered.data[0] = static_cast<char>(tampered.data[0] ^ 1);
    expectError([&] { manager->handle(tampered, "alice"); }, ParlaneErrorType::decryptionFailed,
        "Failed to decrypt data packet");

    const auto before = manager->state().dataCryptor;
    manager->setup(room); // the same room: no clean-up, a fresh data cryptor
    EXPECT_NE(manager->state().dataCryptor, before);
    manager->cleanUp();
    EXPECT_FALSE(manager->state().dataCryptor);
    EXPECT_TRUE(manager->enabled());
    expectError([&] { manager->handle(sealed, "alice"); }, ParlaneErrorType::invalidState, "No data cryptor");

    // A state change for a cryptor the manager does not hold reaches no delegate.
    auto cryptor = FrameCryptor::forReceiver(
        std::make_shared<kovra::webrtc::RtpReceiver>(std::weak_ptr<kovra::webrtc::PeerConnectionImpl> {}, 0),
        "bob", 0, options.keyProvider->rtcKeyProvider());
    manager->frameCryptorDidStateChange(*cryptor, "bob", 3);
    room->delegates().flush();
    EXPECT_EQ(recorder->updates, 0);
}
