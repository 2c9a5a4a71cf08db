#include "http_request.h"

#include <cctype>

namespace kovra::zadivur_server {

std::string HttpRequest::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

static std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool HttpRequest::isWebSocketUpgrade() const
{
    return method == "GET" && lower(header("upgrade")) == "websocket"
        && lower(header("connection")).find("upgrade") != std::string::npos;
}

int HttpRequest::webSocketHandshakeStatus() const
{
    const QByteArray key = QByteArray::fromStdString(header("sec-websocket-key"));
    const auto decoded = QByteArray::fromBase64Encoding(key, QByteArray::AbortOnBase64DecodingErrors);
    if (header("host").empty() || header("sec-websocket-version") != "13" || !decoded
        || decoded.decoded.size() != 16)
        return 400;
    return 0;
}

std::string percentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

QueryItems parseQuery(const std::string& rawQuery)
{
    QueryItems items;
    size_t start = 0;
    while (start <= rawQuery.size()) {
        size_t end = rawQuery.find('&', start);
        if (end == std::string::npos)
            end = rawQuery.size();
        std::string part = rawQuery.substr(start, end - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            if (eq == std::string::npos)
                items.emplace_back(percentDecode(part), std::string());
            else
                items.emplace_back(percentDecode(part.substr(0, eq)), percentDecode(part.substr(eq + 1)));
        }
        start = end + 1;
    }
    return items;
}

std::optional<std::string> queryValue(const QueryItems& items, const std::string& name)
{
    for (const auto& [k, v] : items)
        if (k == name)
            return v;
    return std::nullopt;
}

HttpRequestReader::State HttpRequestReader::feed(const QByteArray& bytes)
{
    buffer_ += bytes;
    if (!headDone_) {
        int end = int(buffer_.indexOf("\r\n\r\n"));
        if (end < 0) {
            if (buffer_.size() > kMaxHead) {
                errorStatus_ = 431;
                return State::Error;
            }
            return State::NeedMore;
        }
        if (end > kMaxHead) {
            errorStatus_ = 431;
            return State::Error;
        }
        if (parseHead(end) == State::Error)
            return State::Error;
        buffer_.remove(0, end + 4);
        headDone_ = true;
    }
    if (buffer_.size() < bodyLength_)
        return State::NeedMore;
    request_.body = buffer_.left(bodyLength_);
    return State::Complete;
}

HttpRequestReader::State HttpRequestReader::parseHead(int headEnd)
{
    request_.head = buffer_.left(headEnd + 4);
    const QList<QByteArray> lines = buffer_.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1."))
        return State::Error;
    request_.method = first[0].toStdString();
    request_.target = first[1].toStdString();
    size_t q = request_.target.find('?');
    request_.path = percentDecode(request_.target.substr(0, q));
    request_.rawQuery = q == std::string::npos ? std::string() : request_.target.substr(q + 1);
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i].trimmed();
        int colon = int(line.indexOf(':'));
        if (colon <= 0)
            return State::Error;
        request_.headers[lower(line.left(colon).trimmed().toStdString())]
            = line.mid(colon + 1).trimmed().toStdString();
    }
    std::string length = request_.header("content-length");
    if (!length.empty()) {
        bool ok = false;
        bodyLength_ = QByteArray::fromStdString(length).toLongLong(&ok);
        if (!ok || bodyLength_ < 0)
            return State::Error;
        if (bodyLength_ > kMaxBody) {
            errorStatus_ = 413;
            return State::Error;
        }
    }
    return State::Complete;
}

QByteArray httpResponse(
    int status, const QByteArray& body, const QByteArray& contentType, const QByteArray& extraHeaders)
{
    static const std::map<int, const char*> texts { { 200, "OK" }, { 400, "Bad Request" },
        { 401, "Unauthorized" }, { 403, "Forbidden" }, { 404, "Not Found" }, { 405, "Method Not Allowed" },
        { 413, "Payload Too Large" }, { 429, "Too Many Requests" },
        { 431, "Request Header Fields Too Large" }, { 500, "Internal Server Error" },
        { 503, "Service Unavailable" } };
    auto it = texts.find(status);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " "
        + (it == texts.end() ? "Status" : it->second) + "\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n"
        + extraHeaders + "\r\n" + body;
    return out;
}

} // namespace kovra::zadivur_server
