// The extension engine carried by NetworkManager, as on a Linux desktop: the controller saves,
// starts and stops a WireGuard connection over D-Bus at the NetworkManager stand-in on a private
// bus; the stand-in writes the connection's address where the test's interfaces read it.
#include "kovra_build_paths.h"
#include "platform/linux/networkmanager_tunnel.h"
#include "rail_rig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

namespace kovra::rail::test {
namespace {

using namespace std::chrono_literals;

// A private bus with the NetworkManager stand-in on it.
struct FakeNetworkManager {
    explicit FakeNetworkManager(QStringList options = {})
    {
        bus.start(QStringLiteral("dbus-daemon"), { "--session", "--nofork", "--print-address" });
        if (!bus.waitForStarted(5000) || !kovra::test::pumpUntil([&] { return bus.canReadLine(); }, 5s))
            return;
        address = QString::fromUtf8(bus.readLine()).trimmed();
        nm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        nm.start(QStringLiteral(KOVRA_FAKE_NM_PATH),
            QStringList { "--bus", address, "--address-file", addressFile() } + options);
        ready = nm.waitForStarted(5000) && waitForLine("ready");
    }
    ~FakeNetworkManager()
    {
        nm.kill();
        nm.waitForFinished(3000);
        bus.kill();
        bus.waitForFinished(3000);
    }
    QString addressFile() const { return dir.filePath(QStringLiteral("rail-address")); }
    // The stand-in's output so far (its lines are read as they come).
    bool waitForLine(const QString& text)
    {
        return kovra::test::pumpUntil(
            [&] {
                output += QString::fromUtf8(nm.readAllStandardOutput());
                return output.contains(text);
            },
            5s);
    }
    int count(const QString& text)
    {
        output += QString::fromUtf8(nm.readAllStandardOutput());
        return static_cast<int>(output.count(text));
    }
    // The last saved connection's settings, as the stand-in printed them.
    QJsonObject lastSaved()
    {
        output += QString::fromUtf8(nm.readAllStandardOutput());
        const qsizetype at = output.lastIndexOf(QStringLiteral("saved {"));
        if (at < 0)
            return {};
        const qsizetype end = output.indexOf(QLatin1Char('\n'), at);
        return QJsonDocument::fromJson(output.mid(at + 6, end - at - 6).toUtf8()).object();
    }

    QTemporaryDir dir;
    QProcess bus;
    QProcess nm;
    QString address;
    QString output;
    bool ready = false;
};

// The rig's controller with NetworkManager as the system's tunnel.
RailTunnel& onNetworkManager(Rig& rig, FakeNetworkManager& fake)
{
    rig.helper->scripts = { { "railUp", upWith("10.77.0.3") }, { "railDown", downOk() } };
    RailParts p = rig.parts();
    auto nm = std::make_shared<platform::NetworkManagerTunnel>(
        QDBusConnection::connectToBus(fake.address, QStringLiteral("rail-nm-test:") + fake.address), 3000);
    p.extensions = nm;
    p.provider = nm;
    p.systemTunnel = true;
    p.interfaces = [&rig, file = fake.addressFile()] {
        std::vector<InterfaceAddress> seen = rig.interfaces;
        QFile f(file);
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n'))
                if (!line.isEmpty())
                    seen.push_back({ platform::NetworkManagerTunnel::kInterface, line.toStdString() });
        return std::optional(seen);
    };
    rig.tunnel = std::make_unique<RailTunnel>(p);
    return *rig.tunnel;
}

TEST(RailNetworkManager, StartsAndStopsAWireGuardConnectionAndKeepsTheKeyOutOfItsPublicSettings)
{
    FakeNetworkManager fake;
    if (!fake.ready)
        GTEST_SKIP() << "dbus-daemon or the NetworkManager stand-in did not start";
    Rig rig;
    auto& tunnel = onNetworkManager(rig, fake);
    EXPECT_EQ(tunnel.engine(), RailEngine::ne);

    tunnel.toggle();
    rig.advance(1);
    ASSERT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.5")) << rig.allLines();
    EXPECT_EQ(rig.linesWith("anywhere: rail UP at 10.77.0.5 (engine=ne)"), 1);
    EXPECT_EQ(fake.count(QStringLiteral("AddConnection ")), 1);
    EXPECT_EQ(fake.count(QStringLiteral("ActivateConnection /org/freedesktop/NetworkManager/Settings/1")), 1);

    const QJsonObject saved = fake.lastSaved();
    EXPECT_EQ(saved["connection"]["type"].toString(), "wireguard");
    EXPECT_EQ(saved["connection"]["id"].toString(), "Kovra Rozeruva");
    EXPECT_EQ(saved["connection"]["interface-name"].toString(), "kovra-rail");
    EXPECT_FALSE(saved["connection"]["autoconnect"].toBool()) << "on-demand is off";
    EXPECT_EQ(saved["wireguard"]["private-key"].toString(), "44 chars");
    const QJsonObject peer = saved["wireguard"]["peers"].toArray().first().toObject();
    EXPECT_EQ(peer["public-key"].toString(), "ojiP5LkHzZF09g9BIAQRiGbcBDT8yWSN4XkeQuGJ37s=");
    EXPECT_EQ(peer["endpoint"].toString(), "relay.example.net:51820");
    EXPECT_EQ(peer["persistent-keepalive"].toInt(), 25);
    EXPECT_TRUE(peer["allowed-ips"].toArray().contains(QJsonValue("10.77.0.0/24")));
    const QJsonObject address = saved["ipv4"]["address-data"].toArray().first().toObject();
    EXPECT_EQ(address["address"].toString(), "10.77.0.5");
    EXPECT_EQ(address["prefix"].toInt(), 32);
    // The connection's user data is readable by anyone on the bus: the key never goes there.
    const QString kept = saved["user"]["data"]["kovra.configuration"].toString();
    EXPECT_TRUE(kept.contains("\"keepalive\":25")) << kept.toStdString();
    EXPECT_FALSE(kept.contains("privateKey")) << kept.toStdString();

    tunnel.toggle();
    rig.advance(1);
    EXPECT_EQ(tunnel.phase(), (RailPhase { RailPhase::off, {} })) << rig.allLines();
    EXPECT_EQ(
        fake.count(QStringLiteral("DeactivateConnection /org/freedesktop/NetworkManager/ActiveConnection/1")),
        1);

    // A second start rewrites the same connection instead of adding one.
    tunnel.toggle();
    rig.advance(1);
    EXPECT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.5")) << rig.allLines();
    EXPECT_EQ(fake.count(QStringLiteral("AddConnection ")), 1);
    EXPECT_EQ(fake.count(QStringLiteral("Update /org/freedesktop/NetworkManager/Settings/1")), 1);
    EXPECT_EQ(rig.created, 1);
}

TEST(RailNetworkManager, RefusalsEndInTheirRetriesOrTheHelper)
{
    struct Case {
        const char* what;
        QStringList options;
        const char* line; // in the controller's log
        std::optional<RailPhase> phase;
    };
    const Case cases[] = {
        { "a policy refusal is waited out like a configuration awaiting approval", { "--deny-saves", "2" },
            "anywhere: NE saveToPreferences Code=5 (awaiting VPN config approval) - retry in 2.5s (3 left)",
            RailPhase::upAt("10.77.0.5") },
        { "refused past the retries", { "--deny-saves", "9" },
            "anywhere: NE engine unavailable (NE save: Insufficient privileges) - falling back to the helper "
            "engine",
            RailPhase::upAt("10.77.0.3") },
        { "too old for WireGuard", { "--version", "1.14.0" },
            "anywhere: NE engine unavailable (system extension activation failed: NetworkManager 1.14.0 "
            "cannot "
            "carry WireGuard connections (1.16 or later can)) - falling back to the helper engine",
            RailPhase::upAt("10.77.0.3") },
        { "the activation fails", { "--refuse-activate" },
            "anywhere: NE engine unavailable (NE startVPNTunnel: "
            "org.freedesktop.NetworkManager.UnknownConnection: "
            "refused by the test) - falling back to the helper engine",
            RailPhase::upAt("10.77.0.3") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNetworkManager fake(c.options);
        if (!fake.ready)
            GTEST_SKIP() << "dbus-daemon or the NetworkManager stand-in did not start";
        Rig rig;
        auto& tunnel = onNetworkManager(rig, fake);
        tunnel.toggle();
        rig.advance(12);
        EXPECT_EQ(rig.linesWith(c.line), 1) << rig.allLines();
        EXPECT_EQ(tunnel.phase(), *c.phase) << rig.allLines();
    }
}

TEST(RailNetworkManager, TheSystemHasTunnelPartsOnlyWhileNetworkManagerRuns)
{
    FakeNetworkManager fake;
    if (!fake.ready)
        GTEST_SKIP() << "dbus-daemon or the NetworkManager stand-in did not start";
    qputenv("KOVRA_NM_BUS", fake.address.toUtf8());
    const auto present = platform::systemTunnelParts();
    EXPECT_TRUE(present.provider && present.extensions);
    fake.nm.kill();
    fake.nm.waitForFinished(3000);
    EXPECT_TRUE(kovra::test::pumpUntil([] { return !platform::systemTunnelParts().provider; }, 5s))
        << "the name is released when NetworkManager goes";
    qunsetenv("KOVRA_NM_BUS");
}

} // namespace
} // namespace kovra::rail::test
