#include "app/host/gateway_http.h"

#include "engine/admission/session_admission.h"
#include "platform/crypto.h"
#include "platform/json_text.h"

#include <QRegularExpression>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

namespace kovra {
namespace {

std::string percentDecoded(const std::string& text)
{
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

bool isValidUtf8(const QByteArray& data)
{
    return QString::fromUtf8(data).toUtf8() == data;
}

} // namespace

std::optional<std::string> GatewayTarget::value(const std::string& name) const
{
    for (const auto& [key, val] : items)
        if (key == name)
            return val;
    return std::nullopt;
}

GatewayTarget GatewayTarget::parse(const std::string& target)
{
    GatewayTarget out;
    const QUrl url(QStringLiteral("http://x") + QString::fromStdString(target), QUrl::StrictMode);
    if (!url.isValid())
        return out;
    out.path = url.path(QUrl::FullyDecoded).toStdString();
    if (!url.hasQuery())
        return out;
    const std::string query = url.query(QUrl::FullyEncoded).toStdString();
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const size_t eq = piece.find('=');
            if (eq == std::string::npos)
                out.items.emplace_back(percentDecoded(piece), std::nullopt);
            else
                out.items.emplace_back(
                    percentDecoded(piece.substr(0, eq)), percentDecoded(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

namespace GatewayHttp {

std::optional<std::string> requestTarget(const QByteArray& firstRead)
{
    if (firstRead.isEmpty() || !isValidUtf8(firstRead))
        return std::nullopt;
    const qsizetype lineEnd = firstRead.indexOf("\r\n");
    if (lineEnd < 0)
        return std::nullopt;
    const QList<QByteArray> pieces = firstRead.left(lineEnd).split(' ');
    int seen = 0;
    for (const QByteArray& piece : pieces) {
        if (piece.isEmpty())
            continue;
        if (++seen == 2)
            return piece.toStdString();
    }
    return std::nullopt;
}

QByteArray response(int status, const std::string& body, const std::string& contentType)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error")
        + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return QByteArray::fromStdString(head + body);
}

std::string jsString(const std::string& text)
{
    // Escaped as the system JSON writer does it ("/" included), and "<" so that "</script>"
    // cannot end the script element the literal stands in.
    return platform::jsonQuoted(text, true);
}

std::string tokenAnswer(const std::string& url, const std::string& token)
{
    return "{\"url\":" + jsString(url) + ",\"token\":" + jsString(token) + "}";
}

namespace {

// `script` before every "</head>" of `page`.
std::string beforeHeadEnd(const std::string& page, const std::string& script)
{
    const std::string marker = "</head>";
    std::string out;
    size_t from = 0;
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, from)) {
        out += page.substr(from, at - from) + script + marker;
        from = at + marker.size();
    }
    return out + page.substr(from);
}

} // namespace

std::string injectAutoJoin(const std::string& page, const std::string& address, const std::string& token)
{
    return beforeHeadEnd(page,
        "<script>window.__kovraAuto = { ws: " + jsString(address) + ", token: " + jsString(token)
            + " };</script>");
}

std::string injectPinPause(const std::string& page, std::chrono::seconds left)
{
    return beforeHeadEnd(
        page, "<script>window.__kovraPinPause = { seconds: " + std::to_string(left.count()) + " };</script>");
}

bool constantTimeEqual(const std::string& a, const std::string& b)
{
    return kovra::platform::crypto::equalInConstantTime(a, b);
}

std::optional<std::string> seatName(const GatewayTarget& target)
{
    return seatNameOf(target.value("name").value_or(""));
}

std::optional<std::string> seatNameOf(const std::string& text)
{
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Sixty characters, never half of one.
    const int cut = int(std::min<qsizetype>(60, trimmed.size()));
    const bool split = cut < trimmed.size() && trimmed.at(cut).isLowSurrogate();
    return trimmed.left(split ? cut - 1 : cut).toStdString();
}

std::string railSeatName(const GatewayTarget& target)
{
    return seatName(target).value_or("Another computer");
}

std::string lanSeatIdentity(const std::string& grantHash, const std::string& joinTag)
{
    const std::string lowered = QString::fromStdString(grantHash).trimmed().toLower().toStdString();
    const std::string digest = platform::crypto::sha256("kovra lan seat\n" + lowered);
    return "lan-viewer-" + QByteArray::fromStdString(digest.substr(0, 4)).toHex().toStdString() + "-"
        + joinTag;
}

std::string freshSeatTag()
{
    return QByteArray::fromStdString(platform::crypto::randomBytes(4)).toHex().toStdString();
}

std::optional<std::string> qaTag(const std::optional<std::string>& value)
{
    if (!value || value->empty() || value->size() > 16)
        return std::nullopt;
    for (unsigned char c : *value)
        if (!std::isalnum(c) || c > 0x7f)
            return std::nullopt;
    return value;
}

bool qaSeatsSwitchedOn()
{
    static const bool on = [] {
        const char* value = std::getenv("KOVRA_TEST_QA_SEATS");
        return value && std::string(value) == "1";
    }();
    return on;
}

std::optional<std::string> joinIntentMetadata(
    const GatewayTarget& target, std::chrono::system_clock::time_point now)
{
    if (target.value("intent") != std::optional<std::string>("manual"))
        return std::nullopt;
    return SessionAdmission::manualJoinMetadata(
        std::chrono::duration<double>(now.time_since_epoch()).count());
}

} // namespace GatewayHttp

std::string normalizedPeerAddress(const QHostAddress& address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString().toStdString();
    QHostAddress plain = address;
    plain.setScopeId({});
    return plain.toString().toStdString();
}

std::string redactedUrl(const std::string& url)
{
    static const QRegularExpression named(
        QStringLiteral("((?:^|[?&#;\\s])(?:gh|token|access_token|pin|key|secret|grant)=)[^&#;\\s]*"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression jwt(
        QStringLiteral("eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*"));
    static const QRegularExpression hexRun(QStringLiteral("[0-9A-Fa-f]{32,}"));
    QString text = QString::fromStdString(url);
    text.replace(named, QStringLiteral("\\1…"));
    text.replace(jwt, QStringLiteral("…"));
    text.replace(hexRun, QStringLiteral("…"));
    return text.toStdString();
}

} // namespace kovra
