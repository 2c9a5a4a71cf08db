// The stand-in media server's HTTP reader as a stranger reaches it: a request stream cut into
// arrivals, then what the listener reads of a complete request (query items, join parameters,
// the bearer token and its admission, the WebSocket handshake's checks).
#include "access_token.h"
#include "admission_policy.h"
#include "fuzz_input.h"
#include "fuzz_protobuf.h"
#include "http_request.h"
#include "join_params.h"

using namespace kovra::zadivur_server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kovra::fuzz::quietProtobufLog();
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    // The first byte sets the arrival size: a stream comes in pieces of 1 to 256 bytes.
    const size_t step = size_t(in.byte()) + 1;
    const std::string stream = in.rest();
    HttpRequestReader reader;
    HttpRequestReader::State state = HttpRequestReader::State::NeedMore;
    for (size_t at = 0; at < stream.size() && state == HttpRequestReader::State::NeedMore; at += step)
        state = reader.feed(kovra::fuzz::bytes(stream.substr(at, step)));
    if (state == HttpRequestReader::State::Error) {
        const int status = reader.errorStatus();
        if (status != 400 && status != 413 && status != 431)
            __builtin_trap();
        return 0;
    }
    if (state != HttpRequestReader::State::Complete)
        return 0;
    const HttpRequest& request = reader.request();
    if (request.body.size() > HttpRequestReader::kMaxBody)
        __builtin_trap();
    const QueryItems items = parseQuery(request.rawQuery);
    (void)queryValue(items, "room");
    (void)parseLegacyJoin(items);
    (void)parseV1Join(items);
    (void)percentDecode(request.target);
    (void)request.isWebSocketUpgrade();
    (void)request.webSocketHandshakeStatus();
    const KeySet keys { { "devkey", "secret-of-the-fuzz-run-0123456789" } };
    const TokenCheck token = verifyAccessToken(bearerToken(request, items), keys, 1'800'000'000);
    (void)decideJoinAdmission(token);
    (void)decideAdminAdmission(token, "room", AdminAction::List);
    (void)httpResponse(200, request.body, "application/json");
    return 0;
}
