// The device registration against the cloud stand-in over TLS, per sign-in and account-pairing
// state: what the service learns of the account, and a LAN offer whose secret is the one in the
// local media server's key file.
#include "../app/host/cloud_fixture.h"
#include "app/account/account_session.h"
#include "app/account/device_registry.h"
#include "app/account/lan_auth.h"
#include "support/async_wait.h"

#include <QDateTime>
#include <QFile>
#include <gtest/gtest.h>

namespace kovra::account {
namespace {

TEST(DeviceRegistration, WhatTheServiceLearnsPerSignInAndAccountPairing)
{
    test::CloudFixture cloud;
    cloud.registerThisMac();
    auto& accounts = cloud.server->accounts();
    struct Row {
        const char* name;
        bool signedIn;
        std::optional<bool> accountPairing; // none: never set (on)
        const char* email;
        bool offer;
    };
    const Row rows[] = {
        { "signed out", false, std::nullopt, "", false },
        { "signed in, account pairing never set", true, std::nullopt, "ada@example.com", true },
        { "signed in, account pairing off", true, false, "ada@example.com", false },
        { "signed in, account pairing on", true, true, "ada@example.com", true },
        { "signed out again, account pairing on", false, true, "", false },
    };
    auto& session = AccountSession::shared();
    auto defaults = platform::Defaults::standard();
    for (const auto& row : rows) {
        if (row.signedIn && !session.isSignedIn()) {
            const double exp = double(QDateTime::currentSecsSinceEpoch() + 30 * 86400);
            ASSERT_TRUE(
                session.applySignedIn(nlohmann::json { { "email", "ada@example.com" }, { "exp", exp } },
                    accounts.mint(accounts.person, int64_t(exp))))
                << row.name;
        }
        if (!row.signedIn && session.isSignedIn())
            session.signOut();
        if (row.accountPairing)
            defaults.setBool("hostmode.accountPairing", *row.accountPairing);
        else
            defaults.remove("hostmode.accountPairing");
        auto registering = DeviceRegistry::registerAwaiting();
        ASSERT_EQ(test::await(std::move(registering)), 200) << row.name;
        const auto seen = cloud.server->registration("0a1b2c3d4e5f");
        ASSERT_TRUE(seen) << row.name;
        EXPECT_EQ(seen->accountEmail, row.email) << row.name;
        EXPECT_EQ(seen->accountPairing, row.accountPairing.value_or(true)) << row.name;
        ASSERT_EQ(seen->lanSecret.has_value(), row.offer) << row.name;
        if (row.offer) {
            QFile keyFile(QString::fromStdString(LanAuth::mirrorFile().string()));
            ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly)) << row.name;
            const auto mirrored = nlohmann::json::parse(keyFile.readAll().toStdString(), nullptr, false);
            EXPECT_EQ(mirrored.value("secret", ""), *seen->lanSecret) << row.name;
        }
    }
}

} // namespace
} // namespace kovra::account
