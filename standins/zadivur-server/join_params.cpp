#include "join_params.h"

#include "zadivur_rtc.pb.h"

namespace kovra::zadivur_server {

static bool flag(const QueryItems& items, const char* name, bool fallback)
{
    auto v = queryValue(items, name);
    if (!v)
        return fallback;
    return *v == "1" || *v == "true";
}

JoinParams parseLegacyJoin(const QueryItems& items)
{
    JoinParams p;
    p.path = SignalPath::Legacy;
    p.autoSubscribe = flag(items, "auto_subscribe", true);
    p.adaptiveStream = flag(items, "adaptive_stream", false);
    p.reconnect = flag(items, "reconnect", false);
    p.jsonFrames = queryValue(items, "frames") == std::optional<std::string>("json");
    if (p.reconnect)
        p.participantSid = queryValue(items, "sid").value_or("");
    auto& ci = p.clientInfo;
    if (auto sdk = queryValue(items, "sdk")) {
        zadivur::ClientInfo::SDK value = zadivur::ClientInfo::UNKNOWN;
        std::string upper;
        for (char c : *sdk)
            upper += char(std::toupper(static_cast<unsigned char>(c)));
        zadivur::ClientInfo::SDK_Parse(upper, &value);
        ci.set_sdk(value);
    }
    ci.set_version(queryValue(items, "version").value_or(""));
    ci.set_protocol(std::atoi(queryValue(items, "protocol").value_or("0").c_str()));
    ci.set_client_protocol(std::atoi(queryValue(items, "client_protocol").value_or("0").c_str()));
    ci.set_os(queryValue(items, "os").value_or(""));
    ci.set_os_version(queryValue(items, "os_version").value_or(""));
    ci.set_device_model(queryValue(items, "device_model").value_or(""));
    ci.set_network(queryValue(items, "network").value_or(""));
    return p;
}

std::variant<JoinParams, JoinParseError> parseV1Join(const QueryItems& items)
{
    auto encoded = queryValue(items, "join_request");
    if (!encoded || encoded->empty())
        return JoinParseError { 400, "missing join_request" };
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(*encoded),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return JoinParseError { 400, "join_request is not base64" };
    zadivur::WrappedJoinRequest wrapped;
    if (!wrapped.ParseFromArray(decoded.decoded.constData(), int(decoded.decoded.size())))
        return JoinParseError { 400, "join_request is malformed" };
    if (wrapped.compression() != zadivur::WrappedJoinRequest::NONE)
        return JoinParseError { 400, "unsupported join_request compression" };
    zadivur::JoinRequest join;
    if (!join.ParseFromString(wrapped.join_request()))
        return JoinParseError { 400, "join_request is malformed" };
    JoinParams p;
    p.path = SignalPath::V1;
    p.clientInfo = join.client_info();
    p.autoSubscribe = join.has_connection_settings() ? join.connection_settings().auto_subscribe() : true;
    p.adaptiveStream = join.connection_settings().adaptive_stream();
    p.reconnect = join.reconnect();
    p.participantSid = join.participant_sid();
    p.metadata = join.metadata();
    for (const auto& [k, v] : join.participant_attributes())
        p.attributes[k] = v;
    return p;
}

std::string bearerToken(const HttpRequest& request, const QueryItems& items)
{
    std::string auth = request.header("authorization");
    static const std::string kBearer = "Bearer ";
    if (auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0)
        return auth.substr(kBearer.size());
    return queryValue(items, "access_token").value_or("");
}

} // namespace kovra::zadivur_server
