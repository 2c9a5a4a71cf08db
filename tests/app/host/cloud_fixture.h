// The cloud stand-in over TLS on a loopback port, trusted by this test process alone, with the
// app's settings pointing at it (inside a temporary HOME).
#pragma once

#include "app/account/cloud_endpoints.h"
#include "cloud_server.h"
#include "platform/defaults.h"
#include "support/temp_home.h"
#include "support/trusted_ca.h"
#include "tls_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::test {

inline constexpr const char* kTestBearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr const char* kRelaySecret = "relay-secret-for-tests";

class CloudFixture {
public:
    /// `adjust` may change the stand-in's settings (relay server, ICE entry) before it starts.
    explicit CloudFixture(std::function<void(cloud::CloudSettings&)> adjust = {})
    {
        auto made = zadivur_server::makeSelfSignedIdentity({ "127.0.0.1" });
        auto identity = std::get<zadivur_server::TlsIdentity>(made);
        trust_.emplace(QSslCertificate(identity.certificatePem, QSsl::Pem));
        cloud::CloudSettings settings;
        settings.bearer = kTestBearer;
        settings.relaySecret = kRelaySecret;
        settings.relayUrl = "ws://127.0.0.1:1";
        settings.ice = cloud::IceEntry { { "https://nope", "turn:127.0.0.1:3478" }, "user", "pass" };
        if (adjust)
            adjust(settings);
        server = std::make_unique<cloud::CloudServer>(
            settings, (home.path() + "/cloud-state.json").toStdString());
        EXPECT_TRUE(server->listenTls(QHostAddress::LocalHost, 0, identity));
        const std::string origin = "127.0.0.1:" + std::to_string(server->port());
        auto defaults = platform::Defaults::standard();
        defaults.setString("cloud.pairingBase", "https://" + origin);
        defaults.setString("cloud.pairingSocketOrigin", "wss://" + origin);
        defaults.setString("cloud.bearer", kTestBearer);
        defaults.setString("device_id_v1", "0a1b2c3d4e5f");
        defaults.setString("install_key_v1", "install-key-of-this-mac");
    }

    /// Registers this Mac (the ids above) with the stand-in.
    void registerThisMac()
    {
        cloud::DeviceRecord r;
        r.deviceId = "0a1b2c3d4e5f";
        r.installKey = "install-key-of-this-mac";
        r.pairing = "pairing-of-this-mac";
        server->state().registerDevice(r);
    }

    TempHome home;
    std::unique_ptr<cloud::CloudServer> server;

private:
    std::optional<TrustedCa> trust_;
};

} // namespace kovra::test
