// ES256 of the one crypto module: the raw r‖s form a provider token carries (not OpenSSL's DER),
// keys of another curve or kind refused, and a signature verified by the public half alone.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace kovra::platform::crypto {
namespace {

// The PEM a command-line tool writes for a key of `kind` ("ec -pkeyopt ec_paramgen_curve:P-384",
// "rsa"), or empty when the tool is missing.
std::string toolKey(const std::string& options)
{
    const std::string command = "openssl genpkey " + options + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

TEST(Es256, RawSignaturesVerifyAcrossTheirPemFormsAndPadShortHalves)
{
    const auto key = P256SigningKey::generate();
    const auto again = P256SigningKey::fromPem(key.privateKeyPem());
    ASSERT_TRUE(again);
    const std::string input = "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJUIn0";
    const auto signature = again->signRaw(input);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 64u); // r‖s, never DER (70-72 bytes, 0x30 first)
    EXPECT_TRUE(es256Verify(key.publicKeyPem(), input, *signature));
    EXPECT_FALSE(es256Verify(key.publicKeyPem(), input + "x", *signature));
    auto flipped = *signature;
    flipped[40] = char(flipped[40] ^ 1);
    EXPECT_FALSE(es256Verify(key.publicKeyPem(), input, flipped));
    EXPECT_FALSE(es256Verify(P256SigningKey::generate().publicKeyPem(), input, *signature));

    // One signature in 128 has an r or s below 2^248: its half is left-padded, not shifted.
    bool padded = false;
    for (int i = 0; i < 4000 && !padded; ++i) {
        const std::string data = "claims-" + std::to_string(i);
        const auto s = key.signRaw(data);
        ASSERT_TRUE(s && s->size() == 64);
        if ((*s)[0] == 0 || (*s)[32] == 0) {
            padded = true;
            EXPECT_TRUE(es256Verify(key.publicKeyPem(), data, *s));
        }
    }
    EXPECT_TRUE(padded);
}

TEST(Es256, OnlyP256PrivateKeysAreTaken)
{
    EXPECT_FALSE(P256SigningKey::fromPem(""));
    EXPECT_FALSE(P256SigningKey::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    const auto key = P256SigningKey::generate();
    EXPECT_FALSE(P256SigningKey::fromPem(key.publicKeyPem()));
    const std::string p384 = toolKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
    const std::string rsa = toolKey("-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    const std::string p256 = toolKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    if (p384.empty() || rsa.empty() || p256.empty())
        GTEST_SKIP() << "no openssl tool to make keys of other kinds";
    EXPECT_FALSE(P256SigningKey::fromPem(p384));
    EXPECT_FALSE(P256SigningKey::fromPem(rsa));
    // A key file as the push service hands it out (PKCS#8 PEM) is taken.
    const auto placed = P256SigningKey::fromPem(p256);
    ASSERT_TRUE(placed);
    EXPECT_TRUE(es256Verify(placed->publicKeyPem(), "x", *placed->signRaw("x")));
}

} // namespace
} // namespace kovra::platform::crypto
