// The type-30 arithmetic and keys: big-integer edge values against known results, the credential
// block's layout, and the strokes a password becomes.
#include "engine/access/rfb_type30.h"
#include "engine/access/rfb_unlock.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using B = RFBBigUInt;
using platform::SecretBytes;

B n(std::vector<uint32_t> limbs)
{
    return B(std::move(limbs));
}

TEST(RFBBigUInt, BytesComparisonAndArithmeticAtTheirEdges)
{
    EXPECT_TRUE(B::fromBigEndian(std::vector<uint8_t>(128, 0)).isZero());
    EXPECT_EQ(B().bytes(128), std::vector<uint8_t>(128, 0));
    const std::vector<uint8_t> five = { 1, 2, 3, 4, 5 };
    EXPECT_EQ(B::fromBigEndian(five).bytes(4), five) << "a longer value comes back whole";
    EXPECT_EQ(B::fromBigEndian(five).bytes(7), (std::vector<uint8_t> { 0, 0, 1, 2, 3, 4, 5 }));
    EXPECT_EQ(B::compare(n({ 0, 1 }), n({ 0xFFFFFFFF })), 1) << "more words is larger";
    EXPECT_EQ(B::compare(n({ 5 }), n({ 5 })), 0);
    EXPECT_EQ(B::add(n({ 0xFFFFFFFF }), n({ 1 })).limbs(), (std::vector<uint32_t> { 0, 1 }));
    EXPECT_EQ(B::sub(n({ 0, 1 }), n({ 1 })).limbs(), (std::vector<uint32_t> { 0xFFFFFFFF }));
    EXPECT_EQ(n({ 0x80000000 }).shiftedLeft1(true).limbs(), (std::vector<uint32_t> { 1, 1 }));
    EXPECT_EQ(B::mod(n({ 0, 1 }), n({ 7 })).limbs(), (std::vector<uint32_t> { 4 })); // 2^32 mod 7
    EXPECT_EQ(B::mulMod(n({ 123456789 }), n({ 98765 }), n({ 1000000007 })).limbs(),
        (std::vector<uint32_t> { uint32_t((123456789ULL * 98765ULL) % 1000000007ULL) }));
    EXPECT_EQ(B::powMod(n({ 12345 }), B(), n({ 97 })).limbs(), (std::vector<uint32_t> { 1 }));
    EXPECT_EQ(
        B::powMod(n({ 2 }), n({ 100 }), n({ 1000000007 })).limbs(), (std::vector<uint32_t> { 976371285 }));
}

TEST(RFBType30, TheCredentialBlockPutsEachFieldsEndWhereItBelongs)
{
    const auto password = SecretBytes::copyOf("pw", 2);
    auto block = RFBType30::credentialBlock(std::vector<uint8_t>(63, 'u'), password);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[63], 0);
    EXPECT_EQ((*block)[64], 'p');
    EXPECT_EQ((*block)[66], 0);
    EXPECT_FALSE(RFBType30::credentialBlock(std::vector<uint8_t>(64, 'u'), password));
    auto empty = RFBType30::credentialBlock({ 'u' }, SecretBytes());
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)[64], 0);
}

TEST(RFBType30, AGivenPrivateKeyGivesTheClientValueAndACipherOfTheBlock)
{
    const std::vector<uint8_t> x(32, 0x01);
    const auto r = RFBType30::respond(
        n({ 5 }), n({ 1000000007 }), n({ 12345 }), 64, { 'u' }, SecretBytes::copyOf("pw", 2), x);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cipher.size(), 128u);
    EXPECT_EQ(r->clientPublic.size(), 64u);
    EXPECT_EQ(B::fromBigEndian(r->clientPublic).limbs(),
        B::powMod(n({ 5 }), B::fromBigEndian(x), n({ 1000000007 })).limbs());
    unsigned char out[16];
    EXPECT_FALSE(platform::crypto::aes128EcbEncrypt(std::string(15, 'k'), out, 16, out)) << "a 15-byte key";
    std::vector<unsigned char> hundred(100);
    EXPECT_FALSE(
        platform::crypto::aes128EcbEncrypt(std::string(16, 'k'), hundred.data(), 100, hundred.data()));
}

TEST(RFBKeys, APasswordBecomesKeysymsOrNothingWhenItCannotBeTyped)
{
    const auto strokes = [](std::string_view text) {
        return RFBKeys::strokes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    const auto typed = strokes("aZ!\xC3\xA9\xE2\x82\xAC");
    ASSERT_TRUE(typed);
    std::vector<uint32_t> keysyms;
    std::vector<bool> shifts;
    for (const auto& s : *typed) {
        keysyms.push_back(s.keysym);
        shifts.push_back(s.shift);
    }
    EXPECT_EQ(keysyms, (std::vector<uint32_t> { 'a', 'Z', '!', 0xE9, 0x010020AC }));
    EXPECT_EQ(shifts, (std::vector<bool> { false, true, true, false, false }));
    for (const std::string_view bad :
        { std::string_view("a\tb"), std::string_view("\x7F"), std::string_view("\xC2\x85"),
            std::string_view("\xC3"), std::string_view("\xFF"), std::string_view("\xE2\x28\xA1") })
        EXPECT_FALSE(strokes(bad));
    EXPECT_EQ(RFBKeys::releaseAllModifiers().size(), 80u);
    EXPECT_EQ(RFBKeys::keyEvent(0x010020AC, true), (std::array<uint8_t, 8> { 4, 1, 0, 0, 1, 0, 0x20, 0xAC }));
}

} // namespace
} // namespace kovra
