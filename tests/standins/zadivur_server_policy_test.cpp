// Pure decisions of the stand-in media server: tokens, admission, data routing, resume, SDP, parsing.
#include "access_token.h"
#include "admission_policy.h"
#include "client_frames.h"
#include "data_routing.h"
#include "http_request.h"
#include "ids.h"
#include "join_params.h"
#include "key_frame_spacing.h"
#include "node_candidates.h"
#include "participant_session.h"
#include "resume_policy.h"
#include "sdp_sections.h"
#include "server_log.h"
#include "server_options.h"
#include "subscription_policy.h"
#include "tls_identity.h"
#include "webrtc/internal/link_impairment.h"
#include "wire_json.h"
#include "zadivur_rtc.pb.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/stat.h>

using namespace kovra::zadivur_server;

namespace {

const KeySet kKeys { { "kovrakey", "s3cret" } };
constexpr int64_t kNow = 1'800'000'000;

AccessClaims claims(const std::string& identity = "alice", const std::string& room = "desk")
{
    AccessClaims c;
    c.issuer = "kovrakey";
    c.identity = identity;
    c.notBefore = kNow - 10;
    c.expiresAt = kNow + 3600;
    c.video.room = room;
    c.video.roomJoin = true;
    return c;
}

} // namespace

TEST(ZadivurAccessToken, VerifiesSignatureWindowAndKey)
{
    struct Case {
        const char* name;
        std::function<std::string()> token;
        TokenError expected;
    };
    const std::vector<Case> cases {
        { "valid", [] { return mintAccessToken(claims(), "s3cret"); }, TokenError::None },
        { "wrong secret", [] { return mintAccessToken(claims(), "other"); }, TokenError::BadSignature },
        { "unknown key",
            [] {
                auto c = claims();
                c.issuer = "nokey";
                return mintAccessToken(c, "s3cret");
            },
            TokenError::UnknownKey },
        { "expired",
            [] {
                auto c = claims();
                c.expiresAt = kNow;
                return mintAccessToken(c, "s3cret");
            },
            TokenError::Expired },
        { "no expiry",
            [] {
                auto c = claims();
                c.expiresAt = 0;
                return mintAccessToken(c, "s3cret");
            },
            TokenError::Expired },
        { "not yet valid",
            [] {
                auto c = claims();
                c.notBefore = kNow + 60;
                return mintAccessToken(c, "s3cret");
            },
            TokenError::NotYetValid },
        { "tampered payload",
            [] {
                std::string t = mintAccessToken(claims(), "s3cret");
                std::string other = mintAccessToken(claims("mallory"), "x");
                auto a = t.find('.'), b = t.rfind('.');
                auto oa = other.find('.'), ob = other.rfind('.');
                return t.substr(0, a) + other.substr(oa, ob - oa) + t.substr(b);
            },
            TokenError::BadSignature },
        { "two parts", [] { return std::string("abc.def"); }, TokenError::Malformed },
        { "garbage", [] { return std::string("a.b.c"); }, TokenError::Malformed },
        { "empty", [] { return std::string(); }, TokenError::Missing },
    };
    for (const auto& c : cases) {
        TokenCheck check = verifyAccessToken(c.token(), kKeys, kNow);
        EXPECT_EQ(check.error, c.expected) << c.name;
    }
}

TEST(ZadivurAccessToken, ReadsClaimsAndDefaultsAbsentGrantsToAllowed)
{
    auto c = claims("bob", "desk");
    c.name = "Bob";
    c.metadata = "{\"seat\":1}";
    c.attributes = { { "role", "viewer" } };
    c.video.canPublish = false;
    c.video.canPublishSources = { 1, 3 };
    c.video.hidden = true;
    TokenCheck check = verifyAccessToken(mintAccessToken(c, "s3cret"), kKeys, kNow);
    ASSERT_TRUE(check.ok()) << check.reason;
    EXPECT_EQ(check.claims.identity, "bob");
    EXPECT_EQ(check.claims.name, "Bob");
    EXPECT_EQ(check.claims.metadata, "{\"seat\":1}");
    EXPECT_EQ(check.claims.attributes.at("role"), "viewer");
    EXPECT_FALSE(check.claims.video.canPublish);
    EXPECT_TRUE(check.claims.video.canSubscribe);
    EXPECT_EQ(check.claims.video.canPublishSources, (std::vector<int> { 1, 3 }));
    EXPECT_TRUE(check.claims.video.hidden);
    EXPECT_EQ(check.reason.find("eyJ"), std::string::npos); // reasons never echo a token
}

// The participant kind comes from the token ("standard" when it names none); an unknown kind is
// no token at all, and a room configuration rides along unchanged.
TEST(ZadivurAccessToken, KindAndRoomConfigurationClaims)
{
    auto c = claims("agent-1", "desk");
    EXPECT_EQ(verifyAccessToken(mintAccessToken(c, "s3cret"), kKeys, kNow).claims.kind, "standard");
    for (const char* kind : { "agent", "sip", "ingress", "egress", "standard" }) {
        c.kind = kind;
        TokenCheck check = verifyAccessToken(mintAccessToken(c, "s3cret"), kKeys, kNow);
        ASSERT_TRUE(check.ok()) << kind;
        EXPECT_EQ(check.claims.kind, kind);
    }
    EXPECT_EQ(participantKind("agent"), zadivur::ParticipantInfo::AGENT);
    EXPECT_EQ(participantKind("sip"), zadivur::ParticipantInfo::SIP);
    EXPECT_EQ(participantKind("standard"), zadivur::ParticipantInfo::STANDARD);
    c.kind = "robot";
    EXPECT_EQ(verifyAccessToken(mintAccessToken(c, "s3cret"), kKeys, kNow).error, TokenError::Malformed);
    c.kind = "standard";
    c.roomConfig = R"({"agents":[{"agent_name":"helper"}]})";
    EXPECT_EQ(verifyAccessToken(mintAccessToken(c, "s3cret"), kKeys, kNow).claims.roomConfig, c.roomConfig);
}

TEST(ZadivurAdmission, JoinAndAdminDecisions)
{
    TokenCheck bad;
    bad.error = TokenError::BadSignature;
    bad.reason = "invalid token: signature mismatch";
    auto withGrant = [](std::function<void(AccessClaims&)> edit) {
        TokenCheck t;
        t.claims = claims();
        edit(t.claims);
        return t;
    };
    struct JoinCase {
        const char* name;
        TokenCheck token;
        int status;
    };
    for (const auto& c : std::vector<JoinCase> {
             { "valid", withGrant([](auto&) {}), 200 },
             { "bad token", bad, 401 },
             { "no roomJoin", withGrant([](auto& c) { c.video.roomJoin = false; }), 403 },
             { "no room", withGrant([](auto& c) { c.video.room.clear(); }), 403 },
             { "no identity", withGrant([](auto& c) { c.identity.clear(); }), 401 },
         })
        EXPECT_EQ(decideJoinAdmission(c.token).status, c.status) << c.name;

    struct AdminCase {
        const char* name;
        TokenCheck token;
        std::string room;
        AdminAction action;
        int status;
    };
    auto admin = withGrant([](auto& c) { c.video.roomAdmin = true; });
    auto lister = withGrant([](auto& c) { c.video.roomList = true; });
    for (const auto& c : std::vector<AdminCase> {
             { "admin of room", admin, "desk", AdminAction::Remove, 200 },
             { "admin of other room", admin, "other", AdminAction::Remove, 403 },
             { "join-only token", withGrant([](auto&) {}), "desk", AdminAction::List, 403 },
             { "roomList lists any room", lister, "other", AdminAction::List, 200 },
             { "roomList cannot remove", lister, "desk", AdminAction::Remove, 403 },
             { "bad token", bad, "desk", AdminAction::List, 401 },
         })
        EXPECT_EQ(decideAdminAdmission(c.token, c.room, c.action).status, c.status) << c.name;
}

TEST(ZadivurAdmission, PublishingNeedsTheGrantAListedSourceAndASourceOfTheTracksKind)
{
    using zadivur::AUDIO;
    using zadivur::VIDEO;
    zadivur::ParticipantPermission any;
    any.set_can_publish(true);
    zadivur::ParticipantPermission microphone = any;
    microphone.add_can_publish_sources(zadivur::MICROPHONE);
    zadivur::ParticipantPermission none;
    struct Case {
        const char* name;
        const zadivur::ParticipantPermission& grants;
        zadivur::TrackType type;
        zadivur::TrackSource source;
        bool allowed;
    };
    for (const Case& c : std::vector<Case> {
             { "no publish grant", none, AUDIO, zadivur::MICROPHONE, false },
             { "any source: a screen", any, VIDEO, zadivur::SCREEN_SHARE, true },
             { "any source: a camera", any, VIDEO, zadivur::CAMERA, true },
             { "any source: screen sound", any, AUDIO, zadivur::SCREEN_SHARE_AUDIO, true },
             { "any source: undeclared", any, VIDEO, zadivur::UNKNOWN, true },
             { "any source: a picture as the microphone", any, VIDEO, zadivur::MICROPHONE, false },
             { "any source: sound as the screen", any, AUDIO, zadivur::SCREEN_SHARE, false },
             { "any source: sound as the camera", any, AUDIO, zadivur::CAMERA, false },
             { "any source: a picture as screen sound", any, VIDEO, zadivur::SCREEN_SHARE_AUDIO, false },
             { "microphone: the microphone", microphone, AUDIO, zadivur::MICROPHONE, true },
             { "microphone: a picture as the microphone", microphone, VIDEO, zadivur::MICROPHONE, false },
             { "microphone: a camera", microphone, VIDEO, zadivur::CAMERA, false },
             { "microphone: screen sound", microphone, AUDIO, zadivur::SCREEN_SHARE_AUDIO, false },
             { "microphone: undeclared", microphone, AUDIO, zadivur::UNKNOWN, false },
         })
        EXPECT_EQ(mayPublishTrack(c.grants, c.type, c.source), c.allowed) << c.name;
}

TEST(ZadivurDataRouting, StampsSenderAndPicksDestinations)
{
    const DataPeer a { "PA_a", "alice" }, b { "PA_b", "bob" }, c { "PA_c", "carol" };
    const std::vector<DataPeer> all { a, b, c };
    struct Case {
        const char* name;
        std::vector<std::string> packetDestinations;
        std::vector<std::string> userDestinations;
        std::vector<std::string> expected;
    };
    for (const auto& tc : std::vector<Case> {
             { "broadcast, never the sender", {}, {}, { "PA_b", "PA_c" } },
             { "packet destinations", { "carol" }, {}, { "PA_c" } },
             { "user packet destinations", {}, { "bob" }, { "PA_b" } },
             { "packet destinations win", { "carol" }, { "bob" }, { "PA_c" } },
             { "sender as destination is skipped", { "alice" }, {}, {} },
             { "unknown destination", { "zed" }, {}, {} },
         }) {
        zadivur::DataPacket p;
        for (const auto& d : tc.packetDestinations)
            p.add_destination_identities(d);
        p.mutable_user()->set_payload("hi");
        p.mutable_user()->set_participant_identity("carol"); // spoofed
        for (const auto& d : tc.userDestinations)
            p.mutable_user()->add_destination_identities(d);
        p.set_participant_identity("carol");
        ReliableSequenceTracker seq;
        DataRoute route = routeDataPacket(p, true, true, a, all, seq);
        EXPECT_EQ(route.drop, DataDrop::None) << tc.name;
        EXPECT_EQ(route.recipientSids, tc.expected) << tc.name;
        EXPECT_EQ(p.participant_identity(), "alice") << tc.name;
        EXPECT_EQ(p.participant_sid(), "PA_a") << tc.name;
        EXPECT_EQ(p.user().participant_identity(), "alice") << tc.name;
    }
}

TEST(ZadivurDataRouting, DropsRepeatsAndPacketsWithoutPermission)
{
    const DataPeer a { "PA_a", "alice" };
    const std::vector<DataPeer> all { a, { "PA_b", "bob" } };
    ReliableSequenceTracker seq;
    struct Step {
        bool reliable;
        uint32_t sequence;
        bool canPublishData;
        DataDrop expected;
    };
    const std::vector<Step> steps {
        { true, 1, true, DataDrop::None },
        { true, 2, true, DataDrop::None },
        { true, 2, true, DataDrop::Repeat },
        { true, 1, true, DataDrop::Repeat },
        { false, 1, true, DataDrop::None }, // lossy packets are not sequence-checked
        { true, 0, true, DataDrop::None }, // unnumbered
        { true, 5, true, DataDrop::None },
        { true, 6, false, DataDrop::NotAllowed },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        zadivur::DataPacket p;
        p.set_sequence(steps[i].sequence);
        EXPECT_EQ(routeDataPacket(p, steps[i].reliable, steps[i].canPublishData, a, all, seq).drop,
            steps[i].expected)
            << "step " << i;
    }
    EXPECT_EQ(seq.highest("PA_a"), 5u);
    EXPECT_EQ(seq.highest("PA_b"), 0u);
}

TEST(ZadivurDataRouting, ResendBufferKeepsRecentNumberedPacketsAboveTheReceiversState)
{
    using namespace std::chrono;
    const auto t0 = steady_clock::time_point {} + hours(1);
    ReliableResendBuffer buffer(seconds(30), 10);
    buffer.record("PA_a", 1, "a1", t0);
    buffer.record("PA_a", 0, "unnumbered", t0); // not kept
    buffer.record("PA_b", 7, "b7", t0 + seconds(10));
    buffer.record("PA_a", 2, "a2", t0 + seconds(20));
    struct Case {
        const char* name;
        std::map<std::string, uint32_t> lastSeq;
        steady_clock::time_point now;
        std::vector<std::string> expected;
    };
    for (const auto& c : std::vector<Case> {
             { "nothing delivered", {}, t0 + seconds(21), { "a1", "b7", "a2" } },
             { "partly delivered", { { "PA_a", 1 } }, t0 + seconds(21), { "b7", "a2" } },
             { "all delivered", { { "PA_a", 2 }, { "PA_b", 7 } }, t0 + seconds(21), {} },
             { "older than the window", {}, t0 + seconds(35), { "b7", "a2" } },
         })
        EXPECT_EQ(buffer.missed(c.lastSeq, c.now), c.expected) << c.name;
    // The size bound (10 bytes) drops the oldest: b7 makes room for a 7-byte packet.
    buffer.record("PA_c", 1, "c1-abcd", t0 + seconds(36));
    EXPECT_EQ(buffer.missed({}, t0 + seconds(36)), (std::vector<std::string> { "a2", "c1-abcd" }));
}

TEST(ZadivurClientFrames, EveryFrameHeaderIsReadForItsMaskWhereverTheStreamIsCut)
{
    auto hex = [](const char* h) { return QByteArray::fromHex(h).toStdString(); };
    // Masked frames of each length form (7-bit, 16-bit, 64-bit), then an unmasked one.
    std::string masked7 = hex("8285") + "mask" + "12345";
    std::string masked16 = hex("82fe0100") + "mask" + std::string(256, 'x');
    std::string masked64 = hex("82ff0000000000010000") + "mask" + std::string(65536, 'y');
    const std::string unmasked = hex("8202502a");
    struct Case {
        const char* name;
        std::string stream;
        uint64_t request; // bytes before the first frame
        bool ok;
    };
    const std::vector<Case> cases {
        { "masked frames of each length", masked7 + masked16 + masked64, 0, true },
        { "unmasked after them", masked7 + masked16 + masked64 + unmasked, 0, false },
        { "unmasked control frame", hex("8900"), 0, false },
        { "request bytes are not frames", "GET / HTTP/1.1\r\n\r\n" + masked7, 18, true },
        { "unmasked after the request", "GET / HTTP/1.1\r\n\r\n" + unmasked, 18, false },
        { "a payload that looks unmasked is not read", hex("8284") + "mask" + unmasked + masked7, 0, true },
    };
    for (const auto& c : cases)
        for (size_t piece : { size_t(1), size_t(3), size_t(1000), c.stream.size() }) {
            ClientFrameScanner scanner(c.request);
            for (size_t at = 0; at < c.stream.size(); at += piece) {
                std::string_view part(c.stream.data() + at, std::min(piece, c.stream.size() - at));
                // What the scanner may pass over unread is never looked at.
                const uint64_t passed = std::min<uint64_t>(scanner.skippable(), part.size() / 2);
                scanner.pass(passed);
                scanner.feed(part.substr(size_t(passed)));
            }
            EXPECT_EQ(!scanner.broken(), c.ok) << c.name << " in pieces of " << piece;
        }
}

TEST(ZadivurResumePolicy, WindowIdentityAndRefusal)
{
    using namespace std::chrono;
    const auto t0 = steady_clock::time_point(seconds(1000));
    const seconds window(30);
    struct Case {
        const char* name;
        HeldSessionFacts facts;
        std::string identity;
        bool refuse;
        steady_clock::time_point now;
        ResumeAnswer expected;
    };
    HeldSessionFacts held { true, "alice", false, t0 };
    HeldSessionFacts open { true, "alice", false, std::nullopt };
    HeldSessionFacts forgotten { true, "alice", true, t0 };
    for (const auto& c : std::vector<Case> {
             { "inside window", held, "alice", false, t0 + seconds(29), ResumeAnswer::Resume },
             { "at window end", held, "alice", false, t0 + seconds(30), ResumeAnswer::LeaveReconnect },
             { "socket still open", open, "alice", false, t0 + seconds(100), ResumeAnswer::Resume },
             { "unknown session", {}, "alice", false, t0, ResumeAnswer::LeaveReconnect },
             { "other identity", held, "mallory", false, t0, ResumeAnswer::LeaveReconnect },
             { "forgotten", forgotten, "alice", false, t0, ResumeAnswer::LeaveReconnect },
             { "refusing resumes", held, "alice", true, t0, ResumeAnswer::LeaveReconnect },
         })
        EXPECT_EQ(decideResume(c.facts, c.identity, c.refuse, c.now, window), c.expected) << c.name;
}

TEST(ZadivurSdpSections, FindsSendingTrackIds)
{
    const std::string sdp
        = "v=0\r\ns=-\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendonly\r\na=msid:s cam\r\n"
          "a=rtpmap:96 H265/90000\r\n"
          "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=sendrecv\r\na=msid:s mic\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\na=inactive\r\na=msid:s old\r\n"
          "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:3\r\na=sendonly\r\na=msid:s stopped\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:4\r\na=recvonly\r\n"
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:5\r\n"
          // bundled by a browser: port 0, but not stopped
          "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=bundle-only\r\na=mid:6\r\na=sendonly\r\n"
          "a=msid:s screen\r\na=extmap:3 http://www.ietf.org/id/"
          "draft-holmer-rmcat-transport-wide-cc-extensions-01\r\na=rtcp-fb:96 transport-cc\r\n";
    auto sections = parseSdpSections(sdp);
    ASSERT_EQ(sections.size(), 7u);
    EXPECT_EQ(sections[0].codecs, (std::vector<std::string> { "H265" }));
    EXPECT_EQ(sections[5].kind, "application");
    EXPECT_TRUE(sections[3].rejected());
    EXPECT_FALSE(sections[6].rejected());
    EXPECT_EQ(sections[6].extensions,
        (std::vector<std::string> {
            "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01" }));
    EXPECT_EQ(sections[6].feedback, (std::vector<std::string> { "transport-cc" }));
    EXPECT_EQ(sendingTrackIds(sections), (std::vector<std::string> { "cam", "mic", "screen" }));
    EXPECT_TRUE(parseSdpSections("not sdp").empty());
    // Text holding a zero byte is refused whole, not read up to that byte.
    EXPECT_TRUE(parseSdpSections(sdp.substr(0, 60) + std::string(1, '\0') + sdp.substr(60)).empty());
    EXPECT_TRUE(parseSdpSections(std::string(1, '\0') + sdp).empty());
}

// A section added in a renegotiation may come with a fingerprint of its own, which the media stack
// then refuses as its own description: bundled, every section takes the first one's.
TEST(ZadivurSdpSections, BundledSectionsShareTheFirstFingerprint)
{
    const std::string sdp
        = "v=0\r\ns=-\r\na=group:BUNDLE video0 video1 video2\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:sha-256 AA:01\r\na=mid:video0\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:sha-256 AA:01\r\na=mid:video1\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:sha-256 BB:02\r\na=mid:video2\r\n";
    const std::string fixed = withOneFingerprint(sdp);
    EXPECT_EQ(fixed.find("BB:02"), std::string::npos) << fixed;
    size_t count = 0;
    for (size_t at = fixed.find("a=fingerprint:sha-256 AA:01\r\n"); at != std::string::npos;
         at = fixed.find("a=fingerprint:sha-256 AA:01\r\n", at + 1))
        ++count;
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(parseSdpSections(fixed).size(), 3u);
    // Without a bundle every section keeps its own transport and fingerprint.
    std::string unbundled = sdp;
    unbundled.erase(
        unbundled.find("a=group:BUNDLE"), std::string("a=group:BUNDLE video0 video1 video2\r\n").size());
    EXPECT_EQ(withOneFingerprint(unbundled), unbundled);
}

TEST(ZadivurSdpSections, AnswersTransportWideFeedbackAndNoRemb)
{
    const std::string twcc = std::string("a=extmap:5 ") + kTransportWideCcUri + "\r\n";
    const std::string offer = "v=0\r\ns=-\r\n"
                              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
        + twcc + "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=bundle-only\r\na=mid:1\r\n" + twcc
        + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n";
    const std::string answer = "v=0\r\ns=-\r\n"
                               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtcp-fb:96 transport-cc\r\n"
                               "a=rtcp-fb:96 goog-remb\r\n"
                               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n"
                               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\na=rtcp-fb:96 nack\r\n";
    const auto sections = parseSdpSections(withAnsweredFeedback(offer, answer));
    ASSERT_EQ(sections.size(), 3u);
    const std::vector<std::string> answered { kTransportWideCcUri };
    EXPECT_EQ(sections[0].extensions, answered);
    EXPECT_EQ(sections[0].feedback, (std::vector<std::string> { "transport-cc" }));
    EXPECT_EQ(sections[1].extensions, answered); // the bundled offer section is answered too
    EXPECT_TRUE(sections[2].extensions.empty()); // not offered there
    EXPECT_EQ(sections[2].feedback, (std::vector<std::string> { "nack" }));
    EXPECT_NE(withAnsweredFeedback(offer, answer).find("a=extmap:5 "), std::string::npos);
    // Already answered: unchanged.
    const std::string plain = "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n";
    EXPECT_EQ(withAnsweredFeedback(offer, plain), plain);
}

TEST(ZadivurSdpSections, RejectedTrackIdsPairSectionsByMid)
{
    const std::string offer
        = "v=0\r\ns=-\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendonly\r\na=msid:P|TR_a TR_a\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendonly\r\na=msid:P|TR_b TR_b\r\n"
          "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=inactive\r\na=msid:P|TR_c TR_c\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::vector<std::string> rejected;
    };
    for (const auto& c :
        std::vector<Case> {
            { "all taken", "m=video 9 RTP/SAVPF 96\r\na=mid:0\r\nm=video 9 RTP/SAVPF 96\r\na=mid:1\r\n", {} },
            { "second rejected", "m=video 9 RTP/SAVPF 96\r\na=mid:0\r\nm=video 0 RTP/SAVPF 96\r\na=mid:1\r\n",
                { "TR_b" } },
            { "bundled, not rejected",
                "m=video 9 RTP/SAVPF 96\r\na=mid:0\r\nm=video 0 RTP/SAVPF 96\r\na=bundle-only\r\na=mid:1\r\n",
                {} },
            { "inactive in the offer", "m=audio 0 RTP/SAVPF 111\r\na=mid:2\r\n", {} },
            { "unknown mid", "m=video 0 RTP/SAVPF 96\r\na=mid:9\r\n", {} },
        })
        EXPECT_EQ(rejectedTrackIds(parseSdpSections(offer), parseSdpSections("v=0\r\ns=-\r\n" + c.answer)),
            c.rejected)
            << c.name;
}

TEST(ZadivurHttp, QueryKeepsPlusAndReaderLimits)
{
    auto items = parseQuery("join_request=ab%2Bc+d%3D%3D&flag&x=%zz");
    EXPECT_EQ(queryValue(items, "join_request"), "ab+c+d==");
    EXPECT_EQ(queryValue(items, "flag"), "");
    EXPECT_EQ(queryValue(items, "x"), "%zz");
    EXPECT_FALSE(queryValue(items, "missing"));

    struct Case {
        const char* name;
        QByteArray bytes;
        HttpRequestReader::State state;
        int status;
    };
    for (const auto& c : std::vector<Case> {
             { "complete GET", "GET /rtc?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", HttpRequestReader::State::Complete,
                 0 },
             { "partial head", "GET /rtc HTTP/1.1\r\nHost:", HttpRequestReader::State::NeedMore, 0 },
             { "body pending", "POST /t HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
                 HttpRequestReader::State::NeedMore, 0 },
             { "bad request line", "HELLO\r\n\r\n", HttpRequestReader::State::Error, 400 },
             { "oversize body", "POST /t HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
                 HttpRequestReader::State::Error, 413 },
             { "oversize head", QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(70000, 'a'),
                 HttpRequestReader::State::Error, 431 },
         }) {
        HttpRequestReader reader;
        EXPECT_EQ(reader.feed(c.bytes), c.state) << c.name;
        if (c.state == HttpRequestReader::State::Error) {
            EXPECT_EQ(reader.errorStatus(), c.status) << c.name;
        }
    }
}

TEST(ZadivurJoinParams, LegacyV1AndBearer)
{
    auto legacy
        = parseLegacyJoin(parseQuery("protocol=16&sdk=swift&client_protocol=1&os=macOS&auto_subscribe=0"
                                     "&adaptive_stream=1&reconnect=1&sid=PA_x&unknown=7"));
    EXPECT_FALSE(legacy.autoSubscribe);
    EXPECT_TRUE(legacy.adaptiveStream);
    EXPECT_TRUE(legacy.reconnect);
    EXPECT_EQ(legacy.participantSid, "PA_x");
    EXPECT_EQ(legacy.clientInfo.sdk(), zadivur::ClientInfo::SWIFT);
    EXPECT_EQ(legacy.clientInfo.client_protocol(), 1);

    zadivur::JoinRequest join;
    join.mutable_connection_settings()->set_auto_subscribe(true);
    join.set_reconnect(true);
    join.set_participant_sid("PA_y");
    join.set_reconnect_reason(zadivur::RR_SIGNAL_DISCONNECTED);
    auto wrap = [&](zadivur::WrappedJoinRequest::Compression c) {
        zadivur::WrappedJoinRequest w;
        w.set_compression(c);
        w.set_join_request(join.SerializeAsString());
        std::string bytes = w.SerializeAsString();
        // Raw base64 in the query: '+' must be read literally.
        return "join_request=" + QByteArray::fromStdString(bytes).toBase64().toStdString();
    };
    // Choose a payload whose base64 holds a '+' so a space reading would break it.
    for (int i = 0; i < 64; ++i) {
        join.set_metadata(std::string(size_t(i), '~') + ">>?");
        if (wrap(zadivur::WrappedJoinRequest::NONE).find('+') != std::string::npos)
            break;
    }
    ASSERT_NE(wrap(zadivur::WrappedJoinRequest::NONE).find('+'), std::string::npos);
    auto v1 = parseV1Join(parseQuery(wrap(zadivur::WrappedJoinRequest::NONE)));
    ASSERT_TRUE(std::holds_alternative<JoinParams>(v1));
    EXPECT_TRUE(std::get<JoinParams>(v1).reconnect);
    EXPECT_EQ(std::get<JoinParams>(v1).participantSid, "PA_y");
    for (const auto& bad : { wrap(zadivur::WrappedJoinRequest::GZIP), std::string("join_request=%%%"),
             std::string("other=1") }) {
        auto r = parseV1Join(parseQuery(bad));
        ASSERT_TRUE(std::holds_alternative<JoinParseError>(r)) << bad;
        EXPECT_EQ(std::get<JoinParseError>(r).status, 400);
    }

    HttpRequest req;
    req.headers["authorization"] = "Bearer header-token";
    EXPECT_EQ(bearerToken(req, parseQuery("access_token=query-token")), "header-token");
    EXPECT_EQ(bearerToken(HttpRequest {}, parseQuery("access_token=query-token")), "query-token");
    EXPECT_EQ(bearerToken(HttpRequest {}, {}), "");
}

TEST(ZadivurIds, PrefixedAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = mintId("PA_");
        EXPECT_EQ(id.rfind("PA_", 0), 0u);
        EXPECT_EQ(id.size(), 15u);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ZadivurServerOptions, CommandLinesTheHostPasses)
{
    auto lan = parseCommandLine(
        { "--bind", "0.0.0.0", "--node-ip", "192.168.1.5", "--key-file", "/k.yaml", "--config", "/c.yaml" });
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(lan));
    const auto& l = std::get<ServerOptions>(lan);
    EXPECT_EQ(l.bind, "0.0.0.0");
    EXPECT_EQ(l.nodeIp, "192.168.1.5");
    EXPECT_EQ(l.port, 7880);
    EXPECT_EQ(l.keyFile, "/k.yaml");
    EXPECT_EQ(l.configFile, "/c.yaml");
    auto cable = parseCommandLine({ "--key-file", "/k", "--bind", "10.0.0.1", "--node-ip", "10.0.0.1",
        "--port", "7890", "--rtc.tcp_port", "7891" });
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(cable));
    EXPECT_EQ(std::get<ServerOptions>(cable).port, 7890);
    EXPECT_EQ(std::get<ServerOptions>(cable).rtcTcpPort, 7891);
    // The trims after departures: 5 s apart unless a test asks for less.
    EXPECT_EQ(l.releaseSpacingSeconds, 5);
    auto spaced = parseCommandLine({ "--release-spacing", "1" });
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(spaced));
    EXPECT_EQ(std::get<ServerOptions>(spaced).releaseSpacingSeconds, 1);
    EXPECT_TRUE(std::holds_alternative<OptionsError>(parseCommandLine({ "--release-spacing", "-1" })));
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parseCommandLine({ "--help" })));
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parseCommandLine({ "-h" })));
    // Every option the help describes is one the server takes, each on a line of its own.
    const QString help = QString::fromStdString(usageText());
    const QRegularExpression described(
        QStringLiteral("^  (--[a-z0-9._-]+)"), QRegularExpression::MultilineOption);
    int count = 0;
    for (auto it = described.globalMatch(help); it.hasNext(); ++count) {
        const QString option = it.next().captured(1);
        const auto parsed = parseCommandLine({ option, QStringLiteral("1") });
        if (const auto* error = std::get_if<OptionsError>(&parsed)) {
            EXPECT_NE(error->message, "unknown argument: " + option.toStdString());
        }
    }
    EXPECT_GE(count, 18);
    // The announced version: the current one by default, an older one for tests that need it.
    EXPECT_EQ(l.serverVersion, "1.8.0");
    auto older = parseCommandLine({ "--server-version", "1.7.9" });
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(older));
    EXPECT_EQ(std::get<ServerOptions>(older).serverVersion, "1.7.9");
    // The wss listener of tests: a port, and either both PEM files or a generated certificate.
    auto wss = parseCommandLine({ "--tls-port", "7443", "--tls-cert-out", "/tmp/c.pem" });
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(wss));
    EXPECT_EQ(std::get<ServerOptions>(wss).tlsPort, 7443);
    EXPECT_EQ(std::get<ServerOptions>(wss).tlsCertOut, "/tmp/c.pem");
    EXPECT_FALSE(std::get<ServerOptions>(lan).tlsPort);
    for (const QStringList& bad : std::vector<QStringList> { { "--frobnicate" }, { "--port" },
             { "--port", "0" }, { "--port", "http" }, { "--bind", "nowhere" }, { "--node-ip", "--port", "1" },
             { "stray" }, { "--tls-port", "7443", "--tls-cert", "/c.pem" }, { "--tls-cert-out", "/c.pem" },
             { "--tls-port", "7443", "--tls-cert", "/c", "--tls-key", "/k", "--tls-cert-out", "/o" },
             { "--server-version", "1.8\n0" }, { "--server-version", "v1" } })
        EXPECT_TRUE(std::holds_alternative<OptionsError>(parseCommandLine(bad)))
            << bad.join(' ').toStdString();
}

TEST(ZadivurServerOptions, KeysFromFileOrEnvironment)
{
    struct Case {
        std::string text;
        bool ok;
        std::string secret;
    };
    const std::string s32 = "abcdefghijklmnopqrstuvwxyz-_0123"; // 32 bytes, the shortest accepted
    const std::string fileSecret = "file-secret-file-secret-file-secret";
    const std::string envSecret = "env-secret-env-secret-env-secret-env";
    for (const auto& c : std::vector<Case> {
             { "kovrakey: \"" + s32 + "\"\n", true, s32 },
             { "kovrakey: " + s32 + "\n", true, s32 },
             { "# comment\n\nkovrakey: '" + s32.substr(0, 15) + " " + s32.substr(16) + "'\n", true,
                 s32.substr(0, 15) + " " + s32.substr(16) },
             { "kovrakey: " + s32.substr(1) + "\n", false, "" }, // 31 bytes
             { "kovrakey:\n", false, "" },
             { "no colon here\n", false, "" },
             { "", false, "" },
         }) {
        auto r = parseKeyText(c.text);
        EXPECT_EQ(std::holds_alternative<KeySet>(r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::get<KeySet>(r).at("kovrakey"), c.secret);
        } else if (auto* e = std::get_if<OptionsError>(&r)) {
            EXPECT_EQ(e->message.find(s32.substr(1)), std::string::npos) << "a secret in the message";
        }
    }
    QTemporaryDir dir;
    const std::string path = dir.filePath("keys.yaml").toStdString();
    std::ofstream(path) << "kovrakey: \"" << fileSecret << "\"\n";
    ::chmod(path.c_str(), 0644);
    auto open = loadKeyFile(path);
    ASSERT_TRUE(std::holds_alternative<OptionsError>(open));
    EXPECT_EQ(std::get<OptionsError>(open).message.find(fileSecret), std::string::npos);
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(std::holds_alternative<KeySet>(loadKeyFile(path)));
    ServerOptions o;
    const std::string env = "kovrakey: " + envSecret;
    EXPECT_EQ(std::get<KeySet>(loadKeys(o, env.c_str())).at("kovrakey"), envSecret);
    EXPECT_TRUE(std::holds_alternative<OptionsError>(loadKeys(o, nullptr)));
    o.keyFile = path; // the file wins over the environment
    EXPECT_EQ(std::get<KeySet>(loadKeys(o, env.c_str())).at("kovrakey"), fileSecret);
    // A file of another user is refused even when owner-only (only root can make one here).
    if (::chown(path.c_str(), 65534, 65534) == 0) {
        auto foreign = loadKeyFile(path);
        ASSERT_TRUE(std::holds_alternative<OptionsError>(foreign));
        EXPECT_NE(std::get<OptionsError>(foreign).message.find("owned by"), std::string::npos);
    }
}

TEST(ZadivurServerOptions, PlayoutDelayConfig)
{
    auto r = parseConfigText(
        "room:\n  playout_delay:\n    enabled: true\n    min: 80\n    max: 400\nlogging:\n  level: info\n");
    ASSERT_TRUE(std::holds_alternative<ServerConfig>(r));
    const auto& d = std::get<ServerConfig>(r).playoutDelay;
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->enabled());
    EXPECT_EQ(d->min(), 80u);
    EXPECT_EQ(d->max(), 400u);
    auto noMax = parseConfigText("room:\n  playout_delay:\n    enabled: true\n    min: 50\n");
    EXPECT_EQ(std::get<ServerConfig>(noMax).playoutDelay->max(), 0u);
    EXPECT_FALSE(std::get<ServerConfig>(parseConfigText("logging:\n  level: info\n")).playoutDelay);
    for (const char* bad : { "room:\n  playout_delay:\n    min: -5\n",
             "room:\n  playout_delay:\n    enabled: maybe\n", "room:\n  what\n" })
        EXPECT_TRUE(std::holds_alternative<OptionsError>(parseConfigText(bad))) << bad;
}

TEST(ZadivurSdpSections, RewritesMsidsOfListedSectionsOnly)
{
    const std::string sdp
        = "v=0\r\ns=-\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=sendonly\r\na=msid:x y\r\n"
          "a=ssrc:11 msid:x y\r\na=ssrc:11 cname:c\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video1\r\na=sendonly\r\n"
          "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio2\r\na=msid:keep me\r\n"
          // the mid last in its section: the new msid goes at the end
          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=msid:old one\r\na=mid:video3\r\n";
    const std::string out = rewriteMsids(sdp,
        { { "video0", "PA_a|TR_v TR_v" }, { "video1", "PA_a|TR_w TR_w" }, { "video3", "PA_a|TR_z TR_z" } });
    auto sections = parseSdpSections(out);
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[3].msidTrack, "TR_z");
    EXPECT_EQ(out.find("msid:old one"), std::string::npos);
    EXPECT_EQ(sections[0].msidStream, "PA_a|TR_v");
    EXPECT_EQ(sections[0].msidTrack, "TR_v");
    EXPECT_EQ(sections[1].msidTrack, "TR_w"); // added where there was none
    EXPECT_EQ(sections[2].msidTrack, "me"); // not listed: untouched
    EXPECT_NE(out.find("a=ssrc:11 msid:PA_a|TR_v TR_v\r\n"), std::string::npos);
    EXPECT_NE(out.find("a=ssrc:11 cname:c\r\n"), std::string::npos);
    EXPECT_EQ(out.find("msid:x y"), std::string::npos);
}

TEST(ZadivurSubscriptionPolicy, PermissionBySidOrIdentityAndTrack)
{
    zadivur::SubscriptionPermission some;
    auto* bySid = some.add_track_permissions();
    bySid->set_participant_sid("PA_b");
    bySid->set_all_tracks(true);
    auto* byIdentity = some.add_track_permissions();
    byIdentity->set_participant_identity("carol");
    byIdentity->add_track_sids("TR_1");
    zadivur::SubscriptionPermission everyone;
    everyone.set_all_participants(true);
    struct Case {
        const char* name;
        std::optional<zadivur::SubscriptionPermission> permission;
        std::string sid, identity, track;
        bool allowed;
    };
    for (const auto& c : std::vector<Case> {
             { "nothing sent yet", std::nullopt, "PA_x", "x", "TR_1", true },
             { "all participants", everyone, "PA_x", "x", "TR_1", true },
             { "sid, all tracks", some, "PA_b", "bob", "TR_9", true },
             { "identity, listed track", some, "PA_c", "carol", "TR_1", true },
             { "identity, other track", some, "PA_c", "carol", "TR_2", false },
             { "not listed", some, "PA_x", "x", "TR_1", false },
             { "empty sid and identity match nobody", some, "", "", "TR_1", false },
         })
        EXPECT_EQ(subscriptionAllowed(c.permission, c.sid, c.identity, c.track), c.allowed) << c.name;
}

TEST(ZadivurSubscriptionPolicy, LayerForSizeOrQuality)
{
    zadivur::TrackInfo simulcast;
    for (auto [q, w, h] : { std::tuple { zadivur::HIGH, 1280u, 720u }, { zadivur::LOW, 320u, 180u },
             { zadivur::MEDIUM, 640u, 360u } }) {
        auto* l = simulcast.add_layers();
        l->set_quality(q);
        l->set_width(w);
        l->set_height(h);
    }
    zadivur::TrackInfo twoLayers;
    *twoLayers.add_layers() = simulcast.layers(0); // HIGH
    *twoLayers.add_layers() = simulcast.layers(1); // LOW
    zadivur::TrackInfo single;
    *single.add_layers() = simulcast.layers(0);
    struct Case {
        const char* name;
        const zadivur::TrackInfo& track;
        uint32_t width, height;
        zadivur::VideoQuality quality;
        std::optional<zadivur::VideoQuality> expected;
    };
    for (const auto& c : std::vector<Case> {
             { "one layer: no choice", single, 320, 180, zadivur::LOW, std::nullopt },
             { "exact size", simulcast, 640, 360, zadivur::HIGH, zadivur::MEDIUM },
             { "smallest covering size", simulcast, 321, 100, zadivur::LOW, zadivur::MEDIUM },
             { "taller than wide", simulcast, 100, 400, zadivur::LOW, zadivur::HIGH },
             { "bigger than all", simulcast, 4000, 3000, zadivur::LOW, zadivur::HIGH },
             { "quality present", simulcast, 0, 0, zadivur::MEDIUM, zadivur::MEDIUM },
             { "quality missing: nearest below", twoLayers, 0, 0, zadivur::MEDIUM, zadivur::LOW },
         })
        EXPECT_EQ(chooseVideoLayer(c.track, c.width, c.height, c.quality), c.expected) << c.name;
}

TEST(ZadivurNodeCandidates, KeptDroppedOrRewrittenToTheNodeAddress)
{
    const std::string onNode = "candidate:1 1 UDP 2015363327 192.168.1.5 40000 typ host";
    const std::string onOther = "candidate:2 1 UDP 2015363071 10.0.0.7 40002 typ host";
    const std::string tcpOther = "candidate:3 1 TCP 1015021823 10.0.0.7 9 typ host tcptype active";
    const std::string v6 = "candidate:4 1 UDP 2015363583 fe80::1 40004 typ host";
    const std::string reflexive
        = "candidate:5 1 UDP 1677729535 203.0.113.9 40006 typ srflx raddr 10.0.0.7 rport 40006";
    struct Case {
        const char* name;
        std::string candidate;
        bool nodeLocal;
        std::optional<std::string> expected;
    };
    for (const auto& c : std::vector<Case> {
             { "on the node address", onNode, true, onNode },
             { "other address, node is ours", onOther, true, std::nullopt },
             { "other address, node is a NAT address", onOther, false,
                 "candidate:2 1 UDP 2015363071 192.168.1.5 40002 typ host" },
             { "tcp keeps its type", tcpOther, false,
                 "candidate:3 1 TCP 1015021823 192.168.1.5 9 typ host tcptype active" },
             { "other address family", v6, false, std::nullopt },
             { "not a host candidate", reflexive, true, reflexive },
             { "unreadable", "candidate:x 1 UDP", false, std::nullopt },
         })
        EXPECT_EQ(candidateForNodeIp(c.candidate, "192.168.1.5", c.nodeLocal), c.expected) << c.name;
}

TEST(ZadivurKeyFrameSpacing, DefersRatherThanDropsAndCoalesces)
{
    using namespace std::chrono;
    const auto t0 = steady_clock::time_point {} + hours(1);
    KeyFrameSpacing spacing(milliseconds(500));
    struct Step {
        const char* name;
        milliseconds at;
        std::optional<milliseconds> expected;
        bool send; // the caller sends when the answer is due
    };
    for (const auto& step : std::vector<Step> {
             { "first request goes now", 0ms, 0ms, true },
             { "soon after: deferred to the interval's end", 100ms, 400ms, false },
             { "meanwhile: served by the deferred one", 300ms, std::nullopt, false },
             { "the deferred one is sent", 500ms, std::nullopt, true },
             { "right after it: deferred again", 600ms, 400ms, false },
             { "after it: now", 1000ms, std::nullopt, true },
             { "long after: now", 2000ms, 0ms, true },
         }) {
        EXPECT_EQ(spacing.request(t0 + step.at), step.expected) << step.name;
        if (step.send)
            spacing.sent(t0 + step.at);
    }
}

TEST(ZadivurTlsIdentity, SelfSignedForTheGivenHostsAndOwnerOnlyKeyFiles)
{
    auto made = makeSelfSignedIdentity({ "127.0.0.1", "localhost", "" });
    ASSERT_TRUE(std::holds_alternative<TlsIdentity>(made)) << std::get<TlsError>(made).message;
    const auto& id = std::get<TlsIdentity>(made);
    const QSslCertificate cert(id.certificatePem, QSsl::Pem);
    ASSERT_FALSE(cert.isNull());
    EXPECT_TRUE(cert.isSelfSigned());
    EXPECT_FALSE(QSslKey(id.privateKeyPem, QSsl::Ec, QSsl::Pem).isNull());
    const auto names = cert.subjectAlternativeNames();
    EXPECT_TRUE(names.values(QSsl::IpAddressEntry).contains("127.0.0.1"));
    EXPECT_TRUE(names.values(QSsl::DnsEntry).contains("localhost"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_LT(cert.effectiveDate(), now);
    EXPECT_GT(cert.expiryDate(), now.addDays(7));
    // A second identity is a different key.
    auto other = makeSelfSignedIdentity({ "127.0.0.1" });
    ASSERT_TRUE(std::holds_alternative<TlsIdentity>(other));
    EXPECT_NE(std::get<TlsIdentity>(other).privateKeyPem, id.privateKeyPem);

    QTemporaryDir dir;
    const std::string certPath = dir.filePath("c.pem").toStdString();
    const std::string keyPath = dir.filePath("k.pem").toStdString();
    for (const auto& [path, bytes] :
        { std::pair { certPath, id.certificatePem }, { keyPath, id.privateKeyPem } }) {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ::chmod(keyPath.c_str(), 0640);
    EXPECT_TRUE(std::holds_alternative<TlsError>(loadTlsIdentity(certPath, keyPath))) << "group-readable key";
    ::chmod(keyPath.c_str(), 0600);
    auto loaded = loadTlsIdentity(certPath, keyPath);
    ASSERT_TRUE(std::holds_alternative<TlsIdentity>(loaded));
    EXPECT_EQ(std::get<TlsIdentity>(loaded).certificatePem, id.certificatePem);
    EXPECT_TRUE(std::holds_alternative<TlsError>(loadTlsIdentity(certPath, keyPath + ".missing")));
}

TEST(ZadivurServerWireJson, MembersAreTypeRangeAndFinitenessChecked)
{
    struct Case {
        const char* json;
        int64_t value; // what integer("n", -10, 10, 7) gives
        bool ok;
    };
    for (const auto& c : std::vector<Case> {
             { R"({})", 7, true },
             { R"({"n":3})", 3, true },
             { R"({"n":-10})", -10, true },
             { R"({"n":4.0})", 4, true },
             { R"({"n":11})", 7, false },
             { R"({"n":18446744073709551615})", 7, false },
             { R"({"n":-9223372036854775808})", 7, false },
             { R"({"n":2.5})", 7, false },
             { R"({"n":1e300})", 7, false },
             { R"({"n":"3"})", 7, false },
             { R"({"n":null})", 7, false },
             { R"({"n":true})", 7, false },
         }) {
        const auto json = nlohmann::json::parse(c.json);
        WireFields fields(json);
        EXPECT_EQ(fields.integer("n", -10, 10, 7), c.value) << c.json;
        EXPECT_EQ(fields.ok(), c.ok) << c.json << ": " << fields.error();
    }
    // The widest range: a double just below 2^63 fits, 2^63 does not.
    const auto wideJson = nlohmann::json::parse(R"({"a":9223372036854774784.0,"b":9223372036854775808.0})");
    WireFields wide(wideJson);
    EXPECT_EQ(wide.integer("a", 0, INT64_MAX, 0), 9223372036854774784);
    EXPECT_EQ(wide.integer("b", 0, INT64_MAX, 0), 0);
    EXPECT_FALSE(wide.ok());

    const auto mixed = nlohmann::json::parse(R"({"s":1,"b":"x","o":[],"m":{"k":"v","l":2}})");
    WireFields fields(mixed);
    EXPECT_EQ(fields.string("s", "d"), "d");
    EXPECT_EQ(fields.error(), "\"s\" must be a string"); // the first problem is kept
    EXPECT_TRUE(fields.boolean("b", true));
    EXPECT_EQ(fields.object("o"), nullptr);
    EXPECT_TRUE(fields.stringMap("m").empty());
    EXPECT_EQ(fields.error(), "\"s\" must be a string");
    const auto array = nlohmann::json::array();
    EXPECT_FALSE(WireFields(array).ok());

    std::string error;
    EXPECT_TRUE(parseWireObject(R"({"a":{"b":[1,{"c":2}]}})", error).has_value());
    EXPECT_FALSE(parseWireObject(std::string(100, '[') + std::string(100, ']'), error).has_value());
    EXPECT_FALSE(
        parseWireObject("{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", error).has_value());
    EXPECT_NE(error.find("nested"), std::string::npos);
    EXPECT_FALSE(parseWireObject("[]", error).has_value());
    EXPECT_FALSE(parseWireObject("{\"a\":", error).has_value());
}

TEST(ZadivurServerLog, LinesStayWholeWhateverTheTextHolds)
{
    struct Case {
        std::string text;
        std::string escaped;
    };
    for (const auto& c : std::vector<Case> {
             { "plain identity=\"ann\" {\"a\":\"b\\n\"}", "plain identity=\"ann\" {\"a\":\"b\\n\"}" },
             { "a\nb\rc", "a\\u000ab\\u000dc" }, { std::string("cut\0here", 8), "cut\\u0000here" },
             { "tab\there\x7f", "tab\\u0009here\\u007f" }, { "next\xc2\x85line", "next\\u0085line" },
             { "sep\xe2\x80\xa8par\xe2\x80\xa9"
               "end",
                 "sep\\u2028par\\u2029end" },
             { "caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6" }, // other UTF-8 passes
         })
        EXPECT_EQ(escapeLogText(c.text), c.escaped) << c.text;
    EXPECT_EQ(logQuoted("ann"), "\"ann\"");
    EXPECT_EQ(logQuoted("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
    EXPECT_EQ(logQuoted("bad\xff"), "\"bad\xef\xbf\xbd\""); // invalid UTF-8 replaced, never thrown
}

// Link conditions, packet by packet: loss spares DTLS handshakes, the rate limit queues packets
// behind each other and drops what would wait too long, the delay follows the link; DTLS records
// and RTP packets are told apart from the rest.
TEST(ZadivurLinkConditions, PacketsAreDroppedQueuedAndDelayedAsTheConditionsSay)
{
    using namespace std::chrono_literals;
    using kovra::webrtc::LinkImpairment;
    using kovra::webrtc::detail::BottleneckState;
    using kovra::webrtc::detail::judgePacket;
    const auto t0 = std::chrono::steady_clock::time_point {} + 1h;
    struct Case {
        const char* name;
        LinkImpairment conditions;
        size_t bytes;
        bool handshake;
        double draw;
        std::chrono::milliseconds linkBusyFor; // the link's backlog before the packet
        bool dropped;
        std::chrono::microseconds released; // after t0
    };
    const std::vector<Case> cases {
        { "nothing imposed", {}, 1200, false, 0.0, 0ms, false, 0us },
        { "draw under the loss", { 0ms, 0.2, 0 }, 1200, false, 0.1, 0ms, true, 0us },
        { "draw over the loss", { 0ms, 0.2, 0 }, 1200, false, 0.3, 0ms, false, 0us },
        { "handshake spared", { 0ms, 1.0, 0 }, 300, true, 0.0, 0ms, false, 0us },
        { "delay", { 50ms, 0, 0 }, 1200, false, 0.5, 0ms, false, 50'000us },
        // 1250 bytes at 1 Mbit/s take 10 ms on an idle link, 10 ms more behind a busy one.
        { "rate, idle link", { 0ms, 0, 1'000'000 }, 1250, false, 0.5, 0ms, false, 10'000us },
        { "rate, busy link", { 0ms, 0, 1'000'000 }, 1250, false, 0.5, 10ms, false, 20'000us },
        { "rate and delay", { 30ms, 0, 1'000'000 }, 1250, false, 0.5, 10ms, false, 50'000us },
        { "queue full", { 0ms, 0, 1'000'000 }, 1250, false, 0.5, 300ms, true, 0us },
    };
    for (const auto& c : cases) {
        BottleneckState link { t0 + c.linkBusyFor };
        const auto v = judgePacket(c.conditions, link, c.bytes, c.handshake, c.draw, t0);
        EXPECT_EQ(v.drop, c.dropped) << c.name;
        if (!c.dropped) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(v.release - t0), c.released)
                << c.name;
        } else {
            EXPECT_EQ(link.freeAt, t0 + c.linkBusyFor) << c.name << ": a dropped packet took link time";
        }
    }
    const uint8_t handshake[] = { 22, 254, 253 }, srtp[] = { 0x80, 96 }, data[] = { 23, 254, 253 };
    EXPECT_TRUE(kovra::webrtc::detail::isDtlsControlRecord(handshake, sizeof handshake));
    EXPECT_FALSE(kovra::webrtc::detail::isDtlsControlRecord(srtp, sizeof srtp));
    EXPECT_FALSE(kovra::webrtc::detail::isDtlsControlRecord(data, sizeof data));
    EXPECT_FALSE(kovra::webrtc::detail::isDtlsControlRecord(data, 0));
    // RTP and RTCP share the port: the second byte tells them apart (RTCP packet types 192-223).
    const uint8_t marked[] = { 0x90, 0xE0 }, report[] = { 0x81, 201 }, stun[] = { 0x00, 0x01 };
    EXPECT_TRUE(kovra::webrtc::detail::isRtpPacket(srtp, sizeof srtp));
    EXPECT_TRUE(kovra::webrtc::detail::isRtpPacket(marked, sizeof marked)) << "a marker bit on type 96";
    EXPECT_FALSE(kovra::webrtc::detail::isRtpPacket(report, sizeof report));
    EXPECT_FALSE(kovra::webrtc::detail::isRtpPacket(stun, sizeof stun));
    EXPECT_FALSE(kovra::webrtc::detail::isRtpPacket(handshake, sizeof handshake));
    EXPECT_FALSE(kovra::webrtc::detail::isRtpPacket(srtp, 1));
}
