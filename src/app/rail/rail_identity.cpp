#include "app/rail/rail_identity.h"

#include "app/account/cloud_endpoints.h"
#include "app/account/keychain_bound.h"
#include "app/account/keychain_store.h"
#include "platform/crypto.h"
#include "platform/defaults.h"

#include <QStringDecoder>
#include <QUrl>

namespace kovra::rail {

namespace crypto = platform::crypto;

namespace {

constexpr const char* kDefaultHubPublicKey = "ojiP5LkHzZF09g9BIAQRiGbcBDT8yWSN4XkeQuGJ37s=";
constexpr int kHubPort = 51820;
constexpr double kWriteBudget = 8.0;

bool isUtf8(const std::string& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    (void)text;
    return !decoder.hasError();
}

bool isKey32(const std::string& base64)
{
    const auto raw = crypto::base64DecodeStrict(base64);
    return raw && raw->size() == 32;
}

} // namespace

RailIdentityError::RailIdentityError(int code, const std::string& description)
    : std::runtime_error(description)
    , code_(code)
{
}

namespace RailNEIdentity {

std::optional<RailKeys> load(account::KeychainStore& store)
{
    const auto read = store.readResult(kKeyService, kKeyAccount);
    if (read.value) {
        if (!isUtf8(*read.value))
            throw RailIdentityError(-3, "stored rail key is not readable text");
        const auto raw = crypto::base64DecodeStrict(*read.value);
        const auto pub = raw ? crypto::x25519PublicKey(*raw) : std::nullopt;
        if (!pub)
            throw RailIdentityError(-2, "stored rail key is not a valid X25519 key");
        return RailKeys { *read.value, crypto::base64(*pub) };
    }
    if (read.status == platform::KeychainStatus::itemNotFound)
        return std::nullopt;
    throw RailIdentityError(
        read.status, "keyring read failed: " + platform::KeychainStatus::words(read.status));
}

void store(account::KeychainStore& store, account::KeychainBound& lane, const std::string& privateKeyBase64)
{
    // Secret Service items have a label and no description: the item's one visible text is its
    // description.
    auto* target = &store;
    const auto outcome
        = lane.run<bool>("the rail-private-key write", kWriteBudget, [target, privateKeyBase64] {
              return target->write(kKeyService, kKeyAccount, privateKeyBase64, kKeyDescription);
          });
    if (!outcome.answered() || !*outcome.value)
        throw RailIdentityError(-4, "Keychain write failed");
}

RailKeys create(account::KeychainStore& keychain, account::KeychainBound& lane)
{
    const std::string privateRaw = crypto::x25519NewPrivateKey();
    const auto publicRaw = crypto::x25519PublicKey(privateRaw);
    if (!publicRaw)
        throw RailIdentityError(-2, "stored rail key is not a valid X25519 key");
    RailKeys keys { crypto::base64(privateRaw), crypto::base64(*publicRaw) };
    store(keychain, lane, keys.privateKeyBase64);
    return keys;
}

} // namespace RailNEIdentity

RailHub RailHub::current()
{
    const auto settings = platform::Defaults::standard();
    RailHub hub;
    hub.endpointHost = settings.string("rail.hubHost")
                           .value_or(QUrl(QString::fromStdString(CloudEndpoints::current().defaultRelayUrl))
                                         .host()
                                         .toStdString());
    hub.publicKeyBase64 = settings.string("rail.hubPublicKey").value_or(kDefaultHubPublicKey);
    return hub;
}

std::string RailHub::endpoint() const
{
    return endpointHost + ":" + std::to_string(kHubPort);
}

platform::TunnelManager configureRailManager(
    platform::TunnelManager manager, const RailKeys& keys, const RailHub& hub, bool onHomeSubnet)
{
    platform::TunnelProtocol protocol;
    protocol.providerBundleIdentifier = kExtensionId;
    protocol.serverAddress = hub.endpoint();
    protocol.disconnectOnSleep = false;
    protocol.providerConfiguration = QVariantMap {
        { "privateKey", QString::fromStdString(keys.privateKeyBase64) },
        { "address", QStringLiteral("10.77.0.5/32") },
        { "hubPublicKey", QString::fromStdString(hub.publicKeyBase64) },
        { "endpoint", QString::fromStdString(hub.endpoint()) },
        { "allowedIPs",
            onHomeSubnet ? QStringLiteral("10.77.0.0/24") : QStringLiteral("10.77.0.0/24, 192.168.1.0/24") },
        { "keepalive", 25 },
    };
    manager.protocol = protocol;
    manager.localizedDescription = kConfigurationName;
    manager.enabled = true;
    manager.onDemandEnabled = false;
    manager.onDemandRules = {};
    return manager;
}

std::optional<std::string> railConfigurationProblem(const platform::TunnelManager& manager)
{
    const auto& config = manager.protocol.providerConfiguration;
    if (!isKey32(config.value("privateKey").toString().toStdString()))
        return "the private key is not 32 bytes of base64";
    if (!isKey32(config.value("hubPublicKey").toString().toStdString()))
        return "the hub's public key (setting rail.hubPublicKey) is not 32 bytes of base64";
    const std::string endpoint = config.value("endpoint").toString().toStdString();
    if (endpoint.empty() || endpoint.front() == ':')
        return "the hub has no host name (setting rail.hubHost)";
    return std::nullopt;
}

} // namespace kovra::rail
