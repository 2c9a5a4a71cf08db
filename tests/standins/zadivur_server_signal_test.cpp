// The stand-in media server's signalling, in process, with the simulated media backend and a
// protobuf-over-WebSocket test client on loopback.
#include "access_token.h"
#include "signal_server.h"
#include "signal_test_client.h"
#include "sim_media_backend.h"
#include "tls_identity.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslCertificate>
#include <QTimer>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>

using namespace kovra::zadivur_server;
using kovra::test::SignalTestClient;
using R = zadivur::SignalResponse;

namespace {

const std::string kSecret = "s3cret";

struct TokenOptions {
    bool canPublish = true;
    std::vector<int> publishSources; // every source when empty
    bool canPublishData = true;
    bool roomJoin = true;
    bool hidden = false;
    bool admin = false;
    std::string room = "desk";
    int64_t lifetimeSeconds = 600;
    std::string metadata;
    std::map<std::string, std::string> attributes;
};

std::string token(const std::string& identity, const TokenOptions& o = {})
{
    AccessClaims c;
    c.issuer = "kovrakey";
    c.identity = identity;
    c.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + o.lifetimeSeconds;
    c.metadata = o.metadata;
    c.attributes = o.attributes;
    c.video.room = o.room;
    c.video.roomJoin = o.roomJoin;
    c.video.canPublish = o.canPublish;
    c.video.canPublishSources = o.publishSources;
    c.video.canPublishData = o.canPublishData;
    c.video.hidden = o.hidden;
    c.video.roomAdmin = o.admin;
    return mintAccessToken(c, kSecret);
}

TokenOptions with(const std::function<void(TokenOptions&)>& edit)
{
    TokenOptions o;
    edit(o);
    return o;
}

int statusOf(const QByteArray& response)
{
    return response.mid(9, 3).toInt();
}

QByteArray get(const QUrl& url, const std::string& bearer = {}, bool upgrade = false)
{
    QByteArray req = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!bearer.empty())
        req += "Authorization: Bearer " + QByteArray::fromStdString(bearer) + "\r\n";
    if (upgrade)
        req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    return kovra::test::rawHttp(uint16_t(url.port()), req + "\r\n");
}

QByteArray post(uint16_t port, const std::string& path, const nlohmann::json& body, const std::string& bearer)
{
    QByteArray b = QByteArray::fromStdString(body.dump());
    QByteArray req = "POST " + QByteArray::fromStdString(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(b.size()) + "\r\n";
    if (!bearer.empty())
        req += "Authorization: Bearer " + QByteArray::fromStdString(bearer) + "\r\n";
    return kovra::test::rawHttp(port, req + "\r\n" + b);
}

nlohmann::json bodyJson(const QByteArray& response)
{
    return nlohmann::json::parse(
        response.mid(response.indexOf("\r\n\r\n") + 4).toStdString(), nullptr, false);
}

zadivur::SignalRequest addTrack(const std::string& cid, zadivur::TrackType type = zadivur::VIDEO)
{
    zadivur::SignalRequest req;
    auto* a = req.mutable_add_track();
    a->set_cid(cid);
    a->set_name("screen");
    a->set_type(type);
    a->set_source(type == zadivur::VIDEO ? zadivur::SCREEN_SHARE : zadivur::MICROPHONE);
    a->set_width(1280);
    a->set_height(720);
    if (type == zadivur::VIDEO) {
        auto* p = a->add_simulcast_codecs();
        p->set_codec("H265");
        p->set_cid(cid);
        a->add_simulcast_codecs()->set_codec("H264");
    }
    return req;
}

zadivur::SignalRequest offer(const std::string& sdp, uint32_t id)
{
    zadivur::SignalRequest req;
    req.mutable_offer()->set_type("offer");
    req.mutable_offer()->set_sdp(sdp);
    req.mutable_offer()->set_id(id);
    return req;
}

bool updateHas(
    const R& r, const std::string& sid, std::function<bool(const zadivur::ParticipantInfo&)> pred = {})
{
    if (r.message_case() != R::kUpdate)
        return false;
    for (const auto& p : r.update().participants())
        if (p.sid() == sid && (!pred || pred(p)))
            return true;
    return false;
}

QByteArray serialize(const zadivur::DataPacket& p)
{
    std::string s = p.SerializeAsString();
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace

class ZadivurSignal : public ::testing::Test {
protected:
    struct Joined {
        std::unique_ptr<SignalTestClient> client;
        zadivur::JoinResponse join;
        SimMediaPeer* answerer = nullptr;
        SimMediaPeer* offerer = nullptr;
        std::string sid() const { return join.participant().sid(); }
        SimMediaPeer* receiving() const { return offerer ? offerer : answerer; }
        /// Runs the event loop until `done` holds (at most `timeoutMs`).
        static bool waitUntil(const std::function<bool()>& done, int timeoutMs = 3000)
        {
            QElapsedTimer t;
            t.start();
            while (!done() && t.elapsed() < timeoutMs) {
                QEventLoop loop;
                QTimer::singleShot(5, &loop, &QEventLoop::quit);
                loop.exec();
            }
            return done();
        }
    };

    void SetUp() override
    {
        ServerSettings settings;
        settings.testControls = true;
        server_ = std::make_unique<SignalServer>(settings, KeySet { { "kovrakey", kSecret } }, backend_);
        ASSERT_TRUE(server_->listen(QHostAddress::LocalHost, 0));
        port_ = server_->port();
    }

    Joined join(
        const std::string& identity, bool v1, const TokenOptions& o = {}, const zadivur::JoinRequest& jr = {})
    {
        Joined j;
        j.client = std::make_unique<SignalTestClient>();
        size_t before = backend_.peers().size();
        EXPECT_TRUE(j.client->open(
            v1 ? kovra::test::v1Url(port_, jr) : kovra::test::legacyUrl(port_), token(identity, o)));
        auto first = j.client->next([](const R&) { return true; });
        EXPECT_TRUE(first && first->has_join()) << identity;
        if (first && first->has_join())
            j.join = first->join();
        auto peers = backend_.peers();
        if (peers.size() > before) {
            j.answerer = peers[before];
            if (!v1 && peers.size() > before + 1)
                j.offerer = peers[before + 1];
        }
        return j;
    }

    /// Publishes one track the way the client does: add_track, then an offer that sends it.
    std::string publish(
        Joined& a, const std::string& cid, uint32_t offerId, zadivur::TrackType type = zadivur::VIDEO)
    {
        a.client->send(addTrack(cid, type));
        auto published = a.client->nextOfKind(R::kTrackPublished);
        EXPECT_TRUE(published);
        if (!published)
            return {};
        a.client->send(
            offer(kovra::test::sdpOffer({ { type == zadivur::VIDEO ? "video" : "audio", cid } }), offerId));
        auto answer = a.client->nextOfKind(R::kAnswer);
        EXPECT_TRUE(answer && answer->answer().id() == offerId);
        return published->track_published().track().sid();
    }

    QObject context_;
    SimMediaBackend backend_ { &context_ };
    std::unique_ptr<SignalServer> server_;
    uint16_t port_ = 0;
};

TEST_F(ZadivurSignal, AdmissionValidationAndV1Switch)
{
    const std::string good = token("alice");
    const std::string noJoin = token("alice", with([](TokenOptions& o) { o.roomJoin = false; }));
    const std::string forged = [] {
        AccessClaims c;
        c.issuer = "kovrakey";
        c.identity = "alice";
        c.expiresAt = 4102444800;
        c.video.room = "desk";
        c.video.roomJoin = true;
        return mintAccessToken(c, "x");
    }();
    const QUrl legacyValidate(QString("http://127.0.0.1:%1/rtc/validate?protocol=16").arg(port_));
    const QUrl legacyUpgrade(QString("http://127.0.0.1:%1/rtc?protocol=16").arg(port_));
    const QUrl v1Validate = kovra::test::v1Url(port_, {}, true);
    QUrl v1Upgrade = v1Validate;
    v1Upgrade.setPath("/rtc/v1");
    QUrl withQueryToken = legacyValidate;
    withQueryToken.setQuery("protocol=16&access_token=" + QString::fromStdString(good));
    QUrl badQueryToken = legacyValidate;
    badQueryToken.setQuery("access_token=" + QString::fromStdString(forged));

    struct Case {
        const char* name;
        QUrl url;
        std::string bearer;
        bool upgrade;
        int status;
        const char* bodyPart;
    };
    const std::vector<Case> cases {
        { "validate ok", legacyValidate, good, false, 200, "" },
        { "validate missing token", legacyValidate, "", false, 401, "missing access token" },
        { "validate forged token", legacyValidate, forged, false, 401, "invalid token" },
        { "validate no roomJoin", legacyValidate, noJoin, false, 403, "roomJoin" },
        { "upgrade forged token is a plain 401", legacyUpgrade, forged, true, 401, "invalid token" },
        { "upgrade without grant is a plain 403", legacyUpgrade, noJoin, true, 403, "" },
        { "access_token query item", withQueryToken, "", false, 200, "" },
        { "header wins over query item", badQueryToken, good, false, 200, "" },
        { "v1 validate", v1Validate, good, false, 200, "" },
        { "unknown path", QUrl(QString("http://127.0.0.1:%1/nothing").arg(port_)), good, false, 404, "" },
    };
    for (const auto& c : cases) {
        QByteArray r = get(c.url, c.bearer, c.upgrade);
        EXPECT_EQ(statusOf(r), c.status) << c.name << "\n" << r.toStdString();
        EXPECT_NE(r.indexOf(c.bodyPart), -1) << c.name;
        EXPECT_EQ(r.indexOf("eyJ"), -1) << c.name << ": a token was echoed";
    }
    QByteArray head = kovra::test::rawHttp(port_, "HEAD /rtc HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(head.startsWith("HTTP/1.1 ")) << head.toStdString();

    server_->settings().v1Enabled = false;
    EXPECT_EQ(statusOf(get(v1Upgrade, good, true)), 404);
    EXPECT_EQ(statusOf(get(v1Validate, good)), 404);
    EXPECT_EQ(statusOf(get(legacyValidate, good)), 200);
    EXPECT_TRUE(join("alice", false).join.has_room());
}

TEST_F(ZadivurSignal, JoinResponseCarriesRoomParticipantAndSettings)
{
    auto host = join("host", true, with([](TokenOptions& o) {
        o.metadata = "{\"m\":1}";
        o.attributes = { { "role", "host" } };
    }));
    publish(host, "cam", 1);
    join("ghost", false, with([](TokenOptions& o) { o.hidden = true; }));
    auto viewer = join("viewer", false, with([](TokenOptions& o) { o.canPublish = false; }));
    const auto& j = viewer.join;
    EXPECT_EQ(j.room().sid().rfind("RM_", 0), 0u);
    EXPECT_EQ(j.room().name(), "desk");
    EXPECT_GT(j.room().creation_time_ms(), 0);
    EXPECT_EQ(j.participant().sid().rfind("PA_", 0), 0u);
    EXPECT_NE(j.participant().sid(), host.sid());
    EXPECT_EQ(j.participant().identity(), "viewer");
    EXPECT_EQ(j.participant().state(), zadivur::ParticipantInfo::JOINED);
    EXPECT_EQ(j.participant().client_protocol(), 1);
    ASSERT_TRUE(j.participant().has_permission());
    EXPECT_FALSE(j.participant().permission().can_publish());
    EXPECT_TRUE(j.participant().permission().can_subscribe());
    EXPECT_GE(j.ping_interval(), 1);
    EXPECT_GE(j.ping_timeout(), 1);
    EXPECT_NE(j.client_configuration().force_relay(), zadivur::ENABLED);
    EXPECT_EQ(j.server_info().protocol(), 16);
    EXPECT_EQ(j.server_info().edition(), zadivur::ServerInfo::Standard);
    EXPECT_FALSE(j.server_version().empty());
    EXPECT_TRUE(j.subscriber_primary());
    EXPECT_TRUE(j.sif_trailer().empty());
    EXPECT_TRUE(j.ice_servers().empty());
    std::vector<std::string> mimes;
    for (const auto& c : j.enabled_publish_codecs())
        mimes.push_back(c.mime());
    EXPECT_EQ(mimes, (std::vector<std::string> { "video/H264", "video/H265", "audio/opus" }));
    // Hidden participants are not listed; the host is, with its track, metadata and attributes.
    ASSERT_EQ(j.other_participants_size(), 1);
    const auto& other = j.other_participants(0);
    EXPECT_EQ(other.identity(), "host");
    EXPECT_EQ(other.metadata(), "{\"m\":1}");
    EXPECT_EQ(other.attributes().at("role"), "host");
    ASSERT_EQ(other.tracks_size(), 1);
    EXPECT_EQ(other.tracks(0).sid().rfind("TR_", 0), 0u);
    EXPECT_EQ(host.join.subscriber_primary(), false); // v1 ignores it; we say false

    // The legacy joiner's own JOINED update, then the server's subscriber offer with id 1 and the
    // forwarded track under msid "<participant>|<track> <track>".
    EXPECT_TRUE(viewer.client->next([&](const R& r) { return updateHas(r, viewer.sid()); }));
    auto off = viewer.client->nextOfKind(R::kOffer);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->offer().id(), 1u);
    const std::string trackSid = other.tracks(0).sid();
    EXPECT_NE(
        off->offer().sdp().find("a=msid:" + host.sid() + "|" + trackSid + " " + trackSid), std::string::npos);
    EXPECT_NE(off->offer().sdp().find("m=application"), std::string::npos);
}

TEST_F(ZadivurSignal, PublishEchoesOfferIdAndUpdatesBeforeSubscriberOffer)
{
    auto viewer = join("viewer", false);
    auto firstOffer = viewer.client->nextOfKind(R::kOffer);
    ASSERT_TRUE(firstOffer);
    zadivur::SignalRequest ans;
    ans.mutable_answer()->set_type("answer");
    ans.mutable_answer()->set_id(firstOffer->offer().id());
    viewer.client->send(ans);

    auto host = join("host", true);
    host.client->send(addTrack("cam"));
    auto published = host.client->nextOfKind(R::kTrackPublished);
    ASSERT_TRUE(published);
    const auto& t = published->track_published().track();
    EXPECT_EQ(published->track_published().cid(), "cam");
    EXPECT_EQ(t.sid().rfind("TR_", 0), 0u);
    ASSERT_EQ(t.codecs_size(), 2);
    EXPECT_EQ(t.codecs(0).mime_type(), "video/H265");
    EXPECT_EQ(t.codecs(0).cid(), "cam");
    EXPECT_EQ(t.codecs(1).mime_type(), "video/H264");
    EXPECT_EQ(t.mime_type(), "video/H265");

    host.client->send(offer(kovra::test::sdpOffer({ { "video", "cam" } }), 3));
    auto answer = host.client->nextOfKind(R::kAnswer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->answer().id(), 3u);
    EXPECT_NE(answer->answer().sdp().find("a=recvonly"), std::string::npos);

    // The viewer holds the host's record with the track before the offer that carries it.
    ASSERT_TRUE(viewer.client->next([&](const R& r) { return r.has_offer() && r.offer().id() == 2; }));
    const auto& h = viewer.client->history();
    auto update = std::find_if(h.begin(), h.end(), [&](const R& r) {
        return updateHas(r, host.sid(), [](const auto& p) { return p.tracks_size() == 1; });
    });
    auto offerAt
        = std::find_if(h.begin(), h.end(), [](const R& r) { return r.has_offer() && r.offer().id() == 2; });
    ASSERT_NE(update, h.end());
    ASSERT_NE(offerAt, h.end());
    EXPECT_LT(update - h.begin(), offerAt - h.begin());
    EXPECT_NE(offerAt->offer().sdp().find("a=msid:" + host.sid() + "|" + t.sid()), std::string::npos);
    // The publisher learns of the subscription.
    EXPECT_TRUE(host.client->next(
        [&](const R& r) { return r.has_track_subscribed() && r.track_subscribed().track_sid() == t.sid(); }));
}

TEST_F(ZadivurSignal, ServerOffersOneAtATimeAndDropsStaleAnswers)
{
    auto viewer = join("viewer", false);
    auto first = viewer.client->nextOfKind(R::kOffer);
    ASSERT_TRUE(first);
    zadivur::SignalRequest stale;
    stale.mutable_answer()->set_type("answer");
    stale.mutable_answer()->set_id(first->offer().id() + 7);
    viewer.client->send(stale);

    auto host = join("host", true);
    publish(host, "cam", 1);
    // Offer 1 is still outstanding: no second offer until it is answered.
    EXPECT_FALSE(viewer.client->nextOfKind(R::kOffer, 300));
    zadivur::SignalRequest ans;
    ans.mutable_answer()->set_type("answer");
    ans.mutable_answer()->set_id(first->offer().id());
    viewer.client->send(ans);
    auto second = viewer.client->nextOfKind(R::kOffer);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->offer().id(), first->offer().id() + 1);
}

TEST_F(ZadivurSignal, LateV1JoinerGetsSectionsRequirementAndTracksOnRecvOnlySections)
{
    auto host = join("host", true);
    const std::string trackSid = publish(host, "cam", 1);
    auto late = join("late", true);
    ASSERT_EQ(late.join.other_participants_size(), 1);
    EXPECT_EQ(late.join.other_participants(0).tracks(0).sid(), trackSid);
    auto req = late.client->nextOfKind(R::kMediaSectionsRequirement);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->media_sections_requirement().num_videos(), 1u);
    EXPECT_EQ(req->media_sections_requirement().num_audios(), 0u);
    late.client->send(offer(kovra::test::sdpOffer({}, 1), 1));
    auto answer = late.client->nextOfKind(R::kAnswer);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->answer().sdp().find("a=msid:" + host.sid() + "|" + trackSid + " " + trackSid),
        std::string::npos);
    auto state = late.client->nextOfKind(R::kStreamStateUpdate);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->stream_state_update().stream_states(0).state(), zadivur::ACTIVE);
}

// Browsers offer every bundled section after the first with port 0 and "a=bundle-only": such a
// section sends all the same, so a v1 publisher's track is published and forwarded.
TEST_F(ZadivurSignal, BundleOnlySectionsOfAV1PublisherArePublished)
{
    auto viewer = join("viewer", true);
    auto host = join("host", true);
    host.client->send(addTrack("screen"));
    auto published = host.client->nextOfKind(R::kTrackPublished);
    ASSERT_TRUE(published);
    const std::string trackSid = published->track_published().track().sid();
    const std::string sdp
        = kovra::test::asBrowserOffer(kovra::test::sdpOffer({ { "audio", "mic" }, { "video", "screen" } }));
    ASSERT_NE(sdp.find("m=video 0 "), std::string::npos);
    host.client->send(offer(sdp, 1));
    ASSERT_TRUE(host.client->next([](const R& r) { return r.has_answer() && r.answer().id() == 1; }));
    EXPECT_TRUE(viewer.client->next([&](const R& r) {
        return updateHas(r, host.sid(),
            [&](const auto& p) { return p.tracks_size() == 1 && p.tracks(0).sid() == trackSid; });
    }));
    auto req = viewer.client->nextOfKind(R::kMediaSectionsRequirement);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->media_sections_requirement().num_videos(), 1u);
}

// A legacy subscriber that cannot take a forwarded track's codec answers its section with port 0. It
// is told so, once per subscription, instead of waiting for media that never comes.
TEST_F(ZadivurSignal, RejectedSectionIsAnsweredWithCodecUnsupported)
{
    auto viewer = join("viewer", false);
    auto answerRejectingVideo = [&](uint32_t id) {
        auto o = viewer.client->next([&](const R& r) { return r.has_offer() && r.offer().id() == id; });
        EXPECT_TRUE(o) << "offer " << id;
        std::string sdp = o ? o->offer().sdp() : std::string();
        for (auto at = sdp.find("m=video 9 "); at != std::string::npos; at = sdp.find("m=video 9 ", at))
            sdp.replace(at, 10, "m=video 0 ");
        zadivur::SignalRequest a;
        a.mutable_answer()->set_type("answer");
        a.mutable_answer()->set_sdp(sdp);
        a.mutable_answer()->set_id(id);
        viewer.client->send(a);
    };
    answerRejectingVideo(1); // data only
    auto host = join("host", true);
    const std::string screen = publish(host, "screen", 1);
    answerRejectingVideo(2);
    auto response = viewer.client->nextOfKind(R::kSubscriptionResponse);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->subscription_response().track_sid(), screen);
    EXPECT_EQ(response->subscription_response().err(), zadivur::SE_CODEC_UNSUPPORTED);
    // Later offers still carry the section; it is not reported again, and an audio track the
    // viewer takes is not reported at all.
    publish(host, "mic", 2, zadivur::AUDIO);
    answerRejectingVideo(3);
    EXPECT_FALSE(viewer.client->nextOfKind(R::kSubscriptionResponse, 300));
}

TEST_F(ZadivurSignal, UnpublishIsReadFromTheNextOffer)
{
    auto viewer = join("viewer", true);
    auto host = join("host", true);
    const std::string cam = publish(host, "cam", 1);
    const std::string mic = publish(host, "mic", 2, zadivur::AUDIO);
    // Re-offer that only keeps the microphone: the camera is gone.
    host.client->send(offer(kovra::test::sdpOffer({ { "audio", "mic" } }), 3));
    ASSERT_TRUE(host.client->next([](const R& r) { return r.has_answer() && r.answer().id() == 3; }));
    auto without = viewer.client->next([&](const R& r) {
        return updateHas(r, host.sid(), [](const auto& p) { return p.tracks_size() == 1; });
    });
    ASSERT_TRUE(without);
    // Updates arrive in order; the last one for the host lists only the microphone.
    const zadivur::ParticipantInfo* last = nullptr;
    for (const auto& r : viewer.client->history())
        for (const auto& p : r.update().participants())
            if (p.sid() == host.sid())
                last = &p;
    ASSERT_TRUE(last);
    ASSERT_EQ(last->tracks_size(), 1);
    EXPECT_EQ(last->tracks(0).sid(), mic);
    for (const auto& r : viewer.client->history())
        EXPECT_FALSE(r.has_track_unpublished());
    // The viewer's peer no longer forwards the camera.
    for (const auto& f : viewer.answerer->forwardedTracks())
        EXPECT_NE(f.trackSid, cam);

    // Published again under the same name and track id: a new track, forwarded again.
    host.client->send(addTrack("cam"));
    auto again = host.client->nextOfKind(R::kTrackPublished);
    ASSERT_TRUE(again);
    const std::string cam2 = again->track_published().track().sid();
    EXPECT_NE(cam2, cam);
    EXPECT_EQ(again->track_published().track().name(), "screen");
    host.client->send(offer(kovra::test::sdpOffer({ { "audio", "mic" }, { "video", "cam" } }), 4));
    ASSERT_TRUE(host.client->next([](const R& r) { return r.has_answer() && r.answer().id() == 4; }));
    EXPECT_TRUE(viewer.client->next([&](const R& r) {
        return updateHas(r, host.sid(), [&](const auto& p) {
            return p.tracks_size() == 2 && (p.tracks(0).sid() == cam2 || p.tracks(1).sid() == cam2);
        });
    }));
    EXPECT_TRUE(std::any_of(viewer.answerer->forwardedTracks().begin(),
        viewer.answerer->forwardedTracks().end(), [&](const auto& f) { return f.trackSid == cam2; }));
}

TEST_F(ZadivurSignal, MuteAndTrackSettingsReachEveryone)
{
    auto viewer = join("viewer", true, {}, [] {
        zadivur::JoinRequest jr;
        jr.mutable_client_info()->set_client_protocol(1);
        jr.mutable_connection_settings()->set_auto_subscribe(true);
        jr.mutable_connection_settings()->set_adaptive_stream(true);
        return jr;
    }());
    auto host = join("host", true);
    const std::string cam = publish(host, "cam", 1);
    // Adaptive stream: video starts paused until the viewer enables it.
    auto paused = viewer.client->nextOfKind(R::kStreamStateUpdate);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->stream_state_update().stream_states(0).state(), zadivur::PAUSED);
    EXPECT_FALSE(viewer.answerer->forwardingEnabled(cam));
    zadivur::SignalRequest setting;
    setting.mutable_track_setting()->add_track_sids(cam);
    setting.mutable_track_setting()->set_disabled(false);
    viewer.client->send(setting);
    auto active = viewer.client->nextOfKind(R::kStreamStateUpdate);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->stream_state_update().stream_states(0).state(), zadivur::ACTIVE);
    EXPECT_EQ(active->stream_state_update().stream_states(0).participant_sid(), host.sid());
    EXPECT_TRUE(viewer.answerer->forwardingEnabled(cam));

    zadivur::SignalRequest mute;
    mute.mutable_mute()->set_sid(cam);
    mute.mutable_mute()->set_muted(true);
    host.client->send(mute);
    auto muted = [&](const R& r) {
        return updateHas(
            r, host.sid(), [](const auto& p) { return p.tracks_size() == 1 && p.tracks(0).muted(); });
    };
    EXPECT_TRUE(viewer.client->next(muted));
    EXPECT_TRUE(host.client->next(muted));

    // New layers of a video track: its size follows the largest layer, and everyone is told.
    zadivur::SignalRequest layers;
    layers.mutable_update_layers()->set_track_sid(cam);
    auto* layer = layers.mutable_update_layers()->add_layers();
    layer->set_quality(zadivur::HIGH);
    layer->set_width(1920);
    layer->set_height(1080);
    host.client->send(layers);
    EXPECT_TRUE(viewer.client->next([&](const R& r) {
        return updateHas(r, host.sid(), [&](const auto& p) {
            return p.tracks_size() == 1 && p.tracks(0).width() == 1920 && p.tracks(0).height() == 1080
                && p.tracks(0).layers_size() == 1;
        });
    }));

    // Audio features of a published microphone track are stored and listed to everyone.
    const std::string mic = publish(host, "mic", 2, zadivur::AUDIO);
    zadivur::SignalRequest features;
    features.mutable_update_audio_track()->set_track_sid(mic);
    features.mutable_update_audio_track()->add_features(zadivur::TF_ECHO_CANCELLATION);
    host.client->send(features);
    EXPECT_TRUE(viewer.client->next([&](const R& r) {
        return updateHas(r, host.sid(), [&](const auto& p) {
            return std::any_of(p.tracks().begin(), p.tracks().end(), [&](const auto& t) {
                return t.sid() == mic && t.audio_features_size() == 1
                    && t.audio_features(0) == zadivur::TF_ECHO_CANCELLATION;
            });
        });
    }));
}

TEST_F(ZadivurSignal, SubscriptionPermissionStopsAndRestartsForwarding)
{
    auto host = join("host", true);
    auto viewer = join("viewer", true);
    auto other = join("other", true);
    const std::string cam = publish(host, "cam", 1);
    auto forwards = [](const Joined& j, const std::string& trackSid) {
        const auto& tracks = j.receiving()->forwardedTracks();
        return std::any_of(
            tracks.begin(), tracks.end(), [&](const auto& f) { return f.trackSid == trackSid; });
    };
    ASSERT_TRUE(forwards(viewer, cam) && forwards(other, cam));
    auto permission = [&](std::vector<zadivur::TrackPermission> allowed, bool all = false) {
        zadivur::SignalRequest req;
        req.mutable_subscription_permission()->set_all_participants(all);
        for (auto& p : allowed)
            *req.mutable_subscription_permission()->add_track_permissions() = p;
        host.client->send(req);
    };
    auto permissionUpdate = [&](Joined& j, const std::string& trackSid, int timeoutMs = 3000) {
        return j.client->next(
            [&](const R& r) {
                return r.has_subscription_permission_update()
                    && r.subscription_permission_update().track_sid() == trackSid;
            },
            timeoutMs);
    };
    zadivur::TrackPermission otherAll;
    otherAll.set_participant_sid(other.sid());
    otherAll.set_all_tracks(true);

    // Only "other" may subscribe: the viewer's forwarding stops and it is told.
    permission({ otherAll });
    auto revoked = permissionUpdate(viewer, cam);
    ASSERT_TRUE(revoked);
    EXPECT_FALSE(revoked->subscription_permission_update().allowed());
    EXPECT_EQ(revoked->subscription_permission_update().participant_sid(), host.sid());
    EXPECT_FALSE(forwards(viewer, cam));
    EXPECT_TRUE(forwards(other, cam));
    EXPECT_FALSE(permissionUpdate(other, cam, 200)) << "nothing changed for other";

    // A track published later is refused to the viewer from the start.
    host.client->send(addTrack("mic", zadivur::AUDIO));
    auto micPublished = host.client->nextOfKind(R::kTrackPublished);
    ASSERT_TRUE(micPublished);
    const std::string mic = micPublished->track_published().track().sid();
    host.client->send(offer(kovra::test::sdpOffer({ { "video", "cam" }, { "audio", "mic" } }), 2));
    auto micDenied = permissionUpdate(viewer, mic);
    ASSERT_TRUE(micDenied);
    EXPECT_FALSE(micDenied->subscription_permission_update().allowed());
    EXPECT_FALSE(forwards(viewer, mic));
    EXPECT_TRUE(forwards(other, mic));

    // The camera, granted by identity, starts again; the microphone stays refused.
    zadivur::TrackPermission viewerCam;
    viewerCam.set_participant_identity("viewer");
    viewerCam.add_track_sids(cam);
    permission({ otherAll, viewerCam });
    auto granted = permissionUpdate(viewer, cam);
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->subscription_permission_update().allowed());
    EXPECT_TRUE(forwards(viewer, cam));
    EXPECT_FALSE(forwards(viewer, mic));

    // A track the viewer turned down itself is not forced on it when everyone is allowed.
    zadivur::SignalRequest unsubscribe;
    unsubscribe.mutable_subscription()->add_track_sids(mic);
    unsubscribe.mutable_subscription()->set_subscribe(false);
    viewer.client->send(unsubscribe);
    ASSERT_TRUE(Joined::waitUntil(
        [&] { return !server_->room("desk")->findByIdentity("viewer")->deniedTrackSids.count(mic); }));
    permission({}, true);
    EXPECT_FALSE(permissionUpdate(viewer, mic, 300));
    EXPECT_FALSE(forwards(viewer, mic));
    EXPECT_TRUE(forwards(viewer, cam));
}

TEST_F(ZadivurSignal, TrackSettingsPickSimulcastLayersAndSyncStateKeepsPauses)
{
    auto viewer = join("viewer", true);
    auto host = join("host", true);
    zadivur::SignalRequest add = addTrack("cam");
    for (auto [q, w, h] : { std::tuple { zadivur::LOW, 320u, 180u }, { zadivur::MEDIUM, 640u, 360u },
             { zadivur::HIGH, 1280u, 720u } }) {
        auto* l = add.mutable_add_track()->add_layers();
        l->set_quality(q);
        l->set_width(w);
        l->set_height(h);
    }
    host.client->send(add);
    auto published = host.client->nextOfKind(R::kTrackPublished);
    ASSERT_TRUE(published);
    const std::string cam = published->track_published().track().sid();
    host.client->send(offer(kovra::test::sdpOffer({ { "video", "cam" } }), 1));
    ASSERT_TRUE(host.client->nextOfKind(R::kAnswer));
    ASSERT_TRUE(Joined::waitUntil([&] { return !viewer.answerer->forwardedTracks().empty(); }));

    struct Case {
        const char* name;
        uint32_t width, height;
        zadivur::VideoQuality quality;
        zadivur::VideoQuality expected;
    };
    for (const Case& c : std::vector<Case> {
             { "size between layers", 600, 300, zadivur::HIGH, zadivur::MEDIUM },
             { "size above every layer", 1920, 1080, zadivur::LOW, zadivur::HIGH },
             { "quality without size", 0, 0, zadivur::LOW, zadivur::LOW },
         }) {
        zadivur::SignalRequest setting;
        setting.mutable_track_setting()->add_track_sids(cam);
        setting.mutable_track_setting()->set_width(c.width);
        setting.mutable_track_setting()->set_height(c.height);
        setting.mutable_track_setting()->set_quality(c.quality);
        viewer.client->send(setting);
        EXPECT_TRUE(Joined::waitUntil([&] { return viewer.answerer->selectedLayer(cam) == c.expected; }))
            << c.name;
    }

    // A resumed subscriber's sync state lists the tracks it keeps paused.
    ASSERT_TRUE(server_->dropSignalConnection("desk", "viewer"));
    zadivur::JoinRequest jr;
    jr.set_reconnect(true);
    jr.set_participant_sid(viewer.sid());
    SignalTestClient resumed;
    ASSERT_TRUE(resumed.open(kovra::test::v1Url(port_, jr), token("viewer")));
    ASSERT_TRUE(resumed.nextOfKind(R::kReconnect));
    zadivur::SignalRequest sync;
    sync.mutable_sync_state()->add_track_sids_disabled(cam);
    resumed.send(sync);
    auto paused = resumed.nextOfKind(R::kStreamStateUpdate);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->stream_state_update().stream_states(0).state(), zadivur::PAUSED);
    EXPECT_FALSE(viewer.answerer->forwardingEnabled(cam));
}

TEST_F(ZadivurSignal, DataPacketsAreStampedRoutedAndBounded)
{
    auto alice = join("alice", true);
    auto bob = join("bob", false);
    auto carol = join("carol", true, with([](TokenOptions& o) { o.canPublishData = true; }));
    auto mute = join("mute", true, with([](TokenOptions& o) { o.canPublishData = false; }));

    auto sentTo = [](SimMediaPeer* p) { return p->sentData().size(); };
    // Spoofed sender and a destination only inside the user packet.
    zadivur::DataPacket p;
    p.set_participant_identity("carol");
    p.mutable_user()->set_participant_identity("carol");
    p.mutable_user()->add_destination_identities("bob");
    p.mutable_user()->set_payload(std::string(64000, 'x'));
    p.set_sequence(1);
    alice.answerer->injectData(true, serialize(p));
    ASSERT_EQ(sentTo(bob.receiving()), 1u);
    EXPECT_EQ(sentTo(carol.receiving()), 0u);
    EXPECT_EQ(sentTo(alice.receiving()), 0u);
    zadivur::DataPacket got;
    ASSERT_TRUE(got.ParseFromArray(
        bob.receiving()->sentData()[0].bytes.constData(), int(bob.receiving()->sentData()[0].bytes.size())));
    EXPECT_TRUE(bob.receiving()->sentData()[0].reliable);
    EXPECT_EQ(got.participant_identity(), "alice");
    EXPECT_EQ(got.participant_sid(), alice.sid());
    EXPECT_EQ(got.user().participant_identity(), "alice");
    EXPECT_EQ(got.user().payload().size(), 64000u);
    EXPECT_EQ(got.sequence(), 1u);

    // Lossy broadcast goes to everyone else on their lossy channel.
    zadivur::DataPacket lossy;
    lossy.mutable_user()->set_payload("l");
    alice.answerer->injectData(false, serialize(lossy));
    EXPECT_EQ(sentTo(bob.receiving()), 2u);
    EXPECT_FALSE(bob.receiving()->sentData()[1].reliable);
    EXPECT_EQ(sentTo(carol.receiving()), 1u);
    EXPECT_EQ(sentTo(mute.receiving()), 1u);

    // No permission: nothing leaves. Malformed: dropped, others unaffected.
    mute.answerer->injectData(true, serialize(lossy));
    alice.answerer->injectData(true, QByteArray("\xff\xff\xff", 3));
    EXPECT_EQ(sentTo(bob.receiving()), 2u);
    EXPECT_EQ(sentTo(carol.receiving()), 1u);
}

TEST_F(ZadivurSignal, DroppedSocketResumesWithLastMessageSeqAndNoRepeats)
{
    auto alice = join("alice", true);
    auto bob = join("bob", true);
    const size_t bobUpdates = bob.client->history().size();
    for (uint32_t seq : { 1u, 2u, 3u, 3u, 2u, 4u, 5u }) {
        zadivur::DataPacket p;
        p.set_sequence(seq);
        p.mutable_user()->set_payload("m" + std::to_string(seq));
        alice.answerer->injectData(true, serialize(p));
        if (seq == 3)
            alice.client->abort(); // the burst goes on over the kept peer connection
    }
    std::vector<uint32_t> seen;
    for (const auto& s : bob.receiving()->sentData()) {
        zadivur::DataPacket p;
        p.ParseFromArray(s.bytes.constData(), int(s.bytes.size()));
        seen.push_back(p.sequence());
    }
    EXPECT_EQ(seen, (std::vector<uint32_t> { 1, 2, 3, 4, 5 }));

    zadivur::JoinRequest jr;
    jr.set_reconnect(true);
    jr.set_reconnect_reason(zadivur::RR_SIGNAL_DISCONNECTED);
    jr.set_participant_sid(alice.sid());
    SignalTestClient resumed;
    ASSERT_TRUE(resumed.open(kovra::test::v1Url(port_, jr), token("alice")));
    auto first = resumed.next([](const R&) { return true; });
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_reconnect()) << first->DebugString();
    EXPECT_EQ(first->reconnect().last_message_seq(), 5u);
    EXPECT_EQ(first->reconnect().server_info().protocol(), 16);
    // The others saw nothing of the drop and the resume.
    EXPECT_FALSE(bob.client->next([&](const R& r) { return updateHas(r, alice.sid()); }, 300));
    EXPECT_EQ(bob.client->history().size(), bobUpdates);
    zadivur::SignalRequest ping;
    ping.mutable_ping_req()->set_timestamp(77);
    resumed.send(ping);
    auto pong = resumed.nextOfKind(R::kPongResp);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->pong_resp().last_ping_timestamp(), 77);
}

TEST_F(ZadivurSignal, ResumedReceiverGetsTheReliablePacketsItMissed)
{
    auto alice = join("alice", true);
    auto carol = join("carol", true);
    auto bob = join("bob", true);
    const std::string admin = token("admin", with([](TokenOptions& o) {
        o.roomJoin = false;
        o.admin = true;
    }));
    auto from = [&](Joined& sender, uint32_t seq, bool reliable = true) {
        zadivur::DataPacket p;
        p.set_sequence(seq);
        p.mutable_user()->set_payload(sender.join.participant().identity() + std::to_string(seq));
        p.mutable_user()->add_destination_identities("bob");
        sender.answerer->injectData(reliable, serialize(p));
    };
    auto blockBob = [&](bool on) {
        ASSERT_EQ(
            statusOf(post(port_, "/test/control",
                { { "room", "desk" }, { "action", "block_media" }, { "identity", "bob" }, { "on", on } },
                admin)),
            200);
    };
    from(alice, 1);
    from(alice, 2);
    blockBob(true); // bob's data path is down: these are lost
    from(alice, 3);
    from(carol, 1);
    from(alice, 4);
    from(alice, 5, false); // lossy: never resent
    blockBob(false);
    const size_t delivered = bob.receiving()->sentData().size();
    ASSERT_EQ(delivered, 2u);

    ASSERT_TRUE(server_->dropSignalConnection("desk", "bob"));
    zadivur::JoinRequest jr;
    jr.set_reconnect(true);
    jr.set_participant_sid(bob.sid());
    SignalTestClient resumed;
    ASSERT_TRUE(resumed.open(kovra::test::v1Url(port_, jr), token("bob")));
    ASSERT_TRUE(resumed.nextOfKind(R::kReconnect));
    zadivur::SignalRequest sync;
    auto* state = sync.mutable_sync_state()->add_datachannel_receive_states();
    state->set_publisher_sid(alice.sid());
    state->set_last_seq(2); // nothing from carol arrived
    resumed.send(sync);
    ASSERT_TRUE(Joined::waitUntil([&] { return bob.receiving()->sentData().size() >= delivered + 3; }));

    std::vector<std::string> resent;
    for (size_t i = delivered; i < bob.receiving()->sentData().size(); ++i) {
        const auto& sent = bob.receiving()->sentData()[i];
        EXPECT_TRUE(sent.reliable);
        zadivur::DataPacket p;
        ASSERT_TRUE(p.ParseFromArray(sent.bytes.constData(), int(sent.bytes.size())));
        resent.push_back(p.user().payload());
        EXPECT_FALSE(p.participant_sid().empty()); // still stamped with the sender
    }
    EXPECT_EQ(resent, (std::vector<std::string> { "alice3", "carol1", "alice4" }));
}

namespace {

// The receiving client drops a reliable packet whose sequence is not above the last one it took
// from that sender: what a resumed receiver missed must reach it before anything newer.
std::vector<uint32_t> acceptedByClient(const SimMediaPeer& peer, const std::string& senderSid)
{
    std::vector<uint32_t> accepted;
    for (const auto& sent : peer.sentData()) {
        zadivur::DataPacket p;
        if (!sent.reliable || !p.ParseFromArray(sent.bytes.constData(), int(sent.bytes.size()))
            || p.participant_sid() != senderSid)
            continue;
        if (accepted.empty() || p.sequence() > accepted.back())
            accepted.push_back(p.sequence());
    }
    return accepted;
}

} // namespace

TEST_F(ZadivurSignal, ResumedReceiverGetsHeldPacketsBeforeNewerOnesWhilePacketsKeepFlowing)
{
    auto alice = join("alice", true);
    auto bob = join("bob", true);
    const std::string admin = token("admin", with([](TokenOptions& o) {
        o.roomJoin = false;
        o.admin = true;
    }));
    auto blockBob = [&](bool on) {
        return statusOf(post(port_, "/test/control",
                   { { "room", "desk" }, { "action", "block_media" }, { "identity", "bob" }, { "on", on } },
                   admin))
            == 200;
    };
    // Alice sends a numbered reliable packet to bob every millisecond or so, throughout.
    constexpr uint32_t kMaxPackets = 20000;
    uint32_t sent = 0;
    QTimer flow;
    flow.setInterval(1);
    QObject::connect(&flow, &QTimer::timeout, [&] {
        if (sent >= kMaxPackets)
            return;
        zadivur::DataPacket p;
        p.set_sequence(++sent);
        p.mutable_user()->set_payload("m" + std::to_string(sent));
        alice.answerer->injectData(true, serialize(p));
    });
    auto flowFor = [&](uint32_t more) {
        const uint32_t target = std::min(kMaxPackets, sent + more);
        return Joined::waitUntil([&] { return sent >= target; }, 20000);
    };
    flow.start();
    ASSERT_TRUE(flowFor(10));

    // Bob's signal connection drops and its data path with it; the path comes back first.
    ASSERT_TRUE(blockBob(true));
    ASSERT_TRUE(server_->dropSignalConnection("desk", "bob"));
    ASSERT_TRUE(flowFor(20));
    ASSERT_TRUE(blockBob(false));
    ASSERT_TRUE(flowFor(20));
    zadivur::JoinRequest jr;
    jr.set_reconnect(true);
    jr.set_participant_sid(bob.sid());
    SignalTestClient resumed;
    ASSERT_TRUE(resumed.open(kovra::test::v1Url(port_, jr), token("bob")));
    ASSERT_TRUE(resumed.nextOfKind(R::kReconnect, 10000));
    ASSERT_TRUE(flowFor(20));
    const auto before = acceptedByClient(*bob.receiving(), alice.sid());
    ASSERT_FALSE(before.empty());
    zadivur::SignalRequest sync;
    auto* state = sync.mutable_sync_state()->add_datachannel_receive_states();
    state->set_publisher_sid(alice.sid());
    state->set_last_seq(before.back());
    resumed.send(sync);
    ASSERT_TRUE(flowFor(20));
    flow.stop();
    ASSERT_LT(sent, kMaxPackets) << "the flow ran out before the end";

    // Every packet reaches bob's client exactly in order: none is dropped as "not newer".
    std::vector<uint32_t> all(sent);
    std::iota(all.begin(), all.end(), 1u);
    EXPECT_EQ(acceptedByClient(*bob.receiving(), alice.sid()), all);
    EXPECT_EQ(bob.receiving()->sentData().size(), size_t(sent)) << "something was sent twice";
}

TEST_F(ZadivurSignal, HeldPacketsGoOutWhenNoSyncStateFollowsTheResume)
{
    server_->settings().heldDataRelease = std::chrono::milliseconds(0);
    auto alice = join("alice", true);
    auto bob = join("bob", true);
    ASSERT_TRUE(server_->dropSignalConnection("desk", "bob"));
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        zadivur::DataPacket p;
        p.set_sequence(seq);
        alice.answerer->injectData(true, serialize(p));
    }
    EXPECT_TRUE(bob.receiving()->sentData().empty()) << "sent while bob's signal connection was down";
    zadivur::JoinRequest jr;
    jr.set_reconnect(true);
    jr.set_participant_sid(bob.sid());
    SignalTestClient resumed;
    ASSERT_TRUE(resumed.open(kovra::test::v1Url(port_, jr), token("bob")));
    ASSERT_TRUE(resumed.nextOfKind(R::kReconnect));
    ASSERT_TRUE(Joined::waitUntil([&] { return bob.receiving()->sentData().size() >= 3; }));
    EXPECT_EQ(acceptedByClient(*bob.receiving(), alice.sid()), (std::vector<uint32_t> { 1, 2, 3 }));
}

TEST_F(ZadivurSignal, IceRestartAfterResumeIsAnsweredAndAsksForKeyFrames)
{
    auto host = join("host", true);
    const std::string cam = publish(host, "cam", 1);
    auto legacy = join("legacy", false);
    auto single = join("single", true);
    ASSERT_TRUE(legacy.offerer && single.answerer);

    // Two peer connections: after sync_state the server offers an ICE restart on the subscriber PC;
    // once answered, the forwarded tracks restart from a key frame.
    ASSERT_TRUE(server_->dropSignalConnection("desk", "legacy"));
    SignalTestClient legacyAgain;
    ASSERT_TRUE(
        legacyAgain.open(kovra::test::legacyUrl(port_, "reconnect=1&sid=" + legacy.sid()), token("legacy")));
    ASSERT_TRUE(legacyAgain.nextOfKind(R::kReconnect));
    EXPECT_FALSE(legacyAgain.nextOfKind(R::kOffer, 200)) << "no restart offer before sync_state";
    zadivur::SignalRequest sync;
    sync.mutable_sync_state();
    legacyAgain.send(sync);
    auto restart = legacyAgain.nextOfKind(R::kOffer);
    ASSERT_TRUE(restart);
    EXPECT_EQ(legacy.offerer->iceRestartOffers(), 1);
    EXPECT_EQ(legacy.offerer->keyFrameRequests(), 0);
    zadivur::SignalRequest answer;
    answer.mutable_answer()->set_type("answer");
    answer.mutable_answer()->set_sdp(restart->offer().sdp());
    answer.mutable_answer()->set_id(restart->offer().id());
    legacyAgain.send(answer);
    EXPECT_TRUE(Joined::waitUntil([&] { return legacy.offerer->keyFrameRequests() == 1; }));

    // Single peer connection: the client's first offer after the resume, or any offer with new ICE
    // credentials, is a restart; an ordinary renegotiation is not.
    auto withUfrag = [](const std::string& ufrag) {
        return kovra::test::sdpOffer({}, 1) + "a=ice-ufrag:" + ufrag + "\r\n";
    };
    auto offerAndAnswer = [&](SignalTestClient& c, const std::string& sdp, uint32_t id) {
        c.send(offer(sdp, id));
        auto a = c.next([&](const R& r) { return r.has_answer() && r.answer().id() == id; });
        ASSERT_TRUE(a);
    };
    offerAndAnswer(*single.client, withUfrag("aaaa"), 1);
    ASSERT_TRUE(server_->dropSignalConnection("desk", "single"));
    zadivur::JoinRequest jr;
    jr.set_reconnect(true);
    jr.set_participant_sid(single.sid());
    SignalTestClient singleAgain;
    ASSERT_TRUE(singleAgain.open(kovra::test::v1Url(port_, jr), token("single")));
    ASSERT_TRUE(singleAgain.nextOfKind(R::kReconnect));
    struct Step {
        const char* name;
        std::string ufrag;
        int keyFrameRequests;
    };
    uint32_t id = 2;
    for (const Step& step : std::vector<Step> {
             { "first offer after the resume", "aaaa", 1 },
             { "same credentials", "aaaa", 1 },
             { "new credentials", "bbbb", 2 },
         }) {
        offerAndAnswer(singleAgain, withUfrag(step.ufrag), id++);
        EXPECT_EQ(single.answerer->keyFrameRequests(), step.keyFrameRequests) << step.name;
    }
}

TEST_F(ZadivurSignal, ResumeRefusedOrExpiredAnswersLeaveReconnect)
{
    auto alice = join("alice", false);
    auto bob = join("bob", false);
    struct Case {
        const char* name;
        std::string sid;
        std::string identity;
    };
    for (const auto& c : std::vector<Case> {
             { "unknown sid and identity", "PA_unknown", "zed" },
             { "sid of another identity", alice.sid(), "mallory" },
         }) {
        SignalTestClient client;
        ASSERT_TRUE(client.open(kovra::test::legacyUrl(port_, "reconnect=1&sid=" + c.sid), token(c.identity)))
            << c.name;
        auto leave = client.next([](const R&) { return true; });
        ASSERT_TRUE(leave && leave->has_leave()) << c.name;
        EXPECT_EQ(leave->leave().action(), zadivur::LeaveRequest::RECONNECT) << c.name;
        EXPECT_EQ(leave->leave().reason(), zadivur::STATE_MISMATCH) << c.name;
        EXPECT_TRUE(client.waitClosed()) << c.name;
    }
    // The window ends: the held participant departs with DISCONNECTED for the others.
    server_->settings().resumeWindow = std::chrono::seconds(0);
    alice.client->abort();
    EXPECT_TRUE(bob.client->next([&](const R& r) {
        return updateHas(r, alice.sid(),
            [](const auto& p) { return p.state() == zadivur::ParticipantInfo::DISCONNECTED; });
    }));
    SignalTestClient late;
    ASSERT_TRUE(late.open(kovra::test::legacyUrl(port_, "reconnect=1&sid=" + alice.sid()), token("alice")));
    auto leave = late.next([](const R&) { return true; });
    ASSERT_TRUE(leave && leave->has_leave());
    EXPECT_EQ(leave->leave().action(), zadivur::LeaveRequest::RECONNECT);
}

TEST_F(ZadivurSignal, DroppedSignalIsHeldForResumeAndTheNextResumeCanBeMadeToFail)
{
    auto alice = join("alice", true);
    auto bob = join("bob", true);
    const std::string admin = token("admin", with([](TokenOptions& o) {
        o.roomJoin = false;
        o.admin = true;
    }));
    zadivur::JoinRequest jr;
    jr.set_reconnect(true);
    jr.set_reconnect_reason(zadivur::RR_SIGNAL_DISCONNECTED);
    jr.set_participant_sid(alice.sid());
    EXPECT_FALSE(server_->dropSignalConnection("desk", "nobody"));
    EXPECT_FALSE(server_->dropSignalConnection("elsewhere", "alice"));

    // Each round: drop alice's socket from the server side, make the next resume fail (or not),
    // and check that a following resume still finds the held session.
    struct Case {
        const char* name;
        const char* failHow; // test-control "how", or nullptr
    };
    for (const Case& c : std::vector<Case> {
             { "plain resume", nullptr },
             { "refused once with leave reconnect", "leave_reconnect" },
             { "unavailable once", "unavailable" },
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->dropSignalConnection("desk", "alice"));
        EXPECT_TRUE(alice.client->waitClosed());
        EXPECT_FALSE(server_->dropSignalConnection("desk", "alice")); // nothing left to drop
        if (c.failHow) {
            ASSERT_EQ(
                statusOf(post(port_, "/test/control",
                    { { "room", "desk" }, { "action", "fail_next_resume" }, { "how", c.failHow } }, admin)),
                200);
            auto failed = std::make_unique<SignalTestClient>();
            if (std::string(c.failHow) == "unavailable") {
                EXPECT_FALSE(failed->open(kovra::test::v1Url(port_, jr), token("alice")));
            } else {
                ASSERT_TRUE(failed->open(kovra::test::v1Url(port_, jr), token("alice")));
                auto leave = failed->next([](const R&) { return true; });
                ASSERT_TRUE(leave && leave->has_leave());
                EXPECT_EQ(leave->leave().action(), zadivur::LeaveRequest::RECONNECT);
            }
        }
        // The failure was for one attempt only.
        alice.client = std::make_unique<SignalTestClient>();
        ASSERT_TRUE(alice.client->open(kovra::test::v1Url(port_, jr), token("alice")));
        auto first = alice.client->next([](const R&) { return true; });
        ASSERT_TRUE(first && first->has_reconnect());
    }
    // Bob never saw alice leave.
    EXPECT_FALSE(bob.client->next(
        [&](const R& r) {
            return updateHas(r, alice.sid(),
                [](const auto& p) { return p.state() == zadivur::ParticipantInfo::DISCONNECTED; });
        },
        200));

    // A dropped session that never resumes ends with the window, like a client-side drop.
    server_->settings().resumeWindow = std::chrono::seconds(0);
    ASSERT_EQ(statusOf(post(port_, "/test/control",
                  { { "room", "desk" }, { "action", "drop_socket" }, { "identity", "alice" } }, admin)),
        200);
    EXPECT_TRUE(bob.client->next([&](const R& r) {
        return updateHas(r, alice.sid(),
            [](const auto& p) { return p.state() == zadivur::ParticipantInfo::DISCONNECTED; });
    }));
}

TEST_F(ZadivurSignal, SimulatedScenariosEndOrInterruptTheSignalConnection)
{
    auto watcher = join("watcher", true);
    using A = zadivur::LeaveRequest;
    enum class Resume { Answered, Refused, AnsweredThenDropped, DroppedSilently };
    struct Case {
        const char* name;
        std::function<void(zadivur::SimulateScenario&)> set;
        std::optional<std::pair<A::Action, zadivur::DisconnectReason>> leave;
        Resume resume;
    };
    for (const Case& c : std::vector<Case> {
             { "migration", [](auto& s) { s.set_migration(true); },
                 std::pair { A::RESUME, zadivur::MIGRATION }, Resume::Answered },
             { "server leave", [](auto& s) { s.set_server_leave(true); },
                 std::pair { A::DISCONNECT, zadivur::SERVER_SHUTDOWN }, Resume::Refused },
             { "node failure", [](auto& s) { s.set_node_failure(true); }, std::nullopt, Resume::Refused },
             { "full reconnect", [](auto& s) { s.set_leave_request_full_reconnect(true); },
                 std::pair { A::RECONNECT, zadivur::UNKNOWN_REASON }, Resume::Answered },
             { "drop on resume", [](auto& s) { s.set_disconnect_signal_on_resume(true); }, std::nullopt,
                 Resume::AnsweredThenDropped },
             { "drop on resume, no messages",
                 [](auto& s) { s.set_disconnect_signal_on_resume_no_messages(true); }, std::nullopt,
                 Resume::DroppedSilently },
         }) {
        SCOPED_TRACE(c.name);
        auto p = join("p", true);
        zadivur::SignalRequest sim;
        c.set(*sim.mutable_simulate());
        p.client->send(sim);
        if (c.leave) {
            auto leave = p.client->nextOfKind(R::kLeave);
            ASSERT_TRUE(leave);
            EXPECT_EQ(leave->leave().action(), c.leave->first);
            EXPECT_EQ(leave->leave().reason(), c.leave->second);
        }
        EXPECT_TRUE(p.client->waitClosed());

        zadivur::JoinRequest jr;
        jr.set_reconnect(true);
        jr.set_participant_sid(p.sid());
        SignalTestClient again;
        ASSERT_TRUE(again.open(kovra::test::v1Url(port_, jr), token("p")));
        switch (c.resume) {
        case Resume::Answered:
            EXPECT_TRUE(again.nextOfKind(R::kReconnect));
            break;
        case Resume::Refused: {
            auto leave = again.nextOfKind(R::kLeave);
            ASSERT_TRUE(leave);
            EXPECT_EQ(leave->leave().action(), A::RECONNECT);
            break;
        }
        case Resume::AnsweredThenDropped:
        case Resume::DroppedSilently: {
            EXPECT_TRUE(again.waitClosed());
            EXPECT_EQ(again.history().size(), c.resume == Resume::AnsweredThenDropped ? 1u : 0u);
            // Only once: the next resume is served.
            SignalTestClient third;
            ASSERT_TRUE(third.open(kovra::test::v1Url(port_, jr), token("p")));
            EXPECT_TRUE(third.nextOfKind(R::kReconnect));
            break;
        }
        }
        // The watcher sees "p" gone only where the session ended.
        const bool gone = c.resume == Resume::Refused;
        EXPECT_EQ(bool(watcher.client->next(
                      [&](const R& r) {
                          return updateHas(r, p.sid(), [](const auto& i) {
                              return i.state() == zadivur::ParticipantInfo::DISCONNECTED;
                          });
                      },
                      gone ? 3000 : 100)),
            gone);
        server_->room("desk")->removeParticipant("p", zadivur::PARTICIPANT_REMOVED);
    }

    // speaker_update: everyone sees the sender speaking, then not (after 0 s here).
    zadivur::SignalRequest speak;
    speak.mutable_simulate()->set_speaker_update(0);
    auto speaker = join("speaker", true);
    speaker.client->send(speak);
    for (bool active : { true, false }) {
        auto changed = watcher.client->next([&](const R& r) {
            return r.has_speakers_changed() && r.speakers_changed().speakers(0).sid() == speaker.sid()
                && r.speakers_changed().speakers(0).active() == active;
        });
        EXPECT_TRUE(changed) << active;
    }
}

TEST_F(ZadivurSignal, FreshTokensWithTheSameGrantsArriveBeforeExpiry)
{
    server_->settings().tokenRefreshAfter = std::chrono::milliseconds(50);
    auto alice = join("alice", true, with([](TokenOptions& o) { o.canPublishData = false; }));
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        auto refresh = alice.client->nextOfKind(R::kRefreshToken);
        ASSERT_TRUE(refresh) << i;
        tokens.push_back(refresh->refresh_token());
    }
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    TokenCheck check = verifyAccessToken(tokens[1], KeySet { { "kovrakey", kSecret } }, now);
    ASSERT_TRUE(check.ok()) << check.reason;
    EXPECT_EQ(check.claims.identity, "alice");
    EXPECT_EQ(check.claims.video.room, "desk");
    EXPECT_FALSE(check.claims.video.canPublishData);
    EXPECT_GE(check.claims.expiresAt, now + 590);

    // A token valid for years is refreshed within half a day, not never.
    server_->settings().tokenRefreshAfter.reset();
    auto lasting
        = join("lasting", true, with([](TokenOptions& o) { o.lifetimeSeconds = 10LL * 365 * 24 * 3600; }));
    const ParticipantSession* held = server_->room("desk")->findByIdentity("lasting");
    ASSERT_TRUE(held && held->refreshTimer);
    EXPECT_TRUE(held->refreshTimer->isActive());
    EXPECT_GT(held->refreshTimer->remainingTime(), 11 * 3600 * 1000);
    EXPECT_LE(held->refreshTimer->remainingTime(), 13 * 3600 * 1000); // coarse timer slack

    // A resume with the fresh token is accepted.
    ASSERT_TRUE(server_->dropSignalConnection("desk", "alice"));
    zadivur::JoinRequest jr;
    jr.set_reconnect(true);
    jr.set_participant_sid(alice.sid());
    SignalTestClient resumed;
    ASSERT_TRUE(resumed.open(kovra::test::v1Url(port_, jr), tokens[1]));
    EXPECT_TRUE(resumed.nextOfKind(R::kReconnect));
}

TEST_F(ZadivurSignal, SameIdentityRejoinReplacesInTwoUpdates)
{
    auto watcher = join("watcher", true);
    auto first = join("host", true);
    auto second = join("host", true);
    EXPECT_NE(first.sid(), second.sid());
    // The old session is told and closed.
    auto leave = first.client->nextOfKind(R::kLeave);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->leave().reason(), zadivur::DUPLICATE_IDENTITY);
    EXPECT_TRUE(first.client->waitClosed());
    // The watcher: old DISCONNECTED alone in one update, then the new record in a later one.
    auto gone = watcher.client->next([&](const R& r) {
        return updateHas(r, first.sid()) && r.update().participants_size() == 1
            && r.update().participants(0).state() == zadivur::ParticipantInfo::DISCONNECTED;
    });
    ASSERT_TRUE(gone);
    EXPECT_TRUE(watcher.client->next([&](const R& r) { return updateHas(r, second.sid()); }));
    EXPECT_EQ(second.join.other_participants_size(), 1); // only the watcher
}

TEST_F(ZadivurSignal, PingsLeaveAndRobustness)
{
    auto alice = join("alice", true);
    auto bob = join("bob", true);
    zadivur::SignalRequest ping;
    ping.mutable_ping_req()->set_timestamp(1000);
    ping.mutable_ping_req()->set_rtt(12);
    alice.client->send(ping);
    auto pongResp = alice.client->nextOfKind(R::kPongResp);
    ASSERT_TRUE(pongResp);
    EXPECT_EQ(pongResp->pong_resp().last_ping_timestamp(), 1000);
    EXPECT_GT(pongResp->pong_resp().timestamp(), 0);
    zadivur::SignalRequest legacyPing;
    legacyPing.set_ping(5);
    alice.client->send(legacyPing);
    EXPECT_TRUE(alice.client->nextOfKind(R::kPong));

    // Garbage, an unhandled kind and an oversize frame: logged, the session goes on.
    alice.client->sendRaw(QByteArray("\x0a\xff\xff\xff\xff\x0f", 6));
    zadivur::SignalRequest blob;
    blob.mutable_store_data_blob_request()->set_request_id(1);
    alice.client->send(blob);
    alice.client->send(ping);
    EXPECT_TRUE(alice.client->nextOfKind(R::kPongResp));
    // A large request (1.5 MiB, as big offers and sync states can be) is read whole.
    zadivur::SignalRequest largePing;
    largePing.mutable_ping_req()->set_timestamp(1234);
    std::string large = largePing.SerializeAsString();
    // An unknown length-delimited field 999 carries the bulk; readers skip it.
    auto varint = [&large](uint64_t v) {
        for (; v >= 0x80; v >>= 7)
            large.push_back(char(uint8_t(v) | 0x80));
        large.push_back(char(v));
    };
    const size_t bulk = 1536 * 1024;
    varint((999u << 3) | 2u);
    varint(bulk);
    large.append(bulk, 'p');
    alice.client->sendRaw(QByteArray(large.data(), qsizetype(large.size())));
    auto largePong = alice.client->next(
        [](const R& r) { return r.has_pong_resp() && r.pong_resp().last_ping_timestamp() == 1234; });
    EXPECT_TRUE(largePong);
    SignalTestClient big;
    ASSERT_TRUE(big.open(kovra::test::v1Url(port_), token("big")));
    big.sendRaw(QByteArray(5 * 1024 * 1024, '\x0a'));
    EXPECT_TRUE(big.waitClosed(5000));
    bob.client->send(ping);
    EXPECT_TRUE(bob.client->nextOfKind(R::kPongResp));

    // A leave removes the participant at once.
    zadivur::SignalRequest leave;
    leave.mutable_leave()->set_reason(zadivur::CLIENT_INITIATED);
    bob.client->send(leave);
    EXPECT_TRUE(alice.client->next([&](const R& r) {
        return updateHas(
            r, bob.sid(), [](const auto& p) { return p.state() == zadivur::ParticipantInfo::DISCONNECTED; });
    }));
    EXPECT_TRUE(bob.client->waitClosed());
}

TEST_F(ZadivurSignal, PublishRefusedWithoutGrant)
{
    auto viewer = join("viewer", true, with([](TokenOptions& o) { o.canPublish = false; }));
    viewer.client->send(addTrack("cam"));
    auto refusal = viewer.client->nextOfKind(R::kRequestResponse);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->request_response().reason(), zadivur::RequestResponse::NOT_ALLOWED);
    EXPECT_NE(refusal->request_response().message().find("permission to publish"), std::string::npos);
    EXPECT_FALSE(viewer.client->nextOfKind(R::kTrackPublished, 200));
}

TEST_F(ZadivurSignal, AMicrophoneGrantPublishesSoundOnly)
{
    auto viewer = join("viewer", true);
    auto speaker = join("speaker", true, with([](TokenOptions& o) { o.publishSources = { zadivur::MICROPHONE }; }));
    // Declared as the microphone, a picture is refused like any other source not granted.
    struct Ask {
        zadivur::TrackType type;
        zadivur::TrackSource source;
    };
    for (const Ask ask : { Ask { zadivur::VIDEO, zadivur::MICROPHONE }, Ask { zadivur::VIDEO, zadivur::CAMERA },
             Ask { zadivur::AUDIO, zadivur::SCREEN_SHARE_AUDIO } }) {
        SCOPED_TRACE(zadivur::TrackSource_Name(ask.source));
        zadivur::SignalRequest req = addTrack("t", ask.type);
        req.mutable_add_track()->set_source(ask.source);
        speaker.client->send(req);
        auto refusal = speaker.client->next(
            [](const R& r) { return r.has_request_response() || r.has_track_published(); });
        ASSERT_TRUE(refusal);
        ASSERT_TRUE(refusal->has_request_response());
        EXPECT_EQ(refusal->request_response().reason(), zadivur::RequestResponse::NOT_ALLOWED);
    }
    // The microphone is published, from its audio section only: a video section that names the
    // microphone's track id (listed first) is not it.
    speaker.client->send(addTrack("mic", zadivur::AUDIO));
    auto published = speaker.client->nextOfKind(R::kTrackPublished);
    ASSERT_TRUE(published);
    speaker.client->send(offer(kovra::test::sdpOffer({ { "video", "mic" }, { "audio", "mic" } }), 1));
    ASSERT_TRUE(speaker.client->nextOfKind(R::kAnswer));
    EXPECT_TRUE(viewer.client->next([&](const R& r) {
        return updateHas(r, speaker.sid(), [](const zadivur::ParticipantInfo& p) {
            return p.tracks_size() == 1 && p.tracks(0).type() == zadivur::AUDIO && p.tracks(0).mid() == "1";
        });
    })) << "the microphone is not published from its audio section";
}

TEST_F(ZadivurSignal, AMuteBurstReachesOthersAsFewUpdatesEndingInItsLastState)
{
    auto viewer = join("viewer", true);
    auto host = join("host", true);
    const std::string cam = publish(host, "cam", 1);
    ASSERT_FALSE(cam.empty());
    const size_t before = viewer.client->history().size();
    QElapsedTimer clock;
    clock.start();
    // 4,000 toggles in 200 rounds, each round read by the server before the next is sent (its
    // pong answers the ping sent after it); muted at the end.
    int64_t stamp = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 20; ++i) {
            zadivur::SignalRequest mute;
            mute.mutable_mute()->set_sid(cam);
            mute.mutable_mute()->set_muted((round * 20 + i) % 2 == 1);
            host.client->send(mute);
        }
        zadivur::SignalRequest ping;
        ping.mutable_ping_req()->set_timestamp(++stamp);
        host.client->send(ping);
        ASSERT_TRUE(host.client->next(
            [&](const R& r) { return r.has_pong_resp() && r.pong_resp().last_ping_timestamp() == stamp; }, 5000));
    }
    const auto mutedAtLast = [&](const R& r) {
        return updateHas(r, host.sid(), [](const auto& p) { return p.tracks_size() == 1 && p.tracks(0).muted(); });
    };
    ASSERT_TRUE(Joined::waitUntil(
        [&] {
            const auto& seen = viewer.client->history();
            for (size_t i = seen.size(); i > before; --i)
                if (updateHas(seen[i - 1], host.sid()))
                    return mutedAtLast(seen[i - 1]);
            return false;
        },
        5000))
        << "the last update the viewer got does not hold the last state";
    const auto spell = ServerSettings {}.limits.participantUpdateSpacing.count();
    const auto& seen = viewer.client->history();
    const auto updates = std::count_if(
        seen.begin() + std::ptrdiff_t(before), seen.end(), [&](const R& r) { return updateHas(r, host.sid()); });
    // One at once, then at most one a spell.
    EXPECT_LE(updates, clock.elapsed() / spell + 2) << "in " << clock.elapsed() << " ms";
    EXPECT_GE(updates, 1);
}

TEST_F(ZadivurSignal, RoomServiceListsUpdatesAndRemoves)
{
    auto host = join("host", true);
    auto viewer = join("viewer", true);
    const std::string admin = token("admin", with([](TokenOptions& o) {
        o.roomJoin = false;
        o.admin = true;
    }));
    const std::string otherRoomAdmin = token("admin", with([](TokenOptions& o) {
        o.roomJoin = false;
        o.admin = true;
        o.room = "other";
    }));
    const std::string base = "/twirp/zadivur.RoomService/";

    struct Case {
        const char* name;
        std::string method;
        nlohmann::json body;
        std::string bearer;
        int status;
    };
    for (const auto& c : std::vector<Case> {
             { "no token", "ListParticipants", { { "room", "desk" } }, "", 401 },
             { "join token", "ListParticipants", { { "room", "desk" } }, token("x"), 403 },
             { "other room's admin", "RemoveParticipant", { { "room", "desk" }, { "identity", "viewer" } },
                 otherRoomAdmin, 403 },
             { "unknown room", "ListParticipants", { { "room", "nope" } },
                 token("a", with([](TokenOptions& o) {
                     o.admin = true;
                     o.room = "nope";
                 })),
                 404 },
             { "unknown identity", "RemoveParticipant", { { "room", "desk" }, { "identity", "zed" } }, admin,
                 404 },
             { "unknown method", "CreateRoom", { { "room", "desk" } }, admin, 404 },
             { "other room's admin deletes", "DeleteRoom", { { "room", "desk" } }, otherRoomAdmin, 403 },
         })
        EXPECT_EQ(statusOf(post(port_, base + c.method, c.body, c.bearer)), c.status) << c.name;

    auto list = post(port_, base + "ListParticipants", { { "room", "desk" } }, admin);
    ASSERT_EQ(statusOf(list), 200);
    auto listed = bodyJson(list);
    ASSERT_TRUE(listed.contains("participants"));
    ASSERT_EQ(listed["participants"].size(), 2u);
    EXPECT_EQ(listed["participants"][0]["identity"], "host");

    auto upd = post(port_, base + "UpdateParticipant",
        { { "room", "desk" }, { "identity", "viewer" }, { "attributes", { { "seat", "2" } } } }, admin);
    EXPECT_EQ(statusOf(upd), 200);
    EXPECT_TRUE(host.client->next([&](const R& r) {
        return updateHas(r, viewer.sid(),
            [](const auto& p) { return p.attributes().count("seat") && p.attributes().at("seat") == "2"; });
    }));

    EXPECT_EQ(statusOf(post(port_, base + "RemoveParticipant",
                  { { "room", "desk" }, { "identity", "viewer" } }, admin)),
        200);
    auto leave = viewer.client->nextOfKind(R::kLeave);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->leave().action(), zadivur::LeaveRequest::DISCONNECT);
    EXPECT_EQ(leave->leave().reason(), zadivur::PARTICIPANT_REMOVED);
    EXPECT_TRUE(viewer.client->waitClosed());
    auto after = bodyJson(post(port_, base + "ListParticipants", { { "room", "desk" } }, admin));
    EXPECT_EQ(after["participants"].size(), 1u);

    // Deleting the room tells everyone left why, and the room is gone.
    EXPECT_EQ(statusOf(post(port_, base + "DeleteRoom", { { "room", "desk" } }, admin)), 200);
    auto deleted = host.client->nextOfKind(R::kLeave);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->leave().reason(), zadivur::ROOM_DELETED);
    EXPECT_TRUE(host.client->waitClosed());
    EXPECT_EQ(statusOf(post(port_, base + "ListParticipants", { { "room", "desk" } }, admin)), 404);
}

// The host's heal path: a publisher whose grant loses publishing through the room service has its
// track unpublished by the server and its next publish refused with the 506 text.
TEST_F(ZadivurSignal, UpdateParticipantChangesGrantsNameAndMetadata)
{
    auto host = join("host", true);
    auto watcher = join("watcher", true);
    const std::string cam = publish(host, "cam", 1);
    ASSERT_FALSE(cam.empty());
    const std::string admin = token("admin", with([](TokenOptions& o) {
        o.roomJoin = false;
        o.admin = true;
    }));
    const std::string update = "/twirp/zadivur.RoomService/UpdateParticipant";
    EXPECT_EQ(
        statusOf(post(port_, update,
            { { "room", "desk" }, { "identity", "host" }, { "permission", { { "canPublish", "no" } } } },
            admin)),
        400);

    auto reply = post(port_, update,
        { { "room", "desk" }, { "identity", "host" }, { "name", "Desk" }, { "metadata", "{\"v\":2}" },
            { "permission", { { "canPublish", false } } } },
        admin);
    ASSERT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyJson(reply)["name"], "Desk");
    auto unpublished = host.client->nextOfKind(R::kTrackUnpublished);
    ASSERT_TRUE(unpublished);
    EXPECT_EQ(unpublished->track_unpublished().track_sid(), cam);
    // Everyone, the host included, sees the new grant, name and metadata and no track; other
    // grants are kept.
    for (auto* c : { host.client.get(), watcher.client.get() })
        EXPECT_TRUE(c->next([&](const R& r) {
            return updateHas(r, host.sid(), [](const zadivur::ParticipantInfo& p) {
                return !p.permission().can_publish() && p.permission().can_subscribe()
                    && p.permission().can_publish_data() && p.name() == "Desk" && p.metadata() == "{\"v\":2}"
                    && p.tracks_size() == 0;
            });
        }));
    host.client->send(addTrack("cam2"));
    auto refusal = host.client->nextOfKind(R::kRequestResponse);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->request_response().message().find("506"), std::string::npos);
    EXPECT_NE(refusal->request_response().message().find("permission to publish"), std::string::npos);

    // Granted again (field names as protobuf writes them): publishing works.
    ASSERT_EQ(
        statusOf(post(port_, update,
            { { "room", "desk" }, { "identity", "host" }, { "permission", { { "can_publish", true } } } },
            admin)),
        200);
    host.client->send(addTrack("cam3"));
    EXPECT_TRUE(host.client->nextOfKind(R::kTrackPublished));
}

TEST_F(ZadivurSignal, TestControlsBehindAdminToken)
{
    auto alice = join("alice", true);
    const std::string admin = token("admin", with([](TokenOptions& o) {
        o.roomJoin = false;
        o.admin = true;
    }));
    EXPECT_EQ(
        statusOf(post(port_, "/test/control", { { "room", "desk" }, { "action", "set" } }, token("alice"))),
        403);
    ASSERT_EQ(statusOf(post(port_, "/test/control",
                  { { "room", "desk" }, { "action", "set" }, { "withhold_pongs", true } }, admin)),
        200);
    zadivur::SignalRequest ping;
    ping.mutable_ping_req()->set_timestamp(1);
    alice.client->send(ping);
    EXPECT_FALSE(alice.client->nextOfKind(R::kPongResp, 300));

    nlohmann::json push { { "room", "desk" }, { "action", "push" }, { "identity", "alice" },
        { "response",
            { { "speakersChanged", { { "speakers", { { { "sid", "PA_x" }, { "active", true } } } } } } } } };
    ASSERT_EQ(statusOf(post(port_, "/test/control", push, admin)), 200);
    auto speakers = alice.client->nextOfKind(R::kSpeakersChanged);
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->speakers_changed().speakers(0).sid(), "PA_x");

    ASSERT_EQ(statusOf(post(port_, "/test/control",
                  { { "room", "desk" }, { "action", "leave" }, { "identity", "alice" },
                      { "leave_action", "RESUME" }, { "reason", "MIGRATION" } },
                  admin)),
        200);
    auto leave = alice.client->nextOfKind(R::kLeave);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->leave().action(), zadivur::LeaveRequest::RESUME);
    EXPECT_TRUE(leave->leave().can_reconnect());
}

// Hooks the host publisher's tests script: a same-identity rejoin seen only as a new rejoin mark, a
// packet from an identity nobody has seen, and an add_track that is never answered.
TEST_F(ZadivurSignal, ControlsScriptRejoinMarksStrangersAndSilentPublishes)
{
    auto host = join("host", true);
    auto viewer = join("viewer", true);
    auto other = join("other", true);
    const std::string admin = token("admin", with([](TokenOptions& o) {
        o.roomJoin = false;
        o.admin = true;
    }));
    auto control = [&](nlohmann::json body) {
        body["room"] = "desk";
        return statusOf(post(port_, "/test/control", body, admin));
    };

    ASSERT_EQ(
        control({ { "action", "rejoin_announce" }, { "identity", "viewer" }, { "mark", "1700" } }), 200);
    auto marked = host.client->next([&](const R& r) {
        return updateHas(r, viewer.sid(), [](const zadivur::ParticipantInfo& p) {
            return p.attributes().count("kovra.announce") && p.attributes().at("kovra.announce") == "1700";
        });
    });
    ASSERT_TRUE(marked);
    for (const auto& r : host.client->history()) {
        for (const auto& p : r.update().participants()) {
            if (p.identity() == "viewer") {
                EXPECT_EQ(p.sid(), viewer.sid()) << "the rejoin showed as a new participant";
            }
        }
    }
    EXPECT_EQ(marked->update().participants(0).state(), zadivur::ParticipantInfo::JOINED);

    ASSERT_EQ(control({ { "action", "inject_data" }, { "identity", "host" }, { "from_identity", "ghost" },
                  { "payload", "{\"t\":\"hello\"}" }, { "topic", "kovra" } }),
        200);
    ASSERT_EQ(host.receiving()->sentData().size(), 1u);
    EXPECT_TRUE(host.receiving()->sentData()[0].reliable);
    zadivur::DataPacket injected;
    ASSERT_TRUE(injected.ParseFromArray(host.receiving()->sentData()[0].bytes.constData(),
        int(host.receiving()->sentData()[0].bytes.size())));
    EXPECT_EQ(injected.participant_identity(), "ghost");
    EXPECT_EQ(injected.user().participant_identity(), "ghost");
    EXPECT_EQ(injected.participant_sid().rfind("PA_", 0), 0u);
    EXPECT_GT(injected.sequence(), 0u);
    EXPECT_EQ(injected.user().payload(), "{\"t\":\"hello\"}");
    EXPECT_EQ(injected.user().topic(), "kovra");
    EXPECT_TRUE(other.receiving()->sentData().empty());
    EXPECT_EQ(control({ { "action", "inject_data" }, { "identity", "host" }, { "reliable", "yes" } }), 400);

    // Link conditions: the room's reach every link without its own, later joiners' included.
    ASSERT_EQ(control({ { "action", "impair" }, { "delay_ms", 40 } }), 200);
    ASSERT_EQ(control({ { "action", "impair" }, { "identity", "viewer" }, { "loss_percent", 5 },
                  { "rate_kbps", 800 } }),
        200);
    auto late = join("late", false);
    using namespace std::chrono_literals;
    for (SimMediaPeer* peer : { host.answerer, late.answerer, late.offerer })
        EXPECT_EQ(peer->linkConditions(), (LinkConditions { 40ms, 0, 0 }));
    EXPECT_EQ(viewer.answerer->linkConditions(), (LinkConditions { 0ms, 5, 800 }));
    for (const auto& bad : { nlohmann::json { { "action", "impair" }, { "loss_percent", 101 } },
             nlohmann::json { { "action", "impair" }, { "delay_ms", -1 } },
             nlohmann::json { { "action", "impair" }, { "identity", "nobody" } } })
        EXPECT_EQ(control(bad), 400) << bad.dump();

    ASSERT_EQ(control({ { "action", "set" }, { "withhold_track_published", true } }), 200);
    host.client->send(addTrack("cam"));
    EXPECT_FALSE(host.client->next(
        [](const R& r) { return r.has_track_published() || r.has_request_response(); }, 300));
}

// Several rooms on one server: the same identity may sit in two rooms (a host's legs), and
// neither updates nor data cross from one room to another.
TEST_F(ZadivurSignal, RoomsKeepTheirParticipantsAndDataApart)
{
    auto inOther = [](TokenOptions& o) { o.room = "other"; };
    auto deskHost = join("host", true);
    auto otherHost = join("host", true, with(inOther));
    auto deskViewer = join("viewer", true);
    auto otherViewer = join("viewer2", true, with(inOther));
    EXPECT_EQ(otherHost.join.room().name(), "other");
    EXPECT_NE(otherHost.join.room().sid(), deskHost.join.room().sid());
    EXPECT_EQ(otherHost.join.other_participants_size(), 0);
    EXPECT_FALSE(deskHost.client->nextOfKind(R::kLeave, 200)) << "a join in another room replaced it";
    EXPECT_TRUE(otherHost.client->next([&](const R& r) { return updateHas(r, otherViewer.sid()); }));
    for (const auto& r : otherHost.client->history()) {
        EXPECT_FALSE(updateHas(r, deskViewer.sid()));
    }

    zadivur::DataPacket p;
    p.mutable_user()->set_payload("desk only");
    deskHost.answerer->injectData(true, serialize(p));
    EXPECT_EQ(deskViewer.receiving()->sentData().size(), 1u);
    EXPECT_TRUE(otherViewer.receiving()->sentData().empty());
    EXPECT_TRUE(otherHost.receiving()->sentData().empty());
}

TEST_F(ZadivurSignal, ShutdownTellsEveryoneServerShutdown)
{
    auto alice = join("alice", true);
    auto bob = join("bob", false);
    server_->shutdown();
    for (auto* c : { alice.client.get(), bob.client.get() }) {
        auto leave = c->nextOfKind(R::kLeave);
        ASSERT_TRUE(leave);
        EXPECT_EQ(leave->leave().action(), zadivur::LeaveRequest::DISCONNECT);
        EXPECT_EQ(leave->leave().reason(), zadivur::SERVER_SHUTDOWN);
        EXPECT_TRUE(c->waitClosed());
    }
}

// Relay-shaped "wss" URLs: the same signal paths over TLS, with a certificate made at start.
TEST_F(ZadivurSignal, WssListenerJoinsClientsThatTrustItsCertificate)
{
    auto made = makeSelfSignedIdentity({ "127.0.0.1" });
    ASSERT_TRUE(std::holds_alternative<TlsIdentity>(made));
    const auto& identity = std::get<TlsIdentity>(made);
    ASSERT_TRUE(server_->listenTls(QHostAddress::LocalHost, 0, identity))
        << server_->tlsErrorString().toStdString();
    auto wssUrl = [&](const std::string& identityName) {
        zadivur::JoinRequest jr;
        QUrl url = kovra::test::v1Url(server_->tlsPort(), jr);
        url.setScheme("wss");
        return std::pair { url, token(identityName) };
    };
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates({ QSslCertificate(identity.certificatePem, QSsl::Pem) });

    SignalTestClient alice;
    alice.setSslConfiguration(trusting);
    auto [url, aliceToken] = wssUrl("alice");
    ASSERT_TRUE(alice.open(url, aliceToken));
    auto first = alice.next([](const R&) { return true; });
    ASSERT_TRUE(first && first->has_join());
    EXPECT_EQ(first->join().room().name(), "desk");

    // A plain-WebSocket participant shares the room with the TLS one.
    auto bob = join("bob", true);
    EXPECT_TRUE(alice.next([&](const R& r) { return updateHas(r, bob.sid()); }));

    // A client that does not trust the certificate gets no connection.
    SignalTestClient stranger;
    auto [url2, strangerToken] = wssUrl("carol");
    EXPECT_FALSE(stranger.open(url2, strangerToken));
    // Nor does plain HTTP on the TLS port.
    EXPECT_FALSE(kovra::test::rawHttp(server_->tlsPort(), "GET /rtc/v1/validate HTTP/1.1\r\n\r\n", 1500)
                     .startsWith("HTTP/1.1 200"));
}
