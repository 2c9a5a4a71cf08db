// kovra-desktop as a person's machine runs it, a pairing link opened on it: the link a second launch
// hands over reaches the viewer, which redeems the host's pairing secret at the pairing service
// (the stand-in, in this process) and keeps the grant in the keyring, never in the settings file.
#include "app/account/device_registry.h"
#include "app/services/qr_code.h"
#include "cloud_server.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedeemingBearer = "4242424242424242424242424242424242424242424242424242424242424242";
constexpr const char* kSecret = "lan-secret-of-the-studio-host";

class Desktop {
public:
    explicit Desktop(QStringList arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // No session bus, so no Secret Service: the keyring is the owner-only file store here.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        process_.setProcessEnvironment(env);
        process_.setProgram(QStringLiteral(KOVRA_DESKTOP_PATH));
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
    }
    ~Desktop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000))
                process_.kill();
            process_.waitForFinished(5000);
        }
    }
    std::string output()
    {
        output_ += process_.readAll().toStdString();
        return output_;
    }
    bool saw(const std::string& text) { return output().find(text) != std::string::npos; }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    std::string output_;
};

TEST(LinkRedemption, APairingLinkOpenedOnTheAppLandsItsGrantInTheKeyring)
{
    test::TempHome home;
    cloud::CloudSettings settings;
    settings.bearer = kRedeemingBearer;
    cloud::CloudServer cloud(settings, (home.path() + "/cloud.json").toStdString());
    ASSERT_TRUE(cloud.listenPlain(QHostAddress::LocalHost, 0));
    cloud::DeviceRecord host;
    host.deviceId = "a1b2c3d4e5f6";
    host.installKey = "key-of-the-studio";
    host.name = "Studio";
    host.pairing = LanHint::pairingID(kSecret);
    ASSERT_TRUE(cloud.state().registerDevice(host));
    {
        const auto defaults = platform::Defaults::standard();
        defaults.setBool("autostart2", false); // this run is the viewer's
        defaults.setString("device_id_v1", "0f0e0d0c0b0a");
        defaults.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloud.port()));
        defaults.setBool("cloud.allowPlainForTests", true);
        defaults.setString("cloud.bearer", kRedeemingBearer);
        defaults.setString("cloud.defaultRelayUrl", "");
    }

    Desktop first({});
    ASSERT_TRUE(test::pumpUntil([&] { return first.saw("launch: Kovra Desktop"); }, 30s)) << first.output();
    // The host's own pairing link carries the secret in its fragment; opened on this computer it
    // arrives as the app's link.
    const QUrl card(
        QR::connectURL("wss://relay.example", "kovra-a1b2c3d4e5f6", "kovrakey", kSecret, "Studio"));
    const QString link = QStringLiteral("kovradesktop://connect?") + card.query(QUrl::FullyEncoded)
        + QStringLiteral("#") + card.fragment(QUrl::FullyEncoded);
    Desktop second({ link });
    ASSERT_TRUE(test::pumpUntil(
        [&] { return first.saw("grant: redeemed a1b2c3d4e5f6 (Studio) from pasted pairing"); }, 30s))
        << first.output();
    const auto& log = cloud.accessLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "POST /pair/redeem 200"), log.end());

    // The grant is in a keyring item; the settings file holds neither it nor the secret.
    QFile ini(QString::fromStdString(platform::Defaults::standard().file().string()));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QByteArray stored = ini.readAll();
    EXPECT_FALSE(stored.contains("viewer_grants_v1"));
    EXPECT_FALSE(stored.contains(kSecret));
    const auto keyringItems = [&] {
        int items = 0;
        for (QDirIterator it(home.path(), { QStringLiteral("*.item") }, QDir::Files | QDir::Hidden,
                 QDirIterator::Subdirectories);
             it.hasNext(); it.next())
            ++items;
        return items;
    };
    EXPECT_TRUE(test::pumpUntil([&] { return keyringItems() >= 1; }, 10s)) << first.output();
    EXPECT_EQ(first.output().find(kSecret), std::string::npos) << "the secret was logged";
}

} // namespace
} // namespace kovra
