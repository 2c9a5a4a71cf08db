// The tunnel key pair in its keychain item (a store over the simulated keyring) and the
// configuration saved for the extension.
#include "app/account/keychain_bound.h"
#include "app/account/keychain_store.h"
#include "app/rail/rail_identity.h"
#include "platform/crypto.h"
#include "platform/sim/sim_keychain.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra::rail {
namespace {

namespace crypto = platform::crypto;

struct KeyStore {
    KeyStore()
    {
        account::KeychainStore::Setup setup { keyring, file, &keyringLane, &fileLane,
            platform::Defaults(std::filesystem::path(dir.path().toStdString()) / "markers.ini"), "1",
            [](const std::string&) {} };
        store = std::make_shared<account::KeychainStore>(std::move(setup));
    }
    std::optional<std::string> held() const { return keyring->peek(kKeyService, kKeyAccount); }

    QTemporaryDir dir;
    std::shared_ptr<platform::SimKeychain> keyring = std::make_shared<platform::SimKeychain>();
    std::shared_ptr<platform::SimKeychain> file = std::make_shared<platform::SimKeychain>();
    account::KeychainBound keyringLane { "test.rail.dp", 2.0 };
    account::KeychainBound fileLane { "test.rail.legacy", 2.0 };
    std::shared_ptr<account::KeychainStore> store;
};

int codeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const RailIdentityError& e) {
        return e.code();
    }
    return 0;
}

TEST(RailIdentity, MadeStoredAndReadBackUnchanged)
{
    KeyStore keys;
    EXPECT_EQ(RailNEIdentity::load(*keys.store), std::nullopt) << "no item: no identity";
    const RailKeys made = RailNEIdentity::create(*keys.store, keys.fileLane);
    EXPECT_EQ(made.privateKeyBase64.size(), 44u);
    EXPECT_EQ(made.privateKeyBase64.back(), '=');
    EXPECT_EQ(keys.held(), made.privateKeyBase64);
    const auto loaded = RailNEIdentity::load(*keys.store);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->privateKeyBase64, made.privateKeyBase64);
    EXPECT_EQ(loaded->publicKeyBase64, made.publicKeyBase64);

    // The public key is the X25519 key of the private one (RFC 7748, section 6.1).
    const std::string alice
        = QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
              .toStdString();
    ASSERT_TRUE(keys.store->write(kKeyService, kKeyAccount, crypto::base64(alice), kKeyDescription));
    EXPECT_EQ(RailNEIdentity::load(*keys.store)->publicKeyBase64,
        crypto::base64(QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
                           .toStdString()));
}

TEST(RailIdentity, DamagedItemsAreReportedAndLeftInPlace)
{
    const std::string good = crypto::base64(std::string(32, '\x11'));
    struct Case {
        const char* what;
        std::string stored;
        int code;
        const char* description;
    };
    const Case cases[] = {
        { "a line end after the text", good + "\n", -2, "stored rail key is not a valid X25519 key" },
        { "31 bytes", crypto::base64(std::string(31, '\x11')), -2,
            "stored rail key is not a valid X25519 key" },
        { "33 bytes", crypto::base64(std::string(33, '\x11')), -2,
            "stored rail key is not a valid X25519 key" },
        { "not base64", "not a key at all, not at all, not at all!!!", -2,
            "stored rail key is not a valid X25519 key" },
        { "not text", std::string("\xff\xfe\x80", 3), -3, "stored rail key is not readable text" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyStore keys;
        ASSERT_TRUE(keys.store->write(kKeyService, kKeyAccount, c.stored, kKeyDescription));
        try {
            RailNEIdentity::load(*keys.store);
            ADD_FAILURE() << "no error";
        } catch (const RailIdentityError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_STREQ(e.what(), c.description);
        }
        EXPECT_EQ(keys.held(), c.stored) << "never replaced by the app";
    }

    KeyStore locked;
    locked.keyring->setLocked(true);
    try {
        RailNEIdentity::load(*locked.store);
        ADD_FAILURE() << "no error";
    } catch (const RailIdentityError& e) {
        EXPECT_EQ(e.code(), -25308);
        EXPECT_STREQ(e.what(), "keyring read failed: the store did not answer or its collection is locked");
    }
    EXPECT_EQ(codeOf([&] { RailNEIdentity::create(*locked.store, locked.fileLane); }), -4)
        << "a locked keyring writes nothing";
    EXPECT_EQ(locked.keyring->peek(kKeyService, kKeyAccount), std::nullopt);
}

TEST(RailIdentity, ConfigurationValues)
{
    const RailKeys keys { crypto::base64(std::string(32, '\x22')), crypto::base64(std::string(32, '\x33')) };
    const RailHub hub { "relay.example.net", crypto::base64(std::string(32, '\x44')) };
    platform::TunnelManager saved;
    saved.id = 7;
    saved.onDemandEnabled = true;
    saved.onDemandRules = { QStringLiteral("old rule") };
    for (const bool home : { true, false }) {
        SCOPED_TRACE(home ? "home subnet" : "away");
        const auto m = configureRailManager(saved, keys, hub, home);
        EXPECT_EQ(m.id, 7) << "the first saved manager is reused";
        EXPECT_EQ(m.protocol.providerBundleIdentifier, "com.ostrel.kovradesktop.tunnel");
        EXPECT_EQ(m.protocol.serverAddress, "relay.example.net:51820");
        EXPECT_FALSE(m.protocol.disconnectOnSleep);
        EXPECT_EQ(m.localizedDescription, "Kovra Rozeruva");
        EXPECT_TRUE(m.enabled);
        EXPECT_FALSE(m.onDemandEnabled);
        EXPECT_TRUE(m.onDemandRules.isEmpty());
        const auto& pc = m.protocol.providerConfiguration;
        EXPECT_EQ(pc.size(), 6);
        EXPECT_EQ(pc.value("privateKey").toString().toStdString(), keys.privateKeyBase64);
        EXPECT_EQ(pc.value("address").toString(), "10.77.0.5/32");
        EXPECT_EQ(pc.value("hubPublicKey").toString().toStdString(), hub.publicKeyBase64);
        EXPECT_EQ(pc.value("endpoint").toString(), "relay.example.net:51820");
        EXPECT_EQ(pc.value("allowedIPs").toString(), home ? "10.77.0.0/24" : "10.77.0.0/24, 192.168.1.0/24");
        EXPECT_EQ(pc.value("keepalive").typeId(), QMetaType::Int) << "a number, not text";
        EXPECT_EQ(pc.value("keepalive").toInt(), 25);
        EXPECT_EQ(railConfigurationProblem(m), std::nullopt);
    }
    struct Bad {
        RailHub hub;
        std::string problem;
    };
    const Bad bad[] = {
        { { "relay.example.net", "short" },
            "the hub's public key (setting rail.hubPublicKey) is not 32 bytes of base64" },
        { { "", hub.publicKeyBase64 }, "the hub has no host name (setting rail.hubHost)" },
    };
    for (const Bad& b : bad)
        EXPECT_EQ(railConfigurationProblem(configureRailManager({}, keys, b.hub, true)), b.problem);
}

TEST(RailIdentity, StrictBase64)
{
    EXPECT_EQ(crypto::base64DecodeStrict("AAEC"), std::string("\0\1\2", 3));
    EXPECT_EQ(crypto::base64DecodeStrict("AAE="), std::string("\0\1", 2));
    for (const char* text : { "AAE", "AA=E", "AAEC\n", " AAEC", "AA-_", "A===" })
        EXPECT_EQ(crypto::base64DecodeStrict(text), std::nullopt) << text;
}

} // namespace
} // namespace kovra::rail
