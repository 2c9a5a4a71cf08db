// The payload mapping of encrypted data packets, the wire message, and the small
// enumerations of encryption (types, states, cryptor states, option equality).
#include "parlane/e2ee/e2ee_options.h"
#include "parlane/e2ee/encrypted_packet.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parlane;

// The speaker update is a deprecated value; it still has to stay in clear.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(EncryptedPacketTest, EveryPayloadKindRoundTripsAndOtherValuesStayInClear)
{
    using Fill = std::function<void(zadivur::DataPacket&)>;
    struct Case {
        const char* name;
        Fill fill;
        bool carried;
    };
    const Case cases[] = {
        { "user", [](auto& p) { p.mutable_user()->set_payload("hi"); }, true },
        { "chat", [](auto& p) { p.mutable_chat_message()->set_message("yo"); }, true },
        { "rpc request", [](auto& p) { p.mutable_rpc_request()->set_method("m"); }, true },
        { "rpc ack", [](auto& p) { p.mutable_rpc_ack()->set_request_id("r"); }, true },
        { "rpc response", [](auto& p) { p.mutable_rpc_response()->set_request_id("r"); }, true },
        { "stream header", [](auto& p) { p.mutable_stream_header()->set_stream_id("s"); }, true },
        { "stream chunk", [](auto& p) { p.mutable_stream_chunk()->set_content("c"); }, true },
        { "stream trailer", [](auto& p) { p.mutable_stream_trailer()->set_stream_id("s"); }, true },
        { "speaker", [](auto& p) { p.mutable_speaker(); }, false },
        { "sip dtmf", [](auto& p) { p.mutable_sip_dtmf()->set_digit("1"); }, false },
        { "transcription", [](auto& p) { p.mutable_transcription(); }, false },
        { "metrics", [](auto& p) { p.mutable_metrics(); }, false },
        { "encrypted", [](auto& p) { p.mutable_encrypted_packet()->set_iv("x"); }, false },
        { "no value", [](auto&) {}, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zadivur::DataPacket packet;
        packet.set_participant_identity("alice");
        packet.add_destination_identities("bob");
        c.fill(packet);
        const auto payload = encryptedPacketPayload(packet);
        ASSERT_EQ(payload.has_value(), c.carried);
        if (!payload)
            continue;
        zadivur::DataPacket restored;
        restored.set_sequence(7);
        applyTo(*payload, restored);
        EXPECT_EQ(restored.value_case(), packet.value_case());
        zadivur::DataPacket expected = packet;
        expected.clear_participant_identity(); // only the value travels in the payload
        expected.clear_destination_identities();
        expected.set_sequence(7);
        EXPECT_EQ(restored.SerializeAsString(), expected.SerializeAsString());
    }

    zadivur::DataPacket untouched;
    untouched.mutable_user()->set_payload("keep");
    applyTo(zadivur::EncryptedPacketPayload {}, untouched);
    EXPECT_EQ(untouched.user().payload(), "keep");
}

#pragma GCC diagnostic pop

TEST(EncryptedPacketTest, WireMessageIsAlwaysGcm)
{
    const EncryptedPacket rtc { "cipher", "twelve bytes", 3 };
    const auto wire = encryptedPacket(rtc);
    EXPECT_EQ(wire.encryption_type(), zadivur::Encryption::GCM);
    EXPECT_EQ(wire.iv(), "twelve bytes");
    EXPECT_EQ(wire.key_index(), 3u);
    EXPECT_EQ(wire.encrypted_value(), "cipher");
    EXPECT_EQ(rtcEncryptedPacket(wire), rtc);
}

TEST(EncryptionEnumsTest, RawValuesStatesAndConversions)
{
    EXPECT_EQ(encryptionTypeFromRaw(1), EncryptionType::gcm);
    EXPECT_FALSE(encryptionTypeFromRaw(3));
    EXPECT_EQ(toParlaneType(zadivur::Encryption::CUSTOM), EncryptionType::custom);
    EXPECT_EQ(toParlaneType(static_cast<zadivur::Encryption::Type>(9)), EncryptionType::custom);
    EXPECT_EQ(toPBType(EncryptionType::custom), zadivur::Encryption::CUSTOM);

    struct StateCase {
        int raw;
        const char* text;
    };
    const StateCase states[] = { { 0, "new" }, { 1, "ok" }, { 2, "key_ratcheted" }, { 3, "missing_key" },
        { 4, "encryption_failed" }, { 5, "decryption_failed" }, { 6, "internal_error" } };
    for (const auto& c : states)
        EXPECT_EQ(toString(*e2eeStateFromRaw(c.raw)), c.text);
    EXPECT_FALSE(e2eeStateFromRaw(7));
    EXPECT_FALSE(e2eeStateFromRaw(-1));

    struct CryptorCase {
        int state;
        E2EEState expected;
    };
    const CryptorCase cryptor[] = { { 0, E2EEState::new_ }, { 1, E2EEState::ok },
        { 2, E2EEState::encryption_failed }, { 3, E2EEState::decryption_failed },
        { 4, E2EEState::missing_key }, { 5, E2EEState::key_ratcheted }, { 6, E2EEState::internal_error },
        { 7, E2EEState::internal_error }, { -1, E2EEState::internal_error } };
    for (const auto& c : cryptor)
        EXPECT_EQ(e2eeStateFromFrameCryptorState(c.state), c.expected) << c.state;
}

TEST(EncryptionOptionsTest, EqualityFollowsTheKeyProvider)
{
    auto provider = std::make_shared<BaseKeyProvider>(true, std::string("k"));
    const E2EEOptions a(provider, EncryptionType::gcm);
    const E2EEOptions b(provider, EncryptionType::gcm);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, E2EEOptions(provider, EncryptionType::custom));
    EXPECT_NE(a, E2EEOptions(std::make_shared<BaseKeyProvider>(true, std::string("k")), EncryptionType::gcm));

    const auto shared = EncryptionOptions::sharedKey("passphrase", EncryptionType::custom);
    EXPECT_EQ(shared.encryptionType, EncryptionType::custom);
    ASSERT_TRUE(shared.keyProvider);
    EXPECT_TRUE(shared.keyProvider->options().sharedKey);
    EXPECT_EQ(shared.keyProvider->exportKey(std::nullopt, 0), "passphrase");
}
