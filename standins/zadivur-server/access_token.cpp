#include "access_token.h"

#include "wire_json.h"

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kovra::zadivur_server {
namespace {

constexpr auto kB64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

std::optional<std::string> fromB64Url(std::string_view text)
{
    auto r = QByteArray::fromBase64Encoding(QByteArray(text.data(), qsizetype(text.size())),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!r)
        return std::nullopt;
    return r.decoded.toStdString();
}

std::string toB64Url(const std::string& bytes)
{
    return QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64(kB64Url).toStdString();
}

TokenCheck fail(TokenError e, std::string reason)
{
    TokenCheck c;
    c.error = e;
    c.reason = std::move(reason);
    return c;
}

// Track sources may come as numbers or as the grant's lower-case names.
int sourceNumber(const nlohmann::json& v)
{
    if (v.is_number_integer())
        return v.get<int64_t>() >= 0 && v.get<int64_t>() <= 4 ? int(v.get<int64_t>()) : 0;
    if (v.is_string()) {
        static const std::map<std::string, int> names { { "camera", 1 }, { "microphone", 2 },
            { "screen_share", 3 }, { "screen_share_audio", 4 } };
        auto it = names.find(v.get<std::string>());
        if (it != names.end())
            return it->second;
    }
    return 0;
}

} // namespace

bool knownParticipantKind(const std::string& kind)
{
    return kind == "standard" || kind == "ingress" || kind == "egress" || kind == "sip" || kind == "agent";
}

std::string hmacSha256(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
        data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

TokenCheck verifyAccessToken(std::string_view token, const KeySet& keys, int64_t nowSeconds)
{
    if (token.empty())
        return fail(TokenError::Missing, "missing access token");
    auto dot1 = token.find('.');
    auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return fail(TokenError::Malformed, "invalid token: not a JWT");
    auto header = fromB64Url(token.substr(0, dot1));
    auto payload = fromB64Url(token.substr(dot1 + 1, dot2 - dot1 - 1));
    auto signature = fromB64Url(token.substr(dot2 + 1));
    if (!header || !payload || !signature)
        return fail(TokenError::Malformed, "invalid token: bad encoding");
    std::string parseError;
    auto h = parseWireObject(*header, parseError);
    auto p = parseWireObject(*payload, parseError);
    if (!h || !p)
        return fail(TokenError::Malformed, "invalid token: bad JSON");
    WireFields head(*h);
    if (head.string("alg") != "HS256")
        return fail(TokenError::Malformed, "invalid token: unsupported algorithm");

    TokenCheck check;
    AccessClaims& c = check.claims;
    WireFields claims(*p);
    c.issuer = claims.string("iss");
    auto key = keys.find(c.issuer);
    if (key == keys.end())
        return fail(TokenError::UnknownKey, "invalid token: unknown API key");
    std::string expected = hmacSha256(key->second, token.substr(0, dot2));
    if (expected.size() != signature->size()
        || CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0)
        return fail(TokenError::BadSignature, "invalid token: signature mismatch");

    // Times are NumericDates in seconds; anything past year 10000 is not a time.
    constexpr int64_t kLatest = 253402300799;
    c.identity = claims.string("sub");
    c.name = claims.string("name");
    c.metadata = claims.string("metadata");
    c.notBefore = claims.integer("nbf", 0, kLatest, 0);
    c.expiresAt = claims.integer("exp", 0, kLatest, 0);
    c.attributes = claims.stringMap("attributes");
    if (p->contains("kind")) {
        c.kind = claims.string("kind");
        if (claims.ok() && !knownParticipantKind(c.kind))
            claims.fail("kind: unknown participant kind");
    }
    if (const nlohmann::json* config = claims.object("roomConfig"))
        c.roomConfig = config->dump();
    if (const nlohmann::json* v = claims.object("video")) {
        WireFields grant(*v);
        VideoGrant& g = c.video;
        g.room = grant.string("room");
        g.roomJoin = grant.boolean("roomJoin", false);
        g.roomAdmin = grant.boolean("roomAdmin", false);
        g.roomList = grant.boolean("roomList", false);
        g.canPublish = grant.boolean("canPublish", true);
        g.canSubscribe = grant.boolean("canSubscribe", true);
        g.canPublishData = grant.boolean("canPublishData", true);
        g.canUpdateOwnMetadata = grant.boolean("canUpdateOwnMetadata", false);
        g.hidden = grant.boolean("hidden", false);
        if (auto s = v->find("canPublishSources"); s != v->end() && s->is_array())
            for (auto& e : *s)
                g.canPublishSources.push_back(sourceNumber(e));
        if (!grant.ok())
            claims.fail("video: " + grant.error());
    }
    if (!claims.ok())
        return fail(TokenError::Malformed, "invalid token: " + claims.error());
    if (c.expiresAt == 0 || nowSeconds >= c.expiresAt)
        return fail(TokenError::Expired, "invalid token: token is expired");
    if (c.notBefore != 0 && nowSeconds < c.notBefore)
        return fail(TokenError::NotYetValid, "invalid token: token is not valid yet");
    return check;
}

std::string mintAccessToken(const AccessClaims& c, const std::string& secret)
{
    nlohmann::json video { { "room", c.video.room }, { "roomJoin", c.video.roomJoin },
        { "canPublish", c.video.canPublish }, { "canSubscribe", c.video.canSubscribe },
        { "canPublishData", c.video.canPublishData } };
    if (c.video.roomAdmin)
        video["roomAdmin"] = true;
    if (c.video.roomList)
        video["roomList"] = true;
    if (c.video.canUpdateOwnMetadata)
        video["canUpdateOwnMetadata"] = true;
    if (c.video.hidden)
        video["hidden"] = true;
    if (!c.video.canPublishSources.empty())
        video["canPublishSources"] = c.video.canPublishSources;
    nlohmann::json p { { "iss", c.issuer }, { "sub", c.identity }, { "nbf", c.notBefore },
        { "exp", c.expiresAt }, { "video", video } };
    if (!c.name.empty())
        p["name"] = c.name;
    if (!c.metadata.empty())
        p["metadata"] = c.metadata;
    if (!c.attributes.empty())
        p["attributes"] = c.attributes;
    if (c.kind != "standard")
        p["kind"] = c.kind;
    if (!c.roomConfig.empty())
        p["roomConfig"] = nlohmann::json::parse(c.roomConfig);
    std::string signingInput = toB64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + toB64Url(p.dump());
    return signingInput + "." + toB64Url(hmacSha256(secret, signingInput));
}

} // namespace kovra::zadivur_server
