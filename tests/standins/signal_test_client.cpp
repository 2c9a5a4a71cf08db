#include "signal_test_client.h"

#include "access_token.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <google/protobuf/util/json_util.h>
#include <gst/sdp/gstsdpmessage.h>

#include <set>
#include <sstream>

namespace kovra::test {

SignalTestClient::SignalTestClient()
{
    socket_.setMaxAllowedIncomingMessageSize(8 * 1024 * 1024);
    QObject::connect(&socket_, &QWebSocket::binaryMessageReceived, [this](const QByteArray& m) {
        zadivur::SignalResponse r;
        if (r.ParseFromArray(m.constData(), int(m.size()))) {
            queue_.push_back(r);
            history_.push_back(r);
        }
    });
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& m) {
        zadivur::SignalResponse r;
        if (google::protobuf::util::JsonStringToMessage(m.toStdString(), &r).ok()) {
            ++textFrames_;
            queue_.push_back(r);
            history_.push_back(r);
        }
    });
}

SignalTestClient::~SignalTestClient()
{
    socket_.disconnect();
    socket_.abort();
}

// Runs a nested loop until `done()` holds or `timeoutMs` passes. The condition is asked every
// millisecond: a loop that ran in fixed 5 ms slices added up to 5 ms to every wait.
static bool spin(const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    if (timeoutMs <= 0)
        return false; // a poll: the loop is not run
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    bool held = false;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || t.elapsed() >= timeoutMs)
            loop.quit();
    });
    tick.start(1);
    loop.exec();
    return held;
}

bool SignalTestClient::open(const QUrl& url, const std::string& token, int timeoutMs)
{
    QNetworkRequest request(url);
    if (!token.empty())
        request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));
    bool failed = false;
    bool connected = false;
    auto e = QObject::connect(
        &socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), [&] { failed = true; });
    auto c = QObject::connect(&socket_, &QWebSocket::connected, [&] { connected = true; });
    socket_.open(request);
    spin([&] { return failed || connected; }, timeoutMs);
    QObject::disconnect(e);
    QObject::disconnect(c);
    openError_ = connected ? std::string()
        : failed           ? socket_.errorString().toStdString()
                           : "no answer within " + std::to_string(timeoutMs) + " ms";
    return connected;
}

void SignalTestClient::send(const zadivur::SignalRequest& request)
{
    std::string bytes = request.SerializeAsString();
    socket_.sendBinaryMessage(QByteArray(bytes.data(), qsizetype(bytes.size())));
}

void SignalTestClient::sendRaw(const QByteArray& bytes)
{
    socket_.sendBinaryMessage(bytes);
}

std::optional<zadivur::SignalResponse> SignalTestClient::next(
    const std::function<bool(const zadivur::SignalResponse&)>& accept, int timeoutMs)
{
    std::optional<zadivur::SignalResponse> found;
    spin(
        [&] {
            for (auto it = queue_.begin(); it != queue_.end(); ++it)
                if (accept(*it)) {
                    found = *it;
                    queue_.erase(it);
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

std::optional<zadivur::SignalResponse> SignalTestClient::nextOfKind(
    zadivur::SignalResponse::MessageCase kind, int timeoutMs)
{
    return next([kind](const zadivur::SignalResponse& r) { return r.message_case() == kind; }, timeoutMs);
}

bool SignalTestClient::waitClosed(int timeoutMs)
{
    return spin([&] { return socket_.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

QUrl legacyUrl(uint16_t port, const std::string& extraQuery)
{
    std::string q = "protocol=16&sdk=swift&version=2.16.0&client_protocol=1&os=macOS&os_version=14.0"
                    "&auto_subscribe=1&adaptive_stream=0";
    if (!extraQuery.empty())
        q += "&" + extraQuery;
    return QUrl(QString("ws://127.0.0.1:%1/rtc?%2").arg(port).arg(QString::fromStdString(q)));
}

QUrl v1Url(uint16_t port, const zadivur::JoinRequest& join, bool validate)
{
    zadivur::JoinRequest j = join;
    if (!j.has_client_info()) {
        j.mutable_client_info()->set_sdk(zadivur::ClientInfo::SWIFT);
        j.mutable_client_info()->set_protocol(16);
        j.mutable_client_info()->set_client_protocol(1);
        j.mutable_connection_settings()->set_auto_subscribe(true);
    }
    zadivur::WrappedJoinRequest w;
    w.set_compression(zadivur::WrappedJoinRequest::NONE);
    w.set_join_request(j.SerializeAsString());
    std::string bytes = w.SerializeAsString();
    QByteArray b64 = QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64();
    // Percent-encode '=' and '/', keep '+' literal as the client does.
    QByteArray encoded = b64.toPercentEncoding("+");
    return QUrl(QString("%1://127.0.0.1:%2/rtc/v1%3?join_request=%4")
                    .arg(validate ? "http" : "ws")
                    .arg(port)
                    .arg(validate ? "/validate" : "")
                    .arg(QString::fromLatin1(encoded)),
        QUrl::StrictMode);
}

namespace {

kovra::zadivur_server::AccessClaims joinClaims(
    const std::string& identity, const std::string& room, const std::string& key)
{
    kovra::zadivur_server::AccessClaims c;
    c.issuer = key;
    c.identity = identity;
    c.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + 600;
    c.video.room = room;
    c.video.roomJoin = true;
    return c;
}

} // namespace

std::string roomJoinToken(
    const std::string& identity, const std::string& room, const std::string& key, const std::string& secret)
{
    return kovra::zadivur_server::mintAccessToken(joinClaims(identity, room, key), secret);
}

std::string roomMemberToken(
    const std::string& identity, const std::string& room, const std::string& key, const std::string& secret)
{
    auto c = joinClaims(identity, room, key);
    c.video.canPublish = true;
    c.video.canSubscribe = true;
    c.video.canPublishData = true;
    c.video.canUpdateOwnMetadata = true;
    return kovra::zadivur_server::mintAccessToken(c, secret);
}

std::string roomMemberToken(const std::string& identity, const MemberTokenExtras& extras,
    const std::string& room, const std::string& key, const std::string& secret)
{
    auto c = joinClaims(identity, room, key);
    c.video.canPublish = true;
    c.video.canSubscribe = true;
    c.video.canPublishData = true;
    c.video.canUpdateOwnMetadata = true;
    c.kind = extras.kind;
    c.attributes = extras.attributes;
    c.roomConfig = extras.roomConfig;
    return kovra::zadivur_server::mintAccessToken(c, secret);
}

QByteArray rawHttp(uint16_t port, const QByteArray& request, int timeoutMs, const QHostAddress& from)
{
    // Event-driven, so that a server on this thread keeps running while we wait.
    QTcpSocket s;
    QByteArray out;
    if (!from.isNull() && !s.bind(from))
        return out;
    QObject::connect(&s, &QTcpSocket::connected, [&] { s.write(request); });
    QObject::connect(&s, &QTcpSocket::readyRead, [&] { out += s.readAll(); });
    s.connectToHost(QHostAddress::LocalHost, port);
    auto complete = [&] {
        if (s.state() == QAbstractSocket::UnconnectedState)
            return true;
        int headEnd = int(out.indexOf("\r\n\r\n"));
        if (headEnd < 0)
            return false;
        int lengthAt = int(out.toLower().indexOf("content-length:"));
        if (lengthAt < 0 || lengthAt > headEnd)
            return false;
        int length = out.mid(lengthAt + 15, out.indexOf("\r\n", lengthAt) - lengthAt - 15).trimmed().toInt();
        return out.size() >= headEnd + 4 + length;
    };
    spin(complete, timeoutMs);
    return out;
}

std::string sdpOffer(
    const std::vector<std::pair<std::string, std::string>>& sending, int recvOnlyVideos, bool withData)
{
    std::string sdp = "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
    const size_t sections = sending.size() + size_t(recvOnlyVideos) + (withData ? 1 : 0);
    for (size_t i = 0; i < sections; ++i)
        sdp += " " + std::to_string(i);
    sdp += "\r\n";
    int mid = 0;
    for (const auto& [kind, trackId] : sending) {
        sdp += "m=" + kind + " 9 UDP/TLS/RTP/SAVPF 96\r\n";
        sdp += kind == "audio" ? "a=rtpmap:96 opus/48000/2\r\n" : "a=rtpmap:96 H264/90000\r\n";
        sdp += "a=mid:" + std::to_string(mid++) + "\r\na=sendonly\r\na=msid:stream-" + trackId + " " + trackId
            + "\r\n";
    }
    for (int i = 0; i < recvOnlyVideos; ++i)
        sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=mid:" + std::to_string(mid++)
            + "\r\na=recvonly\r\n";
    if (withData)
        sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:" + std::to_string(mid++) + "\r\n";
    return sdp;
}

std::string asBrowserOffer(const std::string& sdp)
{
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK)
        return sdp;
    std::set<std::string> bundled;
    if (const char* group = gst_sdp_message_get_attribute_val(message, "group")) {
        std::istringstream words(group);
        std::string word;
        words >> word;
        if (word == "BUNDLE") {
            words >> word; // the first one keeps its port and carries the transport
            while (words >> word)
                bundled.insert(word);
        }
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
        const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
        if (!mid || !bundled.count(mid))
            continue;
        gst_sdp_media_set_port_info(media, 0, 0);
        if (!gst_sdp_media_get_attribute_val(media, "bundle-only"))
            gst_sdp_media_add_attribute(media, "bundle-only", nullptr);
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
        const std::string kind = gst_sdp_media_get_media(media);
        if (kind != "audio" && kind != "video")
            continue;
        gst_sdp_media_add_attribute(
            media, "extmap", "3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
        std::set<std::string> feedback;
        for (guint n = 0; const char* fb = gst_sdp_media_get_attribute_val_n(media, "rtcp-fb", n); ++n)
            feedback.insert(fb);
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const std::string pt = gst_sdp_media_get_format(media, f);
            for (const std::string& fb : { pt + " transport-cc", pt + " goog-remb" })
                if (!feedback.count(fb))
                    gst_sdp_media_add_attribute(media, "rtcp-fb", fb.c_str());
        }
        // H.264 with a browser's own format parameters, whatever the media stack wrote.
        std::set<std::string> h264;
        for (guint n = 0; const char* map = gst_sdp_media_get_attribute_val_n(media, "rtpmap", n); ++n) {
            const std::string m = map;
            if (const auto space = m.find(' '); space != std::string::npos && m.find("H264/", space) == space + 1)
                h264.insert(m.substr(0, space));
        }
        for (guint n = gst_sdp_media_attributes_len(media); n-- > 0;) {
            const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, n);
            const std::string value = a->value ? a->value : "";
            if (std::string(a->key) == "fmtp" && h264.count(value.substr(0, value.find(' '))))
                gst_sdp_media_remove_attribute(media, n);
        }
        for (const std::string& pt : h264)
            gst_sdp_media_add_attribute(media, "fmtp",
                (pt + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f").c_str());
    }
    gchar* text = gst_sdp_message_as_text(message);
    std::string out = text ? text : sdp;
    g_free(text);
    gst_sdp_message_free(message);
    return out;
}

} // namespace kovra::test
