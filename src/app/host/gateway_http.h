// The host gateway's wire: reading the request target out of the first read, looking up query
// items, and the exact response bytes. Pure functions, no I/O.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// A parsed request target: the path ("/" when the target does not parse) and its query items
/// in order (percent-decoded; "+" stays "+").
struct GatewayTarget {
    std::string path = "/";
    std::vector<std::pair<std::string, std::optional<std::string>>> items;

    /// The value of the first item named `name`; an item without a value counts as absent.
    std::optional<std::string> value(const std::string& name) const;
    static GatewayTarget parse(const std::string& target);
};

namespace GatewayHttp {

/// The first read may hold at most this many bytes; only it is looked at.
constexpr qsizetype kFirstReadLimit = 8192;

/// The request target of a first read: the second space-separated piece of the text up to the
/// first CR LF. None when the data is empty, not UTF-8, holds no CR LF or has no second piece.
std::optional<std::string> requestTarget(const QByteArray& firstRead);

/// "HTTP/1.1 <status> OK|Error", Content-Type, Content-Length (UTF-8 bytes), Cache-Control:
/// no-store, Connection: close, a blank line, then the body.
QByteArray response(int status, const std::string& body, const std::string& contentType);

inline const std::string kHtml = "text/html; charset=utf-8";
inline const std::string kText = "text/plain; charset=utf-8";
inline const std::string kJson = "application/json; charset=utf-8";

/// A JSON string literal safe inside a script element: "/" written "\/", "<" written "\u003C".
std::string jsString(const std::string& text);
/// {"url":<literal>,"token":<literal>}
std::string tokenAnswer(const std::string& url, const std::string& token);
/// `page` with the auto-join script placed before every "</head>".
std::string injectAutoJoin(const std::string& page, const std::string& address, const std::string& token);

/// `page` with a script before every "</head>" that tells it PIN tries pause for `left`:
/// window.__kovraPinPause = { seconds: <n> }.
std::string injectPinPause(const std::string& page, std::chrono::seconds left);
/// Byte-wise comparison that does not stop at the first difference (different lengths: false).
bool constantTimeEqual(const std::string& a, const std::string& b);
/// The "name" item trimmed and cut to 60 characters; none when absent or empty.
std::optional<std::string> seatName(const GatewayTarget& target);
/// `text` trimmed and cut to 60 characters (never half of one); none when empty.
std::optional<std::string> seatNameOf(const std::string& text);
/// seatName(), or "Another computer".
std::string railSeatName(const GatewayTarget& target);
/// A LAN seat's identity: "lan-viewer-" + 8 hex digits naming the viewing device (a one-way digest
/// of its grant hash, so the identity never carries the credential) + "-" + `joinTag`. Two seats
/// of one device share the device part, which admission reads as one device.
std::string lanSeatIdentity(const std::string& grantHash, const std::string& joinTag);
/// 8 random lower-case hexadecimal digits: a join's own tag (and a PIN page holder's).
std::string freshSeatTag();
/// The "qa" test tag: 1 to 16 ASCII letters or digits, else none.
std::optional<std::string> qaTag(const std::optional<std::string>& value);
/// The test switch under which a "qa" tag names a LAN seat ("qa-lan-viewer-<tag>"): the program
/// started with KOVRA_TEST_QA_SEATS=1 (read once). Off, a seat's identity is its grant's and its
/// join's, never a word the asker sends.
bool qaSeatsSwitchedOn();

/// The metadata of a join a person asked for ("intent" = "manual"):
/// {"kovra.join":"manual","kovra.mintedAt":<unix s>}; none otherwise.
std::optional<std::string> joinIntentMetadata(
    const GatewayTarget& target, std::chrono::system_clock::time_point now);

} // namespace GatewayHttp

/// A peer address as the address rules read it: an IPv4-mapped IPv6 address becomes plain IPv4,
/// an IPv6 zone is dropped.
std::string normalizedPeerAddress(const QHostAddress& address);

/// A text taken from a request (a URL, a query value) fit for a log line: the value of every
/// secret-named item ("gh", "token", "access_token", "pin", "key", "secret", "grant"), every
/// token-shaped run (a JWT) and every run of 32 or more hexadecimal digits replaced by "…".
std::string redactedUrl(const std::string& url);

} // namespace kovra
