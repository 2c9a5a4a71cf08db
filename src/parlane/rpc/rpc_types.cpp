#include "parlane/rpc/rpc_types.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <cctype>

namespace parlane {

std::int64_t RpcError::codeOf(BuiltIn error)
{
    switch (error) {
    case BuiltIn::applicationError:
        return 1500;
    case BuiltIn::connectionTimeout:
        return 1501;
    case BuiltIn::responseTimeout:
        return 1502;
    case BuiltIn::recipientDisconnected:
        return 1503;
    case BuiltIn::responsePayloadTooLarge:
        return 1504;
    case BuiltIn::sendFailed:
        return 1505;
    case BuiltIn::unsupportedMethod:
        return 1400;
    case BuiltIn::recipientNotFound:
        return 1401;
    case BuiltIn::requestPayloadTooLarge:
        return 1402;
    case BuiltIn::unsupportedServer:
        return 1403;
    case BuiltIn::unsupportedVersion:
        return 1404;
    }
    return 1500;
}

const char* RpcError::messageOf(BuiltIn error)
{
    switch (error) {
    case BuiltIn::applicationError:
        return "Application error in method handler";
    case BuiltIn::connectionTimeout:
        return "Connection timeout";
    case BuiltIn::responseTimeout:
        return "Response timeout";
    case BuiltIn::recipientDisconnected:
        return "Recipient disconnected";
    case BuiltIn::responsePayloadTooLarge:
        return "Response payload too large";
    case BuiltIn::sendFailed:
        return "Failed to send";
    case BuiltIn::unsupportedMethod:
        return "Method not supported at destination";
    case BuiltIn::recipientNotFound:
        return "Recipient not found";
    case BuiltIn::requestPayloadTooLarge:
        return "Request payload too large";
    case BuiltIn::unsupportedServer:
        return "RPC not supported by server";
    case BuiltIn::unsupportedVersion:
        return "Unsupported RPC version";
    }
    return "";
}

RpcError::RpcError(std::int64_t code, std::string message, std::string data)
    : m_code(code)
    , m_message(std::move(message))
    , m_data(std::move(data))
    , m_text("RpcError(" + std::to_string(m_code) + ", " + m_message + ")")
{
}

RpcError::RpcError(BuiltIn error)
    : RpcError(codeOf(error), messageOf(error))
{
}

RpcError::RpcError(BuiltIn error, std::string message)
    : RpcError(codeOf(error), std::move(message))
{
}

RpcError RpcError::fromProto(const zadivur::RpcError& wire)
{
    return RpcError(std::int64_t(wire.code()), rpc::cutToBytes(wire.message(), rpc::kMaxMessageBytes),
        rpc::cutToBytes(wire.data(), rpc::kMaxDataBytes));
}

zadivur::RpcError RpcError::toProto() const
{
    zadivur::RpcError wire;
    wire.set_code(std::uint32_t(m_code));
    wire.set_message(m_message);
    wire.set_data(m_data);
    return wire;
}

namespace rpc {

std::string cutToBytes(const std::string& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    const QString string = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    std::string best;
    qsizetype position = 0;
    // Boundaries come in order, so the last one whose prefix fits gives the longest cut.
    while ((position = finder.toNextBoundary()) != -1) {
        const QByteArray prefix = string.left(position).toUtf8();
        if (std::size_t(prefix.size()) > maxBytes)
            break;
        best = prefix.toStdString();
    }
    return best;
}

int compareVersions(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit((unsigned char)a[i]) && std::isdigit((unsigned char)b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit((unsigned char)a[ei]))
                ++ei;
            while (ej < b.size() && std::isdigit((unsigned char)b[ej]))
                ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size())
                return na.size() < nb.size() ? -1 : 1;
            if (na != nb)
                return na < nb ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return (unsigned char)a[i] < (unsigned char)b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    if (i == a.size() && j == b.size())
        return 0;
    return i == a.size() ? -1 : 1;
}

std::optional<std::uint32_t> parseUInt32(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!std::isdigit((unsigned char)c))
            return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
    }
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return std::uint32_t(value);
}

} // namespace rpc
} // namespace parlane
