// Test helpers for the region lookup: a region-settings server on loopback (QHttpServer),
// a server that accepts and never answers, and a hand-driven clock.
#pragma once

#include "parlane/core/region_manager.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTcpServer>

#include <memory>
#include <string>
#include <vector>

namespace parlane::test {

/// Serves "/settings/regions" with a scripted status and body; records each request's
/// authorization header.
class RegionSettingsServer {
public:
    RegionSettingsServer()
    {
        m_server.route("/settings/regions", [this](const QHttpServerRequest& request) {
            authorizations.push_back(request.value("authorization").toStdString());
            return QHttpServerResponse("application/json", body, status);
        });
        m_port = m_server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_port; }
    /// A hosted-cloud address of this server (tests make "127.0.0.1" a hosted-cloud suffix).
    QUrl url(const QString& path = QString()) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(m_port).arg(path));
    }
    int requestCount() const { return static_cast<int>(authorizations.size()); }

    /// `{"regions":[...]}` for (id, url) pairs.
    static QByteArray regionsJson(const std::vector<std::pair<std::string, std::string>>& regions)
    {
        std::string json = R"({"regions":[)";
        for (std::size_t i = 0; i < regions.size(); ++i) {
            json += (i ? "," : "") + std::string(R"({"region":")") + regions[i].first + R"(","url":")"
                + regions[i].second + R"(","distance":)" + std::to_string(i * 10) + "}";
        }
        return QByteArray::fromStdString(json + "]}");
    }

    QHttpServerResponse::StatusCode status = QHttpServerResponse::StatusCode::Ok;
    QByteArray body;
    std::vector<std::string> authorizations;

private:
    QHttpServer m_server;
    quint16 m_port = 0;
};

/// Accepts connections and never answers, so a request stays in flight.
class SilentServer {
public:
    SilentServer() { m_server.listen(QHostAddress::LocalHost, 0); }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort())); }

private:
    QTcpServer m_server;
};

/// A clock that moves only when told to.
struct HandClock {
    std::shared_ptr<RegionClock::time_point> now = std::make_shared<RegionClock::time_point>();
    RegionManager::Clock function() const
    {
        return [now = now] { return *now; };
    }
    void advance(RegionClock::duration by) const { *now += by; }
};

/// Makes loopback addresses hosted-cloud for the life of the object.
struct LoopbackIsHostedCloud {
    LoopbackIsHostedCloud() { setHostedCloudSuffixes({ "127.0.0.1", "" }); }
    ~LoopbackIsHostedCloud() { setHostedCloudSuffixes(defaultHostedCloudSuffixes()); }
};

} // namespace parlane::test
