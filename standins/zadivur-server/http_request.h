// A small HTTP/1.1 request reader for the listener that also serves WebSocket upgrades.
#pragma once

#include <QByteArray>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::zadivur_server {

struct HttpRequest {
    std::string method;
    std::string target; // path and query as sent
    std::string path; // percent-decoded path without query
    std::string rawQuery;
    std::map<std::string, std::string> headers; // names lower-cased
    QByteArray head; // the raw request head, replayed for WebSocket upgrades
    QByteArray body;

    std::string header(const std::string& lowerName) const;
    bool isWebSocketUpgrade() const;
    /// 0 when an upgrade request carries what a WebSocket handshake needs (Host, a base64 16-byte
    /// key, version 13); else the status to answer (400).
    int webSocketHandshakeStatus() const;
};

/// Query items in order; values percent-decoded, "+" read literally (never as a space).
using QueryItems = std::vector<std::pair<std::string, std::string>>;
QueryItems parseQuery(const std::string& rawQuery);
std::optional<std::string> queryValue(const QueryItems& items, const std::string& name);
std::string percentDecode(const std::string& text);

/// Incremental reader: feed bytes until a complete request or an error.
class HttpRequestReader {
public:
    enum class State { NeedMore, Complete, Error };
    static constexpr int kMaxHead = 64 * 1024;
    static constexpr int kMaxBody = 1024 * 1024;

    State feed(const QByteArray& bytes);
    const HttpRequest& request() const { return request_; }
    int errorStatus() const { return errorStatus_; } // 400, 413 or 431

private:
    State parseHead(int headEnd);

    QByteArray buffer_;
    HttpRequest request_;
    bool headDone_ = false;
    qsizetype bodyLength_ = 0;
    int errorStatus_ = 400;
};

/// "HTTP/1.1 <status> <text>" response with a plain-text or JSON body; closes the connection.
/// `extraHeaders` are whole "Name: value\r\n" lines.
QByteArray httpResponse(int status, const QByteArray& body, const QByteArray& contentType = "text/plain",
    const QByteArray& extraHeaders = {});

} // namespace kovra::zadivur_server
