// The stand-in media server under hostile peers (it listens on the LAN): malformed JSON, idle and
// half-done connections, clients that never read, floods of tracks, mutes and candidates. Each
// case checks that the server stays up, still serves others, and holds a bounded amount (its own
// counters), never a timed threshold.
#include "access_token.h"
#include "in_process_server.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "tls_identity.h"

#include <QDateTime>
#include <QHostAddress>
#include <QSslCertificate>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>

using namespace kovra::zadivur_server;
using kovra::test::InProcessServer;
using kovra::test::pumpUntil;
using kovra::test::SignalTestClient;
using R = zadivur::SignalResponse;

namespace {

int hostileStatus(const QByteArray& response)
{
    return response.mid(9, 3).toInt();
}

std::string adminToken(const std::string& room = "desk")
{
    AccessClaims c;
    c.issuer = "kovrakey";
    c.identity = "admin";
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + 600;
    c.video.room = room;
    c.video.roomAdmin = true;
    return mintAccessToken(c, "s3cret");
}

QByteArray hostilePost(uint16_t port, const std::string& path, const QByteArray& body, const std::string& bearer)
{
    QByteArray req = "POST " + QByteArray::fromStdString(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (!bearer.empty())
        req += "Authorization: Bearer " + QByteArray::fromStdString(bearer) + "\r\n";
    return kovra::test::rawHttp(port, req + "\r\n" + body);
}

/// A WebSocket upgrade request for the legacy signal path, with its headers as given.
QByteArray upgradeRequest(const std::string& token,
    const QByteArray& key = "dGhlIHNhbXBsZSBub25jZQ==", const QByteArray& version = "13", bool host = true)
{
    QByteArray req = "GET /rtc?protocol=16 HTTP/1.1\r\n";
    if (host)
        req += "Host: 127.0.0.1\r\n";
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: " + version
        + "\r\nSec-WebSocket-Key: " + key + "\r\n";
    if (!token.empty())
        req += "Authorization: Bearer " + QByteArray::fromStdString(token) + "\r\n";
    return req + "\r\n";
}

InProcessServer::Options simulated()
{
    InProcessServer::Options o;
    o.media = InProcessServer::Media::simulated;
    o.settings.testControls = true;
    return o;
}

zadivur::SignalRequest hostileAddTrack(const std::string& cid, const std::string& name = "screen")
{
    zadivur::SignalRequest req;
    auto* a = req.mutable_add_track();
    a->set_cid(cid);
    a->set_name(name);
    a->set_type(zadivur::VIDEO);
    a->set_source(zadivur::SCREEN_SHARE);
    return req;
}

} // namespace

TEST(ZadivurHostile, MistypedJsonIsAnswered400AndTheServerStaysUp)
{
    InProcessServer server(simulated());
    ASSERT_TRUE(server.start());
    SignalTestClient ann;
    ASSERT_TRUE(ann.open(kovra::test::v1Url(server.port()), server.memberToken("ann")));
    ASSERT_TRUE(ann.nextOfKind(R::kJoin));

    const std::string admin = adminToken();
    const std::string list = "/twirp/zadivur.RoomService/ListParticipants";
    const std::string remove = "/twirp/zadivur.RoomService/RemoveParticipant";
    const std::string update = "/twirp/zadivur.RoomService/UpdateParticipant";
    const std::string control = "/test/control";
    std::string deep(5000, '[');
    deep = "{\"room\":" + deep + std::string(5000, ']') + "}";
    struct Case {
        std::string path;
        std::string body;
        bool authorised; // without a token, the answer must still be 400, not a crash
    };
    std::vector<Case> cases;
    for (const char* bad : { "1", "null", "[]", "{}", "true", "1e999" })
        for (const auto& path : { list, remove, update, control }) {
            cases.push_back({ path, std::string("{\"room\":") + bad + "}", false });
            cases.push_back({ path, std::string("{\"room\":") + bad + ",\"action\":\"set\"}", true });
        }
    for (const char* bad : { "1", "null", "[]", "{}" }) {
        cases.push_back({ remove, std::string("{\"room\":\"desk\",\"identity\":") + bad + "}", true });
        cases.push_back({ update, std::string("{\"room\":\"desk\",\"identity\":") + bad + "}", true });
        cases.push_back({ control,
            std::string("{\"room\":\"desk\",\"action\":\"leave\",\"identity\":") + bad + "}", true });
        cases.push_back({ control, std::string("{\"room\":\"desk\",\"action\":") + bad + "}", true });
    }
    for (const std::string& body : {
             std::string(R"({"room":"desk","identity":"ann","attributes":{"k":1}})"),
             std::string(R"({"room":"desk","identity":"ann","attributes":[]})"),
         })
        cases.push_back({ update, body, true });
    for (const std::string& body : {
             std::string(R"({"room":"desk","action":"set","ping_interval":1e300})"),
             std::string(R"({"room":"desk","action":"set","ping_interval":-5})"),
             std::string(R"({"room":"desk","action":"set","ping_timeout":2.5})"),
             std::string(R"({"room":"desk","action":"set","resume_window":"5"})"),
             std::string(R"({"room":"desk","action":"set","v1":"yes"})"),
             std::string(R"({"room":"desk","action":"fail_next_resume","how":5})"),
             std::string(R"({"room":"desk","action":"leave","identity":"ann","leave_action":1})"),
             std::string(R"({"room":"desk","action":"leave","identity":"ann","reason":[]})"),
             std::string(R"({"room":"desk","action":"block_media","identity":"ann","on":"yes"})"),
             std::string(R"({"room":"desk","action":"push","identity":"ann","response":5})"),
         })
        cases.push_back({ control, body, true });
    for (const auto& path : { list, control }) {
        cases.push_back({ path, deep, true });
        cases.push_back({ path, "not json", true });
        cases.push_back({ path, "[1,2]", true });
    }

    for (const auto& c : cases) {
        const QByteArray r
            = hostilePost(server.port(), c.path, QByteArray::fromStdString(c.body), c.authorised ? admin : "");
        EXPECT_EQ(hostileStatus(r), 400) << c.path << " " << c.body.substr(0, 80) << "\n" << r.toStdString();
    }
    // Nothing changed, and the server still serves: the participant is listed and connected.
    EXPECT_EQ(server->settings().pingInterval, 5);
    const QByteArray listed = hostilePost(server.port(), list, R"({"room":"desk"})", admin);
    EXPECT_EQ(hostileStatus(listed), 200) << listed.toStdString();
    EXPECT_NE(listed.indexOf("\"ann\""), -1);
    EXPECT_TRUE(ann.isOpen());
}

TEST(ZadivurHostile, IdleConnectionsNeverStopEitherListener)
{
    auto options = simulated();
    options.settings.limits.httpConnections = 16;
    options.settings.limits.tlsHandshakes = 8;
    InProcessServer server(options);
    ASSERT_TRUE(server.start());
    auto identity = makeSelfSignedIdentity({ "127.0.0.1" });
    ASSERT_TRUE(std::holds_alternative<TlsIdentity>(identity));
    ASSERT_TRUE(server->listenTls(QHostAddress::LocalHost, 0, std::get<TlsIdentity>(identity)));
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates(
        { QSslCertificate(std::get<TlsIdentity>(identity).certificatePem, QSsl::Pem) });

    struct Road {
        const char* name;
        uint16_t port;
        std::function<int()> held; // what the idle connections hold on the server
        int limit;
    };
    const std::vector<Road> roads {
        { "ws", server.port(), [&] { return server->counters().httpConnections; }, 16 },
        { "wss", server->tlsPort(), [&] { return server->counters().tlsHandshakes; }, 8 },
    };
    for (const auto& road : roads) {
        // Far more connections than the limit (and than Qt's 30 pending), none sending a byte.
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 40; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, road.port);
        }
        EXPECT_TRUE(pumpUntil([&] { return road.held() == road.limit; })) << road.name << ": " << road.held();
        EXPECT_LE(road.held(), road.limit) << road.name;

        SignalTestClient client;
        client.setSslConfiguration(trusting);
        QUrl url = kovra::test::v1Url(road.port);
        if (std::string(road.name) == "wss")
            url.setScheme("wss");
        ASSERT_TRUE(client.open(url, server.joinToken(std::string("late-") + road.name), 10000)) << road.name;
        EXPECT_TRUE(client.nextOfKind(R::kJoin, 5000)) << road.name;
        EXPECT_LE(road.held(), road.limit) << road.name;
    }
}

TEST(ZadivurHostile, RefusedUpgradesAreAnsweredAndLeaveNothingPending)
{
    auto options = simulated();
    InProcessServer server(options);
    ASSERT_TRUE(server.start());
    const std::string token = server.joinToken("bob");
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    for (const auto& c : std::vector<Case> {
             { "key not base64 of 16 bytes", upgradeRequest(token, "c2hvcnQ="), 400 },
             { "key missing", upgradeRequest(token, ""), 400 },
             { "version 8", upgradeRequest(token, "dGhlIHNhbXBsZSBub25jZQ==", "8"), 400 },
             { "no host", upgradeRequest(token, "dGhlIHNhbXBsZSBub25jZQ==", "13", false), 400 },
             { "no token", upgradeRequest(""), 401 },
         }) {
        const QByteArray r = kovra::test::rawHttp(server.port(), c.request);
        EXPECT_EQ(hostileStatus(r), c.status) << c.name << "\n" << r.toStdString();
        if (c.status == 400) {
            EXPECT_NE(r.indexOf("Sec-WebSocket-Version: 13"), -1) << c.name;
        }
    }
    EXPECT_EQ(server->counters().pendingUpgrades, 0);
    // Admitted upgrades whose client goes away before the handshake ends leave no entry behind.
    for (int i = 0; i < 20; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(pumpUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
        s.write(upgradeRequest(token));
        s.flush();
        s.abort();
    }
    EXPECT_TRUE(pumpUntil([&] { return server->counters().pendingUpgrades == 0; }, std::chrono::seconds(15)))
        << server->counters().pendingUpgrades;

    // Validation refuses what the upgrade would: here, no room for another connection being set up.
    server->settings().limits.pendingUpgrades = 0;
    QUrl validate = kovra::test::v1Url(server.port(), {}, true);
    const QByteArray v = kovra::test::rawHttp(server.port(),
        "GET " + validate.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\nHost: x\r\n"
            + "Authorization: Bearer " + QByteArray::fromStdString(token) + "\r\n\r\n");
    EXPECT_EQ(hostileStatus(v), 503) << v.toStdString();
    EXPECT_EQ(hostileStatus(kovra::test::rawHttp(server.port(), upgradeRequest(token))), 503);
    server->settings().limits.pendingUpgrades = 128;
    SignalTestClient client;
    ASSERT_TRUE(client.open(kovra::test::legacyUrl(server.port()), token));
    EXPECT_TRUE(client.nextOfKind(R::kJoin));
}

TEST(ZadivurHostile, AClientThatNeverReadsIsDroppedAtItsQueueCap)
{
    auto options = simulated();
    constexpr qint64 kCap = 256 * 1024;
    options.settings.limits.queuedBytesPerSocket = kCap;
    InProcessServer server(options);
    ASSERT_TRUE(server.start());
    SignalTestClient ann;
    ASSERT_TRUE(ann.open(kovra::test::v1Url(server.port()), server.memberToken("ann")));
    ASSERT_TRUE(ann.nextOfKind(R::kJoin));

    // "slow" upgrades by hand and then reads nothing: Qt takes one byte at a time into its buffer,
    // so the kernel buffers fill and the server's queue grows.
    QTcpSocket slow;
    slow.setReadBufferSize(1);
    slow.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(pumpUntil([&] { return slow.state() == QAbstractSocket::ConnectedState; }));
    slow.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    slow.write(upgradeRequest(server.memberToken("slow")));
    Room* room = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (room = server->room("desk")) && room->findByIdentity("slow"); }));

    const std::string admin = adminToken();
    const nlohmann::json push { { "room", "desk" }, { "action", "push" }, { "identity", "slow" },
        { "response", { { "refreshToken", std::string(64 * 1024, 'x') } } } };
    qint64 mostQueued = 0;
    bool dropped = false;
    for (int i = 0; i < 1000 && !dropped; ++i) {
        EXPECT_EQ(
            hostileStatus(hostilePost(server.port(), "/test/control", QByteArray::fromStdString(push.dump()), admin)),
            200);
        mostQueued = std::max(mostQueued, server->counters().queuedSignalBytes);
        pumpUntil([] { return false; }, std::chrono::milliseconds(10));
        dropped = !room->findByIdentity("slow")->socket;
    }
    EXPECT_TRUE(dropped) << "still connected with " << server->counters().queuedSignalBytes
                         << " bytes queued";
    EXPECT_LE(mostQueued, kCap);
    // The participant is held for a resume like any lost connection; the others are served.
    EXPECT_TRUE(room->findByIdentity("slow"));
    zadivur::SignalRequest ping;
    ping.set_ping(1);
    ann.send(ping);
    EXPECT_TRUE(ann.nextOfKind(R::kPong));
}

TEST(ZadivurHostile, TrackAndMuteFloodsAreBounded)
{
    auto options = simulated();
    options.settings.limits.tracksPerParticipant = 4;
    InProcessServer server(options);
    ASSERT_TRUE(server.start());
    SignalTestClient pub;
    ASSERT_TRUE(pub.open(kovra::test::v1Url(server.port()), server.memberToken("pub")));
    ASSERT_TRUE(pub.nextOfKind(R::kJoin));

    struct Case {
        const char* name;
        zadivur::SignalRequest request;
        std::optional<zadivur::RequestResponse::Reason> refused;
    };
    auto manyCodecs = hostileAddTrack("many");
    for (int i = 0; i < 9; ++i)
        manyCodecs.mutable_add_track()->add_simulcast_codecs()->set_codec("H264");
    std::vector<Case> cases {
        { "long name", hostileAddTrack("long", std::string(300, 'n')), zadivur::RequestResponse::INVALID_REQUEST },
        { "long cid", hostileAddTrack(std::string(300, 'c')), zadivur::RequestResponse::INVALID_REQUEST },
        { "too many codecs", manyCodecs, zadivur::RequestResponse::LIMIT_EXCEEDED },
    };
    for (int i = 0; i < 6; ++i)
        cases.push_back({ "track", hostileAddTrack("cam" + std::to_string(i)),
            i < 4 ? std::nullopt : std::optional(zadivur::RequestResponse::LIMIT_EXCEEDED) });
    std::string firstTrack;
    for (const auto& c : cases) {
        pub.send(c.request);
        auto r = pub.next([](const R& r) { return r.has_track_published() || r.has_request_response(); });
        ASSERT_TRUE(r) << c.name;
        if (c.refused) {
            ASSERT_TRUE(r->has_request_response()) << c.name;
            EXPECT_EQ(r->request_response().reason(), *c.refused) << c.name;
        } else {
            ASSERT_TRUE(r->has_track_published()) << c.name;
            if (firstTrack.empty())
                firstTrack = r->track_published().track().sid();
        }
    }
    EXPECT_EQ(server->room("desk")->findByIdentity("pub")->tracks.size(), 4u);

    zadivur::SignalRequest offer;
    offer.mutable_offer()->set_type("offer");
    offer.mutable_offer()->set_id(1);
    offer.mutable_offer()->set_sdp(kovra::test::sdpOffer({ { "video", "cam0" } }));
    pub.send(offer);
    ASSERT_TRUE(pub.nextOfKind(R::kAnswer));
    SignalTestClient viewer;
    ASSERT_TRUE(viewer.open(kovra::test::v1Url(server.port()), server.memberToken("viewer")));
    ASSERT_TRUE(viewer.nextOfKind(R::kJoin));

    // A burst of mute toggles becomes a handful of participant updates carrying the final state.
    constexpr int kToggles = 500;
    for (int i = 0; i < kToggles; ++i) {
        zadivur::SignalRequest mute;
        mute.mutable_mute()->set_sid(firstTrack);
        mute.mutable_mute()->set_muted(i % 2 == 0);
        pub.send(mute);
    }
    zadivur::SignalRequest last;
    last.mutable_mute()->set_sid(firstTrack);
    last.mutable_mute()->set_muted(true);
    pub.send(last);
    auto isPubUpdate = [](const R& r) {
        return r.has_update() && r.update().participants_size() > 0
            && r.update().participants(0).identity() == "pub";
    };
    auto mutedUpdate = [&](const R& r) {
        return isPubUpdate(r) && r.update().participants(0).tracks_size() > 0
            && r.update().participants(0).tracks(0).muted();
    };
    ASSERT_TRUE(pumpUntil([&] {
        const auto& h = viewer.history();
        return !h.empty() && std::any_of(h.begin(), h.end(), mutedUpdate)
            && mutedUpdate(*std::find_if(h.rbegin(), h.rend(), isPubUpdate));
    }));
    const auto updates = std::count_if(viewer.history().begin(), viewer.history().end(), isPubUpdate);
    EXPECT_LT(updates, kToggles / 10) << "one update per toggle";
}

TEST(ZadivurHostile, CandidatesBeforeAnyOfferAreBounded)
{
    std::unique_ptr<InProcessServer> server;
    try {
        server = std::make_unique<InProcessServer>();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "media stack unavailable: " << e.what();
    }
    ASSERT_TRUE(server->start());
    SignalTestClient client;
    ASSERT_TRUE(client.open(kovra::test::v1Url(server->port()), server->memberToken("eve")));
    ASSERT_TRUE(client.nextOfKind(R::kJoin));
    for (int i = 0; i < 500; ++i) {
        zadivur::SignalRequest t;
        t.mutable_trickle()->set_target(zadivur::PUBLISHER);
        const std::string line = i % 50 == 0
            ? std::string(8192, 'x')
            : "candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host";
        t.mutable_trickle()->set_candidateinit(
            nlohmann::json { { "candidate", line }, { "sdpMLineIndex", 0 } }.dump());
        client.send(t);
    }
    zadivur::SignalRequest ping;
    ping.set_ping(1);
    client.send(ping);
    ASSERT_TRUE(client.nextOfKind(R::kPong)); // every trickle before it has been handled
    ParticipantSession* eve = (*server)->room("desk")->findByIdentity("eve");
    ASSERT_TRUE(eve && eve->answerer);
    EXPECT_EQ(eve->answerer->queuedRemoteCandidates(), 64u);
}

namespace {

/// A client frame: FIN set, `opcode`, masked with `mask` unless it is nullopt.
QByteArray wsFrame(int opcode, const QByteArray& payload, std::optional<uint32_t> mask = 0x1b2c3d4e)
{
    QByteArray f;
    f.append(char(0x80 | opcode));
    const char maskBit = mask ? char(0x80) : char(0);
    if (payload.size() < 126) {
        f.append(char(maskBit | payload.size()));
    } else {
        f.append(char(maskBit | 126));
        f.append(char((payload.size() >> 8) & 0xff));
        f.append(char(payload.size() & 0xff));
    }
    QByteArray body = payload;
    if (mask) {
        const char key[4] = { char(*mask >> 24), char(*mask >> 16), char(*mask >> 8), char(*mask) };
        f.append(key, 4);
        for (qsizetype i = 0; i < body.size(); ++i)
            body[i] = char(body[i] ^ key[i % 4]);
    }
    return f + body;
}

/// A binary SignalRequest ping; `padding` bytes of an unknown field make it as long as wanted.
QByteArray pingRequest(int64_t stamp, int padding = 0)
{
    zadivur::SignalRequest ping;
    ping.set_ping(stamp);
    QByteArray bytes = QByteArray::fromStdString(ping.SerializeAsString());
    if (padding > 0) {
        bytes.append(char(0xc2)).append(char(0x3e)); // field 1000, length-delimited
        bytes.append(char(0x80 | (padding & 0x7f))).append(char(padding >> 7));
        bytes.append(QByteArray(padding, 'p'));
    }
    return bytes;
}

/// What the server sent on a raw signal connection: its frames after the handshake answer.
struct ServerFrames {
    std::vector<std::pair<int, QByteArray>> frames; // opcode, payload
    bool closed = false; // the connection ended

    static ServerFrames parse(const QByteArray& stream)
    {
        ServerFrames out;
        qsizetype at = stream.indexOf("\r\n\r\n");
        if (at < 0)
            return out;
        at += 4;
        while (at + 2 <= stream.size()) {
            const int opcode = stream[at] & 0x0f;
            qsizetype len = stream[at + 1] & 0x7f;
            qsizetype head = 2;
            if (len == 126) {
                if (at + 4 > stream.size())
                    break;
                len = (qsizetype(uchar(stream[at + 2])) << 8) | uchar(stream[at + 3]);
                head = 4;
            } else if (len == 127) {
                break; // nothing the server sends here is that long
            }
            if (at + head + len > stream.size())
                break;
            out.frames.emplace_back(opcode, stream.mid(at + head, len));
            at += head + len;
        }
        return out;
    }
    int pongs() const
    {
        int n = 0;
        for (const auto& [opcode, payload] : frames) {
            R r;
            if (opcode == 2 && r.ParseFromArray(payload.constData(), int(payload.size()))
                && (r.has_pong() || r.has_pong_resp()))
                ++n;
        }
        return n;
    }
    std::optional<int> closeCode() const
    {
        for (const auto& [opcode, payload] : frames)
            if (opcode == 8 && payload.size() >= 2)
                return (uchar(payload[0]) << 8) | uchar(payload[1]);
        return std::nullopt;
    }
};

} // namespace

// Client frames must be masked: an unmasked one, of any kind and wherever it falls in the stream,
// closes the connection with 1002 before the server acts on it, as other broken frames do.
TEST(ZadivurHostile, UnmaskedClientFramesCloseTheConnectionWith1002)
{
    InProcessServer server(simulated());
    ASSERT_TRUE(server.start());
    struct Case {
        const char* name;
        std::vector<QByteArray> writes; // after the handshake answer, each written on its own
        int pongs; // answers to masked pings that arrived before the broken frame
        bool broken = true;
        bool withRequest = false; // the first write goes with the upgrade request
    };
    const QByteArray unmaskedPing = wsFrame(2, pingRequest(42), std::nullopt);
    QByteArray longThenUnmasked = wsFrame(2, pingRequest(1, 300)) + unmaskedPing;
    std::vector<QByteArray> bytewise;
    for (char c : longThenUnmasked)
        bytewise.push_back(QByteArray(1, c));
    const std::vector<Case> cases {
        { "masked ping", { wsFrame(2, pingRequest(42)) }, 1, false },
        { "unmasked binary ping", { QByteArray::fromHex("8202502a") }, 0 },
        { "unmasked ping request", { unmaskedPing }, 0 },
        { "unmasked control ping", { wsFrame(9, "hi", std::nullopt) }, 0 },
        { "unmasked empty text", { wsFrame(1, {}, std::nullopt) }, 0 },
        // In the same arrival: the connection closes before anything in it is acted on.
        { "after a long masked frame, in one write", { longThenUnmasked }, 0 },
        { "after a long masked frame, a byte at a time", bytewise, 1 },
        { "after masked pings, one write each",
            { wsFrame(2, pingRequest(1)), wsFrame(9, "x"), wsFrame(2, pingRequest(2)), unmaskedPing }, 2 },
        { "with the upgrade request", { unmaskedPing }, 0, true, true },
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string identity = "raw" + std::to_string(n++);
        QTcpSocket s;
        QByteArray received;
        QObject::connect(&s, &QTcpSocket::readyRead, [&] { received += s.readAll(); });
        s.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(pumpUntil([&] { return s.state() == QAbstractSocket::ConnectedState; })) << c.name;
        const QByteArray request = upgradeRequest(server.joinToken(identity));
        size_t next = 0;
        if (c.withRequest) {
            s.write(request + c.writes[next++]);
        } else {
            s.write(request);
            ASSERT_TRUE(pumpUntil([&] { return received.contains("\r\n\r\n"); })) << c.name;
            ASSERT_TRUE(received.startsWith("HTTP/1.1 101")) << c.name << "\n" << received.toStdString();
            // The join answer first, so that every write below reaches a joined participant.
            ASSERT_TRUE(pumpUntil([&] { return !ServerFrames::parse(received).frames.empty(); })) << c.name;
        }
        for (; next < c.writes.size(); ++next) {
            s.write(c.writes[next]);
            s.flush();
            pumpUntil([] { return false; }, std::chrono::milliseconds(c.writes.size() > 8 ? 2 : 20));
        }
        if (c.broken) {
            EXPECT_TRUE(pumpUntil([&] { return s.state() == QAbstractSocket::UnconnectedState; }))
                << c.name << ": still open";
        } else {
            pumpUntil([&] { return ServerFrames::parse(received).pongs() >= c.pongs; });
            pumpUntil([] { return false; }, std::chrono::milliseconds(200));
        }
        const ServerFrames got = ServerFrames::parse(received);
        EXPECT_EQ(got.pongs(), c.pongs) << c.name;
        if (c.broken && !c.withRequest) {
            EXPECT_EQ(got.closeCode(), 1002) << c.name;
        } else if (!c.broken) {
            EXPECT_EQ(s.state(), QAbstractSocket::ConnectedState) << c.name;
            EXPECT_FALSE(got.closeCode()) << c.name;
        }
    }
    // The server still serves others.
    SignalTestClient ann;
    ASSERT_TRUE(ann.open(kovra::test::v1Url(server.port()), server.memberToken("ann")));
    ASSERT_TRUE(ann.nextOfKind(R::kJoin));
    zadivur::SignalRequest ping;
    ping.set_ping(7);
    ann.send(ping);
    EXPECT_TRUE(ann.nextOfKind(R::kPong));
    EXPECT_EQ(server->counters().pendingUpgrades, 0);
}
