// A minimal Parlane signal client for tests: protobuf frames over QWebSocket, with bounded waits.
#pragma once

#include "zadivur_rtc.pb.h"

#include <QByteArray>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QUrl>
#include <QWebSocket>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kovra::test {

class SignalTestClient {
public:
    SignalTestClient();
    ~SignalTestClient();

    /// Opens the WebSocket (token in the Authorization header when not empty); false on failure.
    bool open(const QUrl& url, const std::string& token, int timeoutMs = 5000);
    /// TLS settings for "wss" URLs (for example the test certificate to trust); before open().
    void setSslConfiguration(const QSslConfiguration& config) { socket_.setSslConfiguration(config); }
    void send(const zadivur::SignalRequest& request);
    void sendRaw(const QByteArray& bytes);
    /// Waits for the first queued frame matching `accept` and takes it out (the others stay queued);
    /// nullopt on time-out.
    std::optional<zadivur::SignalResponse> next(
        const std::function<bool(const zadivur::SignalResponse&)>& accept, int timeoutMs = 3000);
    std::optional<zadivur::SignalResponse> nextOfKind(
        zadivur::SignalResponse::MessageCase kind, int timeoutMs = 3000);
    /// Every frame received so far, in order (including those already returned by next()).
    const std::vector<zadivur::SignalResponse>& history() const { return history_; }
    bool waitClosed(int timeoutMs = 3000);
    bool isOpen() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    /// Why the last open() failed (the socket's error, or that it timed out); empty after one that opened.
    const std::string& openError() const { return openError_; }
    void abort() { socket_.abort(); }
    void close() { socket_.close(); }

private:
    QWebSocket socket_;
    std::deque<zadivur::SignalResponse> queue_;
    std::vector<zadivur::SignalResponse> history_;
    int textFrames_ = 0;
    std::string openError_;
};

/// Legacy "/rtc" URL and v1 "/rtc/v1" URL (base64 WrappedJoinRequest) for a server on 127.0.0.1:port.
QUrl legacyUrl(uint16_t port, const std::string& extraQuery = {});
QUrl v1Url(uint16_t port, const zadivur::JoinRequest& join = {}, bool validate = false);

/// A join token for `identity` in `room`, valid for ten minutes, signed with the test key.
std::string roomJoinToken(const std::string& identity, const std::string& room = "desk",
    const std::string& key = "kovrakey", const std::string& secret = "s3cret");

/// As roomJoinToken, also granting publish, subscribe, data and own-metadata updates (what a
/// client room uses).
std::string roomMemberToken(const std::string& identity, const std::string& room = "desk",
    const std::string& key = "kovrakey", const std::string& secret = "s3cret");

/// What else a member token may carry: the participant kind ("agent" …), attributes, and a room
/// configuration as JSON text (agent dispatch).
struct MemberTokenExtras {
    std::string kind = "standard";
    std::map<std::string, std::string> attributes;
    std::string roomConfig;
};
std::string roomMemberToken(const std::string& identity, const MemberTokenExtras& extras,
    const std::string& room = "desk", const std::string& key = "kovrakey",
    const std::string& secret = "s3cret");

/// One raw HTTP exchange on loopback; answers the whole response text ("" on failure). `from`
/// (another loopback address, 127.0.0.2 say) is the source the server sees.
QByteArray rawHttp(uint16_t port, const QByteArray& request, int timeoutMs = 3000,
    const QHostAddress& from = QHostAddress());

/// A minimal SDP offer: one sending section per track id (msid), plus recv-only sections, all bundled.
std::string sdpOffer(const std::vector<std::pair<std::string, std::string>>& sendingKindAndTrackId,
    int recvOnlyVideos = 0, bool withData = true);

/// `sdp` as browsers offer it: every media section after the first one of its BUNDLE group marked
/// bundle-only (port 0, the max-bundle policy), audio and video sections asking for transport-wide
/// congestion control (header extension 3 and "transport-cc" feedback) and REMB, and H.264 with a
/// browser's format parameters ("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f").
std::string asBrowserOffer(const std::string& sdp);

} // namespace kovra::test
