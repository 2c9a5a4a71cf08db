// The sealed password box and the attempt budget: sizes, what opens and what does not, and the
// budget's refill, against the real cipher.
#include "engine/access/unlock_crypto.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kovra {
namespace {

using platform::SecretBytes;

SecretBytes secretOf(std::string_view text)
{
    return SecretBytes::copyOf(text.data(), text.size());
}

std::string sealed(
    std::string_view password, const SecretBytes& key, std::string_view sender, uint64_t at = 1000)
{
    auto box = UnlockCrypto::seal(secretOf(password), key, sender, at);
    return std::get<std::string>(box);
}

// A box around a plaintext of the test's own making, sealed with the real cipher.
std::string boxAround(std::string plain, const SecretBytes& key, std::string_view sender)
{
    const std::string nonce(12, '\x07');
    std::string out = nonce + plain + std::string(16, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    EXPECT_TRUE(platform::crypto::aes256GcmSeal(
        key.view(), nonce, UnlockCrypto::aad(sender), p + 12, plain.size(), p + 12, p + 12 + plain.size()));
    return platform::crypto::base64(out);
}

std::string plaintext(uint8_t version, uint8_t length)
{
    std::string plain(89, 'x');
    plain[0] = char(version);
    plain[25] = char(length);
    return plain;
}

TEST(UnlockBox, EveryPasswordLengthSealsToOneSizeAndOpensToItsBytes)
{
    const auto key = UnlockCrypto::key("pairing-secret");
    for (const std::string& password :
        { std::string("a"), std::string(63, 'p'), std::string("h\xC3\xA9llo w\xE2\x82\xAC") }) {
        const auto box = sealed(password, key, "lan-viewer", 0x0102030405060708ULL);
        EXPECT_EQ(box.size(), 156u);
        auto opened = UnlockCrypto::open(box, key, "lan-viewer");
        ASSERT_TRUE(std::holds_alternative<UnlockCrypto::Opened>(opened));
        auto& o = std::get<UnlockCrypto::Opened>(opened);
        EXPECT_EQ(o.timestamp, 0x0102030405060708ULL);
        EXPECT_EQ(o.password.view(), password);
        o.wipe();
        EXPECT_EQ(o.password.view(), std::string(password.size(), '\0'));
    }
    for (const std::string& password : { std::string(), std::string(64, 'p') }) {
        const auto box = UnlockCrypto::seal(secretOf(password), key, "lan-viewer", 1);
        ASSERT_TRUE(std::holds_alternative<UnlockCrypto::Failure>(box));
        EXPECT_EQ(std::get<UnlockCrypto::Failure>(box), UnlockCrypto::Failure::tooLong);
    }
}

TEST(UnlockBox, TheOverridesMakeItRepeatableAndTheRandomPartsMakeEachBoxNew)
{
    const auto key = UnlockCrypto::key("pairing-secret");
    const std::string id(16, '\x11'), nonce(12, '\x22'), fill(63, '\x33');
    const auto a = UnlockCrypto::seal(secretOf("pw"), key, "lan-viewer", 5, id, nonce, fill);
    const auto b = UnlockCrypto::seal(secretOf("pw"), key, "lan-viewer", 5, id, nonce, fill);
    EXPECT_EQ(std::get<std::string>(a), std::get<std::string>(b));
    auto opened = UnlockCrypto::open(std::get<std::string>(a), key, "lan-viewer");
    UnlockCrypto::RequestID expected;
    expected.fill(0x11);
    EXPECT_EQ(std::get<UnlockCrypto::Opened>(opened).requestID, expected);
    EXPECT_NE(sealed("pw", key, "lan-viewer"), sealed("pw", key, "lan-viewer"));
}

TEST(UnlockBox, OnlyTheExactBoxForThisSenderAndSecretOpens)
{
    const auto key = UnlockCrypto::key("pairing-secret");
    const auto box = sealed("right horse", key, "lan-viewer");
    std::string flipped = box;
    flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
    std::string innerPadding = box;
    innerPadding[100] = '=';
    std::string urlSafe = box;
    for (char& c : urlSafe) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    const bool hadPlusOrSlash = urlSafe != box;
    struct Case {
        const char* what;
        std::string box;
        std::string key;
        std::string sender;
        UnlockCrypto::Failure failure;
    };
    const Case cases[] = {
        { "another sender", box, "pairing-secret", "other-viewer", UnlockCrypto::Failure::badKey },
        { "an old secret", box, "old-secret", "lan-viewer", UnlockCrypto::Failure::badKey },
        { "a changed byte", flipped, "pairing-secret", "lan-viewer", UnlockCrypto::Failure::badKey },
        { "a trailing newline", box + "\n", "pairing-secret", "lan-viewer",
            UnlockCrypto::Failure::malformed },
        { "a line break inside", box.substr(0, 76) + "\n" + box.substr(76, 79), "pairing-secret",
            "lan-viewer", UnlockCrypto::Failure::malformed },
        { "padding inside", innerPadding, "pairing-secret", "lan-viewer", UnlockCrypto::Failure::malformed },
        { "one box length short", box.substr(0, 152), "pairing-secret", "lan-viewer",
            UnlockCrypto::Failure::malformed },
        { "nothing", "", "pairing-secret", "lan-viewer", UnlockCrypto::Failure::malformed },
    };
    for (const auto& c : cases) {
        auto opened = UnlockCrypto::open(c.box, UnlockCrypto::key(c.key), c.sender);
        ASSERT_TRUE(std::holds_alternative<UnlockCrypto::Failure>(opened)) << c.what;
        EXPECT_EQ(std::get<UnlockCrypto::Failure>(opened), c.failure) << c.what;
    }
    if (hadPlusOrSlash) {
        auto opened = UnlockCrypto::open(urlSafe, key, "lan-viewer");
        EXPECT_EQ(std::get<UnlockCrypto::Failure>(opened), UnlockCrypto::Failure::malformed)
            << "the URL-safe alphabet is not the box's";
    }
}

TEST(UnlockBox, AnAuthenticPlaintextOfAnotherVersionOrLengthDoesNotOpen)
{
    const auto key = UnlockCrypto::key("pairing-secret");
    struct Case {
        uint8_t version;
        uint8_t length;
        bool opens;
    };
    const Case cases[]
        = { { 2, 1, true }, { 2, 63, true }, { 1, 5, false }, { 2, 0, false }, { 2, 64, false } };
    for (const auto& c : cases) {
        auto opened = UnlockCrypto::open(boxAround(plaintext(c.version, c.length), key, "v"), key, "v");
        if (c.opens) {
            ASSERT_TRUE(std::holds_alternative<UnlockCrypto::Opened>(opened));
            EXPECT_EQ(std::get<UnlockCrypto::Opened>(opened).password.size(), c.length);
        } else {
            ASSERT_TRUE(std::holds_alternative<UnlockCrypto::Failure>(opened));
            EXPECT_EQ(std::get<UnlockCrypto::Failure>(opened), UnlockCrypto::Failure::badVersion)
                << int(c.version) << "/" << int(c.length);
        }
    }
}

TEST(UnlockRateLimit, ThreeAttemptsPerTenMinutesRefillingOneAtATime)
{
    UnlockRateLimit rate(3, 600);
    struct Step {
        double at;
        std::optional<int> wait;
    };
    const Step steps[] = { { 0, std::nullopt }, { 10, std::nullopt }, { 20, std::nullopt }, { 30, 570 },
        { 599, 1 }, { 599.5, 1 }, { 600, std::nullopt }, { 601, 9 }, { 610, std::nullopt } };
    for (const auto& s : steps)
        EXPECT_EQ(rate.take(s.at), s.wait) << "at " << s.at;
}

} // namespace
} // namespace kovra
