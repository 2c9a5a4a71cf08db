#include "engine/access/remote_messages.h"

#include "engine/input/message_fields.h"

#include <QUuid>
#include <nlohmann/json.hpp>

namespace kovra {

namespace {

using Json = nlohmann::json;

std::optional<Json> object(const QByteArray& packet)
{
    auto parsed = Json::parse(packet.constData(), packet.constData() + packet.size(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    const auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string())
        return std::nullopt;
    return parsed;
}

bool integer(const Json& j, const char* key, std::optional<int64_t>& out)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return true;
    if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() > uint64_t(INT64_MAX))
            return false;
        out = int64_t(it->get<uint64_t>());
        return true;
    }
    if (!it->is_number_integer())
        return false;
    out = it->get<int64_t>();
    return true;
}

} // namespace

std::optional<ExecMsg> ExecMsg::decode(const QByteArray& packet)
{
    const auto j = object(packet);
    if (!j)
        return std::nullopt;
    ExecMsg msg;
    msg.t = (*j)["t"].get<std::string>();
    if (!readOptionalString(*j, "id", msg.id) || !readOptionalString(*j, "cwd", msg.cwd)
        || !integer(*j, "timeoutMs", msg.timeoutMs))
        return std::nullopt;
    if (const auto cmd = j->find("cmd"); cmd != j->end() && !cmd->is_null()) {
        if (!cmd->is_array())
            return std::nullopt;
        std::vector<std::string> args;
        for (const auto& arg : *cmd) {
            if (!arg.is_string())
                return std::nullopt;
            args.push_back(arg.get<std::string>());
        }
        msg.cmd = std::move(args);
    }
    if (const auto env = j->find("env"); env != j->end() && !env->is_null()) {
        if (!env->is_object())
            return std::nullopt;
        std::map<std::string, std::string> pairs;
        for (const auto& [name, value] : env->items()) {
            if (!value.is_string())
                return std::nullopt;
            pairs[name] = value.get<std::string>();
        }
        msg.env = std::move(pairs);
    }
    if (const auto pty = j->find("pty"); pty != j->end() && !pty->is_null()) {
        if (!pty->is_boolean())
            return std::nullopt;
        msg.pty = pty->get<bool>();
    }
    return msg;
}

std::optional<TunnelMsg> TunnelMsg::decode(const QByteArray& packet)
{
    const auto j = object(packet);
    if (!j)
        return std::nullopt;
    TunnelMsg msg;
    msg.t = (*j)["t"].get<std::string>();
    if (!readOptionalString(*j, "id", msg.id) || !integer(*j, "port", msg.port)
        || !readOptionalString(*j, "host", msg.host) || !integer(*j, "seq", msg.seq)
        || !readOptionalString(*j, "data", msg.data) || !integer(*j, "ack", msg.ack)
        || !readOptionalString(*j, "reason", msg.reason))
        return std::nullopt;
    return msg;
}

std::string newRequestId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

} // namespace kovra
