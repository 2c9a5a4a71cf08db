// Data-packet and frame encryption with real AES-GCM: round trips, a packet sealed by an
// independent implementation, wrong keys, tampering, ratchet windows and failure tolerance.
#include "parlane/e2ee/data_packet_cryptor.h"
#include "parlane/e2ee/frame_cryptor.h"
#include "parlane/e2ee/key_provider.h"
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

using namespace parlane;

namespace {

std::string cryptorUnhex(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::shared_ptr<FrameCryptorKeyProvider> cryptorProvider(
    const std::string& key, std::int32_t window = 0, std::int32_t tolerance = -1)
{
    KeyProviderOptions options;
    options.ratchetWindowSize = window;
    options.failureTolerance = tolerance;
    BaseKeyProvider provider(options);
    provider.setKey(key);
    return provider.rtcKeyProvider();
}

class RecordingDelegate final : public FrameCryptorDelegate {
public:
    void frameCryptorDidStateChange(FrameCryptor&, const std::string& participantId, int state) override
    {
        states.push_back(state);
        lastParticipant = participantId;
    }
    std::vector<int> states;
    std::string lastParticipant;
};

} // namespace

TEST(DataPacketCryptorTest, RoundTripsAndOpensAnIndependentlySealedPacket)
{
    DataPacketCryptor sender(0, cryptorProvider("secret"));
    DataPacketCryptor receiver(0, cryptorProvider("secret"));
    const auto packet = sender.encrypt("alice", 0, "hello, kovra");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->iv.size(), 12u);
    EXPECT_EQ(packet->data.size(), std::string("hello, kovra").size() + 16);
    EXPECT_EQ(receiver.decrypt("alice", *packet), "hello, kovra");
    const auto again = sender.encrypt("alice", 0, "hello, kovra");
    ASSERT_TRUE(again);
    EXPECT_NE(again->iv, packet->iv); // a fresh IV every time

    // AES-128-GCM over "hello, kovra", IV 00..0b, key PBKDF2("secret"), sealed by Python.
    const EncryptedPacket foreign { cryptorUnhex("3edc04204f40e6fa1d5299d8f1d2c96273e3e0b411252489265e4dc3"),
        cryptorUnhex("000102030405060708090a0b"), 0 };
    EXPECT_EQ(receiver.decrypt("bob", foreign), "hello, kovra");
}

TEST(DataPacketCryptorTest, RefusesWhatDoesNotAuthenticate)
{
    DataPacketCryptor sender(0, cryptorProvider("secret"));
    const auto packet = *sender.encrypt("alice", 0, "payload");
    struct Case {
        const char* name;
        EncryptedPacket packet;
        std::string key;
    };
    EncryptedPacket flipped = packet;
    flipped.data[0] = static_cast<char>(flipped.data[0] ^ 1);
    EncryptedPacket badTag = packet;
    badTag.data.back() = static_cast<char>(badTag.data.back() ^ 0x80);
    EncryptedPacket shortIv = packet;
    shortIv.iv.resize(8);
    EncryptedPacket truncated = packet;
    truncated.data.resize(10);
    EncryptedPacket otherIndex = packet;
    otherIndex.keyIndex = 3;
    EncryptedPacket hugeIndex = packet;
    hugeIndex.keyIndex = 0x80000000u;
    const Case cases[] = {
        { "wrong key", packet, "not the secret" },
        { "flipped ciphertext", flipped, "secret" },
        { "bad tag", badTag, "secret" },
        { "short iv", shortIv, "secret" },
        { "shorter than a tag", truncated, "secret" },
        { "no key at that index", otherIndex, "secret" },
        { "index beyond int32", hugeIndex, "secret" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataPacketCryptor receiver(0, cryptorProvider(c.key));
        EXPECT_FALSE(receiver.decrypt("alice", c.packet));
    }
    EXPECT_FALSE(
        DataPacketCryptor(1, cryptorProvider("secret")).encrypt("alice", 0, "x")); // unknown algorithm
    EXPECT_FALSE(DataPacketCryptor(0, cryptorProvider("secret")).encrypt("alice", 4, "x")); // no key at 4
}

TEST(DataPacketCryptorTest, RatchetWindowCatchesUpAndToleranceRetiresAKey)
{
    BaseKeyProvider senderKeys(true, std::string("secret"));
    senderKeys.ratchetKey();
    senderKeys.ratchetKey(); // the sender is two ratchets ahead
    DataPacketCryptor sender(0, senderKeys.rtcKeyProvider());
    const auto packet = *sender.encrypt("alice", 0, "ahead");

    EXPECT_FALSE(DataPacketCryptor(0, cryptorProvider("secret", 1)).decrypt("alice", packet));
    auto catching = cryptorProvider("secret", 2);
    DataPacketCryptor receiver(0, catching);
    EXPECT_EQ(receiver.decrypt("alice", packet), "ahead");
    EXPECT_EQ(catching->exportSharedKey(0), senderKeys.exportKey()); // the ratcheted key is kept
    EXPECT_EQ(receiver.decrypt("alice", *sender.encrypt("alice", 0, "next")), "next");

    auto strict = cryptorProvider("wrong", 0, 1);
    DataPacketCryptor strictReceiver(0, strict);
    EXPECT_FALSE(strictReceiver.decrypt("alice", packet));
    EXPECT_TRUE(strict->keySet("alice", 0)); // one failure is tolerated
    EXPECT_FALSE(strictReceiver.decrypt("alice", packet));
    EXPECT_FALSE(strict->keySet("alice", 0)); // the second retires the key...
    strict->setSharedKey("fresh", 0);
    EXPECT_TRUE(strict->keySet("alice", 0)); // ...until a new one is set
}

TEST(FrameCryptorTest, EncryptsDecryptsAndReportsStateChanges)
{
    auto keys = cryptorProvider("secret");
    auto sender
        = std::make_shared<kovra::webrtc::RtpSender>(std::weak_ptr<kovra::webrtc::PeerConnectionImpl> {}, 0);
    auto receiver = std::make_shared<kovra::webrtc::RtpReceiver>(
        std::weak_ptr<kovra::webrtc::PeerConnectionImpl> {}, 0);
    EXPECT_FALSE(FrameCryptor::forSender(nullptr, "alice", 0, keys));
    EXPECT_FALSE(FrameCryptor::forSender(sender, "alice", 1, keys));
    auto encryptor = FrameCryptor::forSender(sender, "alice", 0, keys);
    auto decryptor = FrameCryptor::forReceiver(receiver, "alice", 0, cryptorProvider("secret"));
    ASSERT_TRUE(encryptor && decryptor);
    auto events = std::make_shared<RecordingDelegate>();
    decryptor->setDelegate(events);

    const std::string frame = "\x00\x00\x00\x01 an encoded frame";
    EXPECT_EQ(encryptor->encryptFrame(frame), frame); // disabled: frames pass unchanged
    encryptor->setEnabled(true);
    decryptor->setEnabled(true);
    const auto sealed = encryptor->encryptFrame(frame);
    ASSERT_TRUE(sealed);
    EXPECT_NE(*sealed, frame);
    EXPECT_EQ(sealed->size(), frame.size() + 16 + 12 + 2);
    EXPECT_EQ(decryptor->decryptFrame(*sealed), frame);
    EXPECT_EQ(decryptor->decryptFrame(std::string("clear frame") + defaultMagicBytes), "clear frame");

    auto tampered = *sealed;
    tampered[1] = static_cast<char>(tampered[1] ^ 0x10);
    EXPECT_FALSE(decryptor->decryptFrame(tampered));
    EXPECT_FALSE(decryptor->decryptFrame("tiny"));
    encryptor->setKeyIndex(5); // no key there
    EXPECT_EQ(encryptor->encryptFrame(frame), frame); // sent in clear unless told to discard
    auto noKey = *sealed;
    noKey.back() = 5;
    EXPECT_FALSE(decryptor->decryptFrame(noKey));
    EXPECT_EQ(decryptor->decryptFrame(*sealed), frame);
    EXPECT_EQ(events->states, (std::vector<int> { 1, 3, 4, 1 })); // ok, decryption failed, missing key, ok
    EXPECT_EQ(events->lastParticipant, "alice");
}
