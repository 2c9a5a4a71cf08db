// The stand-in media server's access tokens and the checked JSON under them, and the key and
// configuration files it reads at start. A second mode signs what the input holds, so the claims
// reader is reached past the signature check.
#include "access_token.h"
#include "admission_policy.h"
#include "fuzz_input.h"
#include "server_options.h"
#include "wire_json.h"

using namespace kovra::zadivur_server;

namespace {

const std::string kSecret = "secret-of-the-fuzz-run-0123456789";

std::string b64url(const std::string& bytes)
{
    return kovra::fuzz::bytes(bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

void checkToken(const std::string& token)
{
    const KeySet keys { { "devkey", kSecret } };
    const TokenCheck check = verifyAccessToken(token, keys, 1'800'000'000);
    if (check.ok() != (check.error == TokenError::None))
        __builtin_trap();
    (void)decideJoinAdmission(check);
    (void)decideAdminAdmission(check, check.claims.video.room, AdminAction::Update);
    (void)knownParticipantKind(check.claims.kind);
}

void readFields(const std::string& text)
{
    std::string error;
    const auto value = parseWireObject(text, error);
    if (!value)
        return;
    WireFields fields(*value);
    (void)fields.string("room");
    (void)fields.boolean("hidden", false);
    (void)fields.optionalBoolean("canPublish");
    (void)fields.integer("exp", 0, INT64_MAX, 0);
    (void)fields.integer("n", -5, 5, 0);
    if (const auto* video = fields.object("video")) {
        WireFields inner(*video);
        (void)inner.stringMap("attributes");
    }
    (void)fields.stringMap("attributes");
    (void)fields.ok();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    switch (in.byte() % 5) {
    case 0:
        checkToken(in.rest());
        break;
    case 1: {
        // A token whose header and claims are the input's, signed with the server's key.
        const std::string header = in.piece();
        const std::string unsigned_ = b64url(header) + "." + b64url(in.rest());
        checkToken(unsigned_ + "." + b64url(hmacSha256(kSecret, unsigned_)));
        break;
    }
    case 2:
        (void)parseKeyText(in.rest());
        break;
    case 3:
        (void)parseConfigText(in.rest());
        break;
    default:
        readFields(in.rest());
        break;
    }
    return 0;
}
