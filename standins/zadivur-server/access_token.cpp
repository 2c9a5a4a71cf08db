#include "access_token.h"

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

bool boolOr(const nlohmann::json& o, const char* key, bool fallback)
{
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string stringOr(const nlohmann::json& o, const char* key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intOr(const nlohmann::json& o, const char* key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// Track sources may come as numbers or as the grant's lower-case names.
int sourceNumber(const nlohmann::json& v)
{
    if (v.is_number_integer())
        return v.get<int>();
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
    nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
    nlohmann::json p = nlohmann::json::parse(*payload, nullptr, false);
    if (!h.is_object() || !p.is_object())
        return fail(TokenError::Malformed, "invalid token: bad JSON");
    if (stringOr(h, "alg") != "HS256")
        return fail(TokenError::Malformed, "invalid token: unsupported algorithm");

    TokenCheck check;
    AccessClaims& c = check.claims;
    c.issuer = stringOr(p, "iss");
    auto key = keys.find(c.issuer);
    if (key == keys.end())
        return fail(TokenError::UnknownKey, "invalid token: unknown API key");
    std::string expected = hmacSha256(key->second, token.substr(0, dot2));
    if (expected.size() != signature->size()
        || CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0)
        return fail(TokenError::BadSignature, "invalid token: signature mismatch");

    c.identity = stringOr(p, "sub");
    c.name = stringOr(p, "name");
    c.metadata = stringOr(p, "metadata");
    c.notBefore = intOr(p, "nbf");
    c.expiresAt = intOr(p, "exp");
    if (auto a = p.find("attributes"); a != p.end() && a->is_object())
        for (auto& [k, v] : a->items())
            if (v.is_string())
                c.attributes[k] = v.get<std::string>();
    if (auto v = p.find("video"); v != p.end() && v->is_object()) {
        VideoGrant& g = c.video;
        g.room = stringOr(*v, "room");
        g.roomJoin = boolOr(*v, "roomJoin", false);
        g.roomAdmin = boolOr(*v, "roomAdmin", false);
        g.roomList = boolOr(*v, "roomList", false);
        g.canPublish = boolOr(*v, "canPublish", true);
        g.canSubscribe = boolOr(*v, "canSubscribe", true);
        g.canPublishData = boolOr(*v, "canPublishData", true);
        g.canUpdateOwnMetadata = boolOr(*v, "canUpdateOwnMetadata", false);
        g.hidden = boolOr(*v, "hidden", false);
        if (auto s = v->find("canPublishSources"); s != v->end() && s->is_array())
            for (auto& e : *s)
                g.canPublishSources.push_back(sourceNumber(e));
    }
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
    std::string signingInput = toB64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + toB64Url(p.dump());
    return signingInput + "." + toB64Url(hmacSha256(secret, signingInput));
}

} // namespace kovra::zadivur_server
