// Key derivation and ratchet against vectors computed independently (Python's
// cryptography package), and the key provider's index and mode rules.
#include "parlane/e2ee/key_provider.h"

#include <gtest/gtest.h>

using namespace parlane;

namespace {

std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

TEST(KeyDerivationTest, MatchesIndependentVectors)
{
    struct Case {
        int algorithm;
        std::string material;
        std::string salt;
        std::string expected;
    };
    const Case cases[] = {
        { 0, "secret", defaultRatchetSalt, "feb88cd49bcda326fe29e756e8475b79" },
        { 0, "secret", "pepper", "da52cc480ff5f7210751208c0a4f28db" },
        { 1, "secret", defaultRatchetSalt, "84153c5daa44173999ec6141c89e24fc" },
        { 1, "k3y", "", "3eb16c398f8794f82eb79f67590dffb6" },
        { 2, "secret", defaultRatchetSalt, "" }, // unknown algorithm: no key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.algorithm) + " " + c.material + " " + c.salt);
        EXPECT_EQ(hex(e2ee::deriveEncryptionKey(c.material, c.salt, c.algorithm)), c.expected);
    }
    const std::string once = e2ee::ratchetMaterial("secret", defaultRatchetSalt);
    EXPECT_EQ(hex(once), "769da6d55ef59a7563526432cb5ac37aae7a6caa70608f1d0d5ca60df10632e7");
    EXPECT_EQ(hex(e2ee::ratchetMaterial(once, defaultRatchetSalt)),
        "dbc6a03eca78a52905b8f6fa1b9082c97af297d2d0fba844e21582d1d980ec3a");
}

TEST(KeyProviderTest, OptionDefaultsAndAlgorithmRawValues)
{
    const KeyProviderOptions options;
    EXPECT_TRUE(options.sharedKey);
    EXPECT_EQ(options.ratchetSalt, "QXSessionCipherSeed1");
    EXPECT_EQ(options.uncryptedMagicBytes, "CE-MJZMZ");
    EXPECT_EQ(options.ratchetWindowSize, 0);
    EXPECT_EQ(options.failureTolerance, -1);
    EXPECT_EQ(options.keyRingSize, 16);
    EXPECT_FALSE(options.discardFrameWhenCryptorNotReady);
    EXPECT_EQ(options.keyDerivationAlgorithm, KeyDerivationAlgorithm::pbkdf2);
    EXPECT_EQ(keyDerivationAlgorithmFromRaw(1), KeyDerivationAlgorithm::hkdf);
    EXPECT_FALSE(keyDerivationAlgorithmFromRaw(2));
    EXPECT_FALSE(keyDerivationAlgorithmFromRaw(-1));

    KeyProviderOptions other;
    other.keyRingSize = 8;
    EXPECT_NE(options, other);
    EXPECT_EQ(options.hash(), KeyProviderOptions {}.hash());
}

TEST(KeyProviderTest, SharedKeyConstructorSetsIndexZeroOnlyInSharedMode)
{
    BaseKeyProvider shared(true, std::string("hunter2"));
    EXPECT_EQ(shared.exportKey(), "hunter2");
    EXPECT_EQ(shared.getCurrentKeyIndex(), 0);
    ASSERT_TRUE(shared.rtcKeyProvider()->keySet("anyone", 0));
    EXPECT_EQ(hex(shared.rtcKeyProvider()->keySet("anyone", 0)->encryptionKey),
        hex(e2ee::deriveEncryptionKey("hunter2", defaultRatchetSalt, 0)));

    BaseKeyProvider perParticipant(false, std::string("hunter2"));
    EXPECT_FALSE(perParticipant.rtcKeyProvider()->exportSharedKey(0));
    EXPECT_FALSE(perParticipant.rtcKeyProvider()->keySet("anyone", 0));
}

TEST(KeyProviderTest, SetKeyChoosesAndReducesTheIndex)
{
    BaseKeyProvider provider(true);
    provider.setKey("first", std::nullopt, 17); // 17 is handed on; 1 becomes current
    EXPECT_EQ(provider.getCurrentKeyIndex(), 1);
    EXPECT_EQ(provider.exportKey(std::nullopt, 17), "first");
    EXPECT_EQ(provider.exportKey(), "first"); // index 1, the same slot

    provider.setKey("second"); // no index: the current one is used and kept
    EXPECT_EQ(provider.getCurrentKeyIndex(), 1);
    EXPECT_EQ(provider.exportKey(), "second");

    struct Case {
        std::int32_t given;
        std::int32_t current;
    };
    for (const auto& c :
        { Case { 17, 1 }, Case { 16, 0 }, Case { 15, 15 }, Case { -1, -1 }, Case { -17, -1 } }) {
        provider.setCurrentKeyIndex(c.given);
        EXPECT_EQ(provider.getCurrentKeyIndex(), c.current) << c.given;
    }

    KeyProviderOptions zeroRing;
    zeroRing.keyRingSize = 0; // must not divide by zero
    BaseKeyProvider odd(zeroRing);
    odd.setCurrentKeyIndex(5);
    EXPECT_EQ(odd.getCurrentKeyIndex(), 5);
}

TEST(KeyProviderTest, PerParticipantModeNeedsAParticipantId)
{
    KeyProviderOptions options;
    options.sharedKey = false;
    BaseKeyProvider provider(options);
    provider.setKeyData("k", std::nullopt, 3);
    EXPECT_EQ(provider.getCurrentKeyIndex(), 0); // nothing set, index unchanged
    EXPECT_FALSE(provider.ratchetKey());
    EXPECT_FALSE(provider.exportKey());

    provider.setKeyData("alice-key", std::string("alice"), 2);
    EXPECT_EQ(provider.getCurrentKeyIndex(), 2);
    EXPECT_EQ(provider.exportKey(std::string("alice")), "alice-key");
    EXPECT_EQ(provider.exportKey(std::string("bob")), ""); // no key: empty bytes
    EXPECT_TRUE(provider.rtcKeyProvider()->keySet("alice", 2));
    EXPECT_FALSE(provider.rtcKeyProvider()->keySet("bob", 2));
}

TEST(KeyProviderTest, RatchetFollowsTheVectorAndKeepsTheIndex)
{
    BaseKeyProvider provider(true, std::string("secret"));
    provider.setCurrentKeyIndex(0);
    const auto ratcheted = provider.ratchetKey();
    ASSERT_TRUE(ratcheted);
    EXPECT_EQ(hex(*ratcheted), "769da6d55ef59a7563526432cb5ac37aae7a6caa70608f1d0d5ca60df10632e7");
    EXPECT_EQ(provider.exportKey(), *ratcheted);
    EXPECT_EQ(provider.getCurrentKeyIndex(), 0);
    EXPECT_EQ(provider.ratchetKey(std::nullopt, 5), ""); // no key at 5: empty bytes
    EXPECT_EQ(hex(provider.rtcKeyProvider()->keySet("x", 0)->encryptionKey),
        hex(e2ee::deriveEncryptionKey(
            unhex("769da6d55ef59a7563526432cb5ac37aae7a6caa70608f1d0d5ca60df10632e7"), defaultRatchetSalt,
            0)));
}

TEST(KeyProviderTest, EqualOnlyWithTheSameFrameworkProvider)
{
    BaseKeyProvider a(KeyProviderOptions {});
    BaseKeyProvider b(KeyProviderOptions {});
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == a);
}
