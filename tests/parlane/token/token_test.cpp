// Token sources: the request body as JSON, answers decoded, claims read unverified, the caching
// source's reuse and refetch rules, and the endpoint and development sources against the cloud
// stand-in's token servers on 127.0.0.1 (plain HTTP, as the stand-in serves only for tests).
#include "access_token.h"
#include "cloud_server.h"
#include "parlane/support/parlane_error.h"
#include "parlane/token/caching_token_source.h"
#include "parlane/token/endpoint_token_source.h"
#include "parlane/token/token_claims.h"
#include "parlane/types/coding_error.h"
#include "support/async_wait.h"
#include "support/completion_outcome.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace parlane;
using kovra::test::await;
using kovra::test::Outcome;
using kovra::test::VoidOutcome;
using nlohmann::json;

namespace {

std::string b64(const std::string& text)
{
    return QByteArray::fromStdString(text)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// An unsigned token with this payload (the client never checks signatures).
std::string tokenWith(const json& payload)
{
    return b64(R"({"alg":"HS256"})") + "." + b64(payload.dump()) + ".c2ln";
}

int64_t now()
{
    return QDateTime::currentSecsSinceEpoch();
}

TokenSourceResponse responseWith(const json& payload)
{
    return { QUrl("ws://127.0.0.1:7880"), tokenWith(payload), std::nullopt, std::nullopt };
}

} // namespace

TEST(TokenRequest, AbsentFieldsStayAbsentAndTheRoomConfigurationIsAlwaysThere)
{
    struct Case {
        const char* name;
        TokenRequestOptions options;
        json expected;
    };
    TokenRequestOptions all;
    all.roomName = "desk";
    all.participantName = "Alice";
    all.participantIdentity = "alice";
    all.participantMetadata = "{}";
    all.participantAttributes = std::map<std::string, std::string> { { "seat", "1" } };
    all.agentName = "helper";
    all.agentMetadata = "m";
    all.agentDeployment = "d";
    TokenRequestOptions onlyAgent, onlyDeployment, emptyAttributes, onlyRoom, emptyRoom;
    onlyAgent.agentName = "helper";
    onlyDeployment.agentDeployment = "staging";
    emptyAttributes.participantAttributes = std::map<std::string, std::string> {};
    onlyRoom.roomName = "desk";
    emptyRoom.roomName = "";
    for (const auto& c : std::vector<Case> {
             { "nothing", {}, { { "room_config", json::object() } } },
             { "agent name only", onlyAgent,
                 { { "room_config", { { "agents", { { { "agent_name", "helper" } } } } } } } },
             { "deployment only", onlyDeployment,
                 { { "room_config", { { "agents", { { { "deployment", "staging" } } } } } } } },
             { "empty attributes", emptyAttributes,
                 { { "participant_attributes", json::object() }, { "room_config", json::object() } } },
             { "room only", onlyRoom, { { "room_name", "desk" }, { "room_config", json::object() } } },
             { "empty room name is sent", emptyRoom,
                 { { "room_name", "" }, { "room_config", json::object() } } },
             { "everything", all,
                 { { "room_name", "desk" }, { "participant_name", "Alice" },
                     { "participant_identity", "alice" }, { "participant_metadata", "{}" },
                     { "participant_attributes", { { "seat", "1" } } },
                     { "room_config",
                         { { "agents",
                             { { { "agent_name", "helper" }, { "metadata", "m" },
                                 { "deployment", "d" } } } } } } } },
         })
        EXPECT_EQ(c.options.toRequest().toJson(), c.expected) << c.name;

    // Absent and empty differ; maps compare as maps.
    EXPECT_NE(TokenRequestOptions {}, emptyRoom);
    EXPECT_EQ(onlyRoom, onlyRoom);
    TokenRequestOptions a = emptyAttributes, b = emptyAttributes;
    a.participantAttributes = std::map<std::string, std::string> { { "x", "1" }, { "y", "2" } };
    b.participantAttributes = std::map<std::string, std::string> { { "y", "2" }, { "x", "1" } };
    EXPECT_EQ(a, b);
}

TEST(TokenResponse, DecodesRequiredKeysAndRefusesBadAnswers)
{
    const auto full = TokenSourceResponse::fromJson(json::parse(
        R"({"server_url":"ws://h:1","participant_token":"t","participant_name":"A","room_name":"r","extra":1})"));
    EXPECT_EQ(full.serverURL, QUrl("ws://h:1"));
    EXPECT_EQ(full.participantToken, "t");
    EXPECT_EQ(full.participantName, "A");
    EXPECT_EQ(full.roomName, "r");
    const auto bare = TokenSourceResponse::fromJson(
        json::parse(R"({"server_url":"ws://h:1","participant_token":"t","room_name":null})"));
    EXPECT_FALSE(bare.participantName);
    EXPECT_FALSE(bare.roomName);
    for (const char* bad : { R"({"server_url":"ws://h:1"})", R"({"participant_token":"t"})",
             R"({"server_url":5,"participant_token":"t"})",
             R"({"server_url":"ws://h:1","participant_token":1})",
             R"({"server_url":"","participant_token":"t"})",
             R"({"server_url":"ws://h :1","participant_token":"t"})", R"([1])" })
        EXPECT_THROW(TokenSourceResponse::fromJson(json::parse(bad)), DecodingError) << bad;
}

TEST(TokenClaims, DispatchAndValidityReadFromTheUnverifiedPayload)
{
    const json oneAgent { { "roomConfig", { { "agents", { { { "agent_name", "helper" } } } } } } };
    const json noAgents { { "roomConfig", { { "agents", json::array() } } } };
    EXPECT_TRUE(responseWith(oneAgent).dispatchesAgent());
    EXPECT_FALSE(responseWith(noAgents).dispatchesAgent());
    EXPECT_FALSE(responseWith(json::object()).dispatchesAgent());
    for (const char* notAToken : { "", "abc", "a.b", "a.!!.c", "a.b.c.d" }) {
        TokenSourceResponse response { QUrl("ws://h"), notAToken, std::nullopt, std::nullopt };
        EXPECT_FALSE(response.dispatchesAgent()) << notAToken;
        EXPECT_FALSE(response.hasValidToken(std::chrono::seconds(0))) << notAToken;
        EXPECT_THROW(tokenClaimsFromUnverified(notAToken), DecodingError) << notAToken;
    }

    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
    struct Case {
        const char* name;
        json payload;
        double tolerance;
        bool valid;
    };
    for (const auto& c : std::vector<Case> {
             { "well ahead", { { "exp", 1'000'600 } }, 60, true },
             { "inside the tolerance", { { "exp", 1'000'030 } }, 60, false },
             { "expiring now, tolerance 0", { { "exp", 1'000'000 } }, 0, false },
             { "one second left, tolerance 0", { { "exp", 1'000'001 } }, 0, true },
             { "expired a little, negative tolerance", { { "exp", 999'990 } }, -30, true },
             { "not valid yet", { { "exp", 1'000'600 }, { "nbf", 1'000'010 } }, 0, false },
             { "valid from now", { { "exp", 1'000'600 }, { "nbf", 1'000'000 } }, 0, true },
             { "no expiry", json::object(), -1e9, false },
         })
        EXPECT_EQ(
            responseWith(c.payload).hasValidToken(std::chrono::duration<double>(c.tolerance), at), c.valid)
            << c.name;
}

TEST(TokenSources, LiteralHandsBackItsDetails)
{
    LiteralTokenSource source(QUrl("wss://media.example"), "tok");
    const auto response = await(source.fetch());
    EXPECT_EQ(
        response, (TokenSourceResponse { QUrl("wss://media.example"), "tok", std::nullopt, std::nullopt }));
}

TEST(TokenSources, DevelopmentIdentifiersAreTrimmedToLettersMarksAndDigits)
{
    for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>> {
             { "  my-sandbox-42\n", "my-sandbox-42" },
             { "--!?--", "" },
             { "\t\xC3\xA9t\xC3\xA9-1.", "\xC3\xA9t\xC3\xA9-1" }, // letters outside ASCII stay
             { "(a b)", "a b" },
         })
        EXPECT_EQ(DevelopmentTokenSource::trimmedId(given), expected) << given;
    DevelopmentTokenSource source(" id-1 ", QUrl("http://127.0.0.1:9/base/"));
    EXPECT_EQ(source.url(), QUrl("http://127.0.0.1:9/base/api/v2/sandbox/connection-details"));
    EXPECT_EQ(source.headers(), (std::map<std::string, std::string> { { "X-Sandbox-ID", "id-1" } }));
    EXPECT_EQ(source.method(), "POST");
    DevelopmentTokenSource unset("x", QUrl("not a url"));
    EXPECT_THROW(await(unset.fetch({})), ParlaneError);
}

namespace {

class TokenServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovra::cloud::CloudSettings settings;
        settings.bearer = "cloud-bearer";
        settings.relayUrl = "ws://127.0.0.1:7880";
        settings.relaySecret = "relay-secret";
        settings.sandboxId = "sandbox-7";
        cloud = std::make_unique<kovra::cloud::CloudServer>(
            settings, (home.path() + "/cloud.json").toStdString());
        ASSERT_TRUE(cloud->listenPlain(QHostAddress::LocalHost, 0));
        base = "http://127.0.0.1:" + QString::number(cloud->port());
    }
    QUrl endpoint() const { return QUrl(base + kovra::cloud::CloudServer::kTokenServerPath); }
    std::shared_ptr<CustomEndpointTokenSource> appSource(std::string method = "POST",
        std::map<std::string, std::string> extra = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        extra["Authorization"] = "Bearer cloud-bearer";
        return std::make_shared<CustomEndpointTokenSource>(endpoint(), method, extra, timeout);
    }
    json lastBody() const { return json::parse(cloud->tokenRequests.back().body); }

    kovra::test::TempHome home;
    std::unique_ptr<kovra::cloud::CloudServer> cloud;
    QString base;
};

// Counts the fetches that reach the wrapped source.
class CountingSource : public TokenSourceConfigurable {
public:
    explicit CountingSource(std::shared_ptr<TokenSourceConfigurable> inner)
        : inner(std::move(inner))
    {
    }
    QCoro::Task<TokenSourceResponse> fetch(TokenRequestOptions options) override
    {
        ++calls;
        auto source = inner;
        auto request = source->fetch(std::move(options));
        co_return co_await request;
    }
    std::shared_ptr<TokenSourceConfigurable> inner;
    int calls = 0;
};

} // namespace

TEST_F(TokenServerTest, EndpointPostsTheRequestAsJsonAndGetsAMediaServerToken)
{
    TokenRequestOptions options;
    options.roomName = "desk";
    options.participantIdentity = "alice";
    options.agentName = "helper";
    const auto response = await(appSource()->fetch(options));
    EXPECT_EQ(lastBody(), options.toRequest().toJson());
    EXPECT_EQ(cloud->tokenRequests.back().contentType, "application/json");
    EXPECT_EQ(response.serverURL, QUrl("ws://127.0.0.1:7880"));
    EXPECT_EQ(response.roomName, "desk");
    EXPECT_FALSE(response.participantName);
    EXPECT_TRUE(response.dispatchesAgent());
    EXPECT_TRUE(response.hasValidToken(std::chrono::seconds(60)));
    // The media stand-in accepts it, with the dispatch carried along.
    const auto check = kovra::zadivur_server::verifyAccessToken(
        response.participantToken, { { "kovrakey", "relay-secret" } }, now());
    ASSERT_TRUE(check.ok()) << check.reason;
    EXPECT_EQ(check.claims.identity, "alice");
    EXPECT_EQ(check.claims.video.room, "desk");
    EXPECT_EQ(
        json::parse(check.claims.roomConfig), (json { { "agents", { { { "agent_name", "helper" } } } } }));

    // Another method sends the same body; a custom Content-Type comes first, ours after it.
    TokenRequestOptions roomOnly;
    roomOnly.roomName = "desk";
    EXPECT_THROW(await(appSource("PUT")->fetch(roomOnly)), ParlaneError); // the stand-in takes POST only
    EXPECT_EQ(cloud->tokenRequests.back().method, "PUT");
    EXPECT_EQ(lastBody(), (json { { "room_name", "desk" }, { "room_config", json::object() } }));
    await(appSource("POST", { { "Content-Type", "text/x-app" } })->fetch(roomOnly));
    EXPECT_EQ(cloud->tokenRequests.back().contentType, "text/x-app, application/json");
    EXPECT_EQ(lastBody(), (json { { "room_name", "desk" }, { "room_config", json::object() } }));
}

TEST_F(TokenServerTest, RefusalsNameStatusAndAddressOnly)
{
    // A refusal never carries the request's headers, query or the answer's body.
    auto source = std::make_shared<CustomEndpointTokenSource>(QUrl(base + "/api/token?key=secret-in-query"),
        "POST", std::map<std::string, std::string> { { "Authorization", "Bearer wrong" } });
    const std::string address = "http://127.0.0.1:" + std::to_string(cloud->port()) + "/api/token";
    struct Case {
        int scripted;
        std::shared_ptr<EndpointTokenSource> source;
        int status;
    };
    for (const auto& c : std::vector<Case> { { 0, source, 401 }, { 500, appSource(), 500 },
             { 300, appSource(), 300 }, { 199, appSource(), 199 } }) {
        cloud->tokenServerStatus = c.scripted;
        cloud->tokenServerBody = R"({"error":"body-secret"})";
        try {
            await(c.source->fetch({}));
            ADD_FAILURE() << "no failure for " << c.status;
        } catch (const ParlaneError& error) {
            EXPECT_EQ(error.type(), ParlaneErrorType::network);
            EXPECT_EQ(error.message(),
                "Error generating token from the token server, received HTTP " + std::to_string(c.status)
                    + " from " + address);
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
        }
    }
    // 299 passes the status test; 204 passes it and fails in decoding.
    cloud->tokenServerStatus = 204;
    cloud->tokenServerBody = "";
    EXPECT_THROW(await(appSource()->fetch({})), DecodingError);
    cloud->tokenServerStatus = 299;
    cloud->tokenServerBody = R"({"server_url":"ws://127.0.0.1:1","participant_token":"t"})";
    EXPECT_EQ(await(appSource()->fetch({})).participantToken, "t");
    cloud->tokenServerBody = R"({"server_url":"ws://127.0.0.1:1"})";
    EXPECT_THROW(await(appSource()->fetch({})), DecodingError);

    // A slow answer ends at the source's time-out as a transport failure.
    cloud->tokenServerStatus = 0;
    cloud->tokenServerDelayMs = 3000;
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(
        await(appSource("POST", {}, std::chrono::milliseconds(300))->fetch({})), NetworkTransportError);
    EXPECT_LT(timer.elapsed(), 2500);
}

TEST_F(TokenServerTest, DevelopmentSourceNamesItsSandbox)
{
    DevelopmentTokenSource source("  sandbox-7\n", QUrl(base));
    TokenRequestOptions options;
    options.participantName = "Alice";
    const auto response = await(source.fetch(options));
    EXPECT_EQ(cloud->tokenRequests.back().sandboxId, "sandbox-7");
    EXPECT_EQ(cloud->tokenRequests.back().path, kovra::cloud::CloudServer::kDevelopmentTokenPath);
    EXPECT_EQ(response.participantName, "Alice");
    // Only punctuation: the empty id is still sent, and refused.
    DevelopmentTokenSource empty("...", QUrl(base));
    EXPECT_THROW(await(empty.fetch({})), ParlaneError);
    EXPECT_EQ(cloud->tokenRequests.back().sandboxId, "");
}

TEST_F(TokenServerTest, CachingReusesEqualRequestsWhileTheTokenIsValid)
{
    auto counting = std::make_shared<CountingSource>(appSource());
    auto caching = cached(counting);
    TokenRequestOptions desk, lounge;
    desk.roomName = "desk";
    lounge.roomName = "lounge";

    EXPECT_FALSE(await(caching->cachedResponse()));
    const auto first = await(caching->fetch(desk));
    EXPECT_EQ(await(caching->fetch(desk)), first);
    EXPECT_EQ(counting->calls, 1);
    // Other options replace the kept pair; going back fetches again.
    EXPECT_EQ(await(caching->fetch(lounge)).roomName, "lounge");
    EXPECT_EQ(await(caching->fetch(desk)).roomName, "desk");
    EXPECT_EQ(counting->calls, 3);
    // A failing source leaves the kept pair.
    cloud->tokenServerStatus = 500;
    await(caching->invalidate());
    EXPECT_THROW(await(caching->fetch(desk)), ParlaneError);
    EXPECT_FALSE(await(caching->cachedResponse()));
    cloud->tokenServerStatus = 0;
    const auto kept = await(caching->fetch(desk));
    cloud->tokenServerStatus = 500;
    EXPECT_THROW(await(caching->fetch(lounge)), ParlaneError);
    EXPECT_EQ(await(caching->cachedResponse()), kept);
    EXPECT_EQ(await(caching->fetch(desk)), kept); // still valid: no request
    cloud->tokenServerStatus = 0;
    EXPECT_EQ(counting->calls, 6);

    // A token about to expire (30 s left, the default validator wants a minute) is fetched anew
    // every time; cachedResponse() still hands back the stale one.
    cloud->tokenServerTtlSeconds = 30;
    await(caching->invalidate());
    await(caching->fetch(desk));
    const auto refetched = await(caching->fetch(desk));
    EXPECT_EQ(counting->calls, 8);
    EXPECT_EQ(await(caching->cachedResponse()), refetched);

    // A validator of one's own decides alone.
    int asked = 0;
    auto never = cached(counting, std::make_shared<InMemoryTokenStore>(),
        [&](const TokenRequestOptions&, const TokenSourceResponse&) { return ++asked, false; });
    await(never->fetch(desk));
    await(never->fetch(desk));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(counting->calls, 10);
}

// Every operation of the family under its callback form: the call returns before the work is
// done, and the completion runs exactly once, with the answer or with the error.
TEST_F(TokenServerTest, TheCallbackFormsCallBackOnceWithTheAnswerOrTheError)
{
    TokenRequestOptions desk;
    desk.roomName = "desk";
    desk.participantIdentity = "alice";
    LiteralTokenSource literal(QUrl("ws://127.0.0.1:1"), "literal-token");
    auto fromEndpoint = appSource();
    auto refused = std::make_shared<CustomEndpointTokenSource>(
        endpoint(), "POST", std::map<std::string, std::string> { { "Authorization", "Bearer wrong" } });
    auto caching = cached(appSource());
    InMemoryTokenStore store;

    Outcome<TokenSourceResponse> fixed, fetched, failed, viaCache;
    literal.fetch(fixed.handler());
    fromEndpoint->fetch(desk, fetched.handler());
    refused->fetch(desk, failed.handler());
    caching->fetch(desk, viaCache.handler());
    EXPECT_EQ(fetched.calls + failed.calls + viaCache.calls, 0) << "the callback forms return at once";
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return fixed.calls && fetched.calls && failed.calls && viaCache.calls; }));
    EXPECT_FALSE(fixed.error);
    EXPECT_EQ(fixed.value.participantToken, "literal-token");
    EXPECT_FALSE(fetched.error);
    EXPECT_EQ(fetched.value.roomName, "desk");
    ASSERT_TRUE(failed.error) << "a refusal is the completion's error";
    EXPECT_THROW(std::rethrow_exception(failed.error), ParlaneError);
    EXPECT_FALSE(viaCache.error);

    Outcome<std::optional<TokenSourceResponse>> kept, keptAfter;
    VoidOutcome invalidated;
    caching->cachedResponse(kept.handler());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return kept.calls == 1; }));
    EXPECT_EQ(kept.value, std::optional(viaCache.value));
    caching->invalidate(invalidated.handler());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return invalidated.calls == 1; }));
    caching->cachedResponse(keptAfter.handler());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return keptAfter.calls == 1; }));
    EXPECT_FALSE(invalidated.error);
    EXPECT_FALSE(keptAfter.value);

    VoidOutcome stored, cleared;
    Outcome<std::optional<CachingTokenSource::Credentials>> retrieved, retrievedAfter;
    store.store({ desk, fetched.value }, stored.handler());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return stored.calls == 1; }));
    store.retrieve(retrieved.handler());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return retrieved.calls == 1; }));
    EXPECT_EQ(retrieved.value, std::optional(CachingTokenSource::Credentials { desk, fetched.value }));
    store.clear(cleared.handler());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return cleared.calls == 1; }));
    store.retrieve(retrievedAfter.handler());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return retrievedAfter.calls == 1; }));
    EXPECT_FALSE(retrievedAfter.value);

    kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    for (const int calls :
        { fixed.calls, fetched.calls, failed.calls, viaCache.calls, kept.calls, keptAfter.calls,
            invalidated.calls, stored.calls, cleared.calls, retrieved.calls, retrievedAfter.calls })
        EXPECT_EQ(calls, 1) << "a completion ran twice";
}
