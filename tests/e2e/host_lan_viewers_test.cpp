// Several viewers of one kovra-desktop host on its LAN gateway, each with the token the gateway
// hands its device: two paired computers and a third on the gateway's own viewer page watch at
// once (with several viewers allowed), each under an identity of its own; with the default rules
// a second seat of one device takes the host from its first.
#include "host_role_fixture.h"

#include <QRegularExpression>

namespace host_role {
namespace {

constexpr const char* kGrantB = "grant-of-a-second-computer";
constexpr const char* kGrantC = "grant-of-a-third-computer";

// One GET of the host gateway from `source` (a loopback address standing for a machine on the LAN).
std::string gatewayBody(uint16_t port, const std::string& target, const char* source)
{
    QTcpSocket socket;
    if (!socket.bind(QHostAddress(QString::fromLatin1(source))))
        return {};
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3s))
        return {};
    socket.write(QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray bytes;
    pumpUntil(
        [&] {
            bytes += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        10s);
    bytes += socket.readAll();
    const auto at = bytes.indexOf("\r\n\r\n");
    return at < 0 ? std::string() : bytes.mid(at + 4).toStdString();
}

// The "sub" claim (the identity) of an access token.
std::string identityInToken(const std::string& token)
{
    const auto parts = QByteArray::fromStdString(token).split('.');
    if (parts.size() != 3)
        return {};
    const auto claims = nlohmann::json::parse(
        QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding).toStdString(), nullptr, false);
    return claims.is_object() ? claims.value("sub", "") : "";
}

class HostLanViewersTest : public HostRoleTest {
protected:
    // A token from the gateway's LAN route for the device holding `grant`; the gateway's grant
    // check may still be warming, so the ask is made again for a while.
    std::string lanToken(const char* grant, const char* source, const std::string& extra = {})
    {
        std::string token;
        pumpUntil(
            [&] {
                const auto answer
                    = nlohmann::json::parse(gatewayBody(gatewayPort_,
                                                std::string("/lan-token?room=") + kHostRoom
                                                    + "&gh=" + kovra::cloud::sha256Hex(grant) + extra,
                                                source),
                        nullptr, false);
                if (answer.is_object() && answer.contains("token"))
                    token = answer["token"].get<std::string>();
                else
                    pumpUntil([] { return false; }, 1s);
                return !token.empty();
            },
            60s);
        return token;
    }

    std::shared_ptr<kovra::test::ScriptedViewer> joinWith(const std::string& token)
    {
        auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
        await(viewer->join("ws://127.0.0.1:" + std::to_string(serverPort_), token), 30s);
        return viewer;
    }

    std::vector<std::shared_ptr<kovra::test::ScriptedViewer>> viewers_;

    void TearDown() override
    {
        for (auto& viewer : viewers_) {
            try {
                await(viewer->leave(), 10s);
            } catch (const std::exception&) {
            }
        }
        viewers_.clear();
        HostRoleTest::TearDown();
    }
};

class HostManyViewersTest : public HostLanViewersTest {
protected:
    static void SetUpTestSuite()
    {
        hostExtraEnv_[QStringLiteral("KOVRA_MULTI_VIEWER")] = QStringLiteral("1");
        HostRoleTest::SetUpTestSuite();
        cloud_->state().addGrant(kGrantB, kHostRoom);
        cloud_->state().addGrant(kGrantC, kHostRoom);
    }
};

TEST_F(HostManyViewersTest, TwoComputersAndAViewerPageWatchAtOnceEachUnderItsOwnIdentity)
{
    waitUntilHostServes();
    const std::string a = lanToken(kGrant, "127.0.0.2", "&name=Studio");
    const std::string b = lanToken(kGrantB, "127.0.0.3", "&name=Attic");
    ASSERT_FALSE(a.empty() || b.empty()) << hostOutput();
    // The third on the gateway's viewer page, which carries its token in the page's script.
    const std::string page = gatewayBody(gatewayPort_,
        std::string("/viewer.html?lan=") + kHostRoom + "&gh=" + kovra::cloud::sha256Hex(kGrantC),
        "127.0.0.4");
    const auto script
        = QRegularExpression(QStringLiteral("token: \"([^\"]+)\"")).match(QString::fromStdString(page));
    ASSERT_TRUE(script.hasMatch()) << page;
    const std::string c = script.captured(1).toStdString();

    std::set<std::string> identities;
    for (const std::string& token : { a, b, c }) {
        const std::string identity = identityInToken(token);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^lan-viewer-[0-9a-f]{8}-[0-9a-f]{8}$"))
                        .match(QString::fromStdString(identity))
                        .hasMatch())
            << identity;
        identities.insert(identity);
        viewers_.push_back(joinWith(token));
    }
    ASSERT_EQ(identities.size(), 3u) << "two devices shared an identity";

    // All three watch the host's screen at once, and the room holds all three.
    for (const auto& viewer : viewers_)
        EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer, 3, 2, 60s)) << hostOutput();
    for (const auto& viewer : viewers_)
        EXPECT_NE(viewer->room()->connectionState(), parlane::ConnectionState::disconnected);
    std::optional<std::map<std::string, std::string>> listed;
    EXPECT_TRUE(pumpUntil(
        [&] {
            listed = roomParticipants();
            return listed && std::all_of(identities.begin(), identities.end(), [&](const auto& id) {
                return listed->count(id);
            });
        },
        30s))
        << "the room lists " << (listed ? listed->size() : 0) << " participants";
    // The host counts three viewers (the tray's badge shows its count).
    EXPECT_TRUE(pumpUntil([] { return hostOutput().find("to 3 viewer(s)") != std::string::npos; }, 30s))
        << hostOutput();
}

class HostNewestDeviceTest : public HostLanViewersTest { };

TEST_F(HostNewestDeviceTest, ASecondSeatOfOneDeviceTakesTheHostFromItsFirst)
{
    waitUntilHostServes();
    const std::string first = lanToken(kGrant, "127.0.0.2", "&intent=manual");
    ASSERT_FALSE(first.empty()) << hostOutput();
    viewers_.push_back(joinWith(first));
    ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*viewers_[0], 3, 2, 60s)) << hostOutput();

    // The same computer opens the host again: a seat of its own, the same device.
    const std::string second = lanToken(kGrant, "127.0.0.2", "&intent=manual");
    ASSERT_FALSE(second.empty());
    const std::string firstId = identityInToken(first), secondId = identityInToken(second);
    ASSERT_NE(firstId, secondId);
    EXPECT_EQ(firstId.substr(0, 20), secondId.substr(0, 20)) << "one device, one device part";
    viewers_.push_back(joinWith(second));

    // The newest wins: the host removes the first seat as superseded by the second, a seat of the
    // same device (before, both seats were one identity and the media server dropped the first
    // without the host's rules ever seeing two).
    const std::string removal = "admission: removing '" + firstId + "' — supersededByPrimary (joiner '"
        + secondId + "' [primary, manual])";
    EXPECT_TRUE(pumpUntil([&] { return hostOutput().find(removal) != std::string::npos; }, 30s))
        << hostOutput();
    EXPECT_TRUE(pumpUntil(
        [&] { return viewers_[0]->room()->connectionState() == parlane::ConnectionState::disconnected; },
        30s));
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewers_[1], 3, 2, 60s)) << hostOutput();
}

} // namespace
} // namespace host_role
