// The cloud stand-in on a loopback port (plain HTTP) for its tests: one registered host ("d1",
// install key "k1", pairing id "p1"), raw requests from any loopback source, and line openers.
#pragma once

#include "cloud_server.h"
#include "signal_test_client.h"

#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kovra::cloud {

inline constexpr const char* kBearer = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

class CloudService : public ::testing::Test {
protected:
    void SetUp() override
    {
        CloudSettings settings;
        settings.bearer = kBearer;
        settings.relaySecret = "relay-secret";
        settings.relayUrl = "wss://relay.test";
        settings.idleTime = std::chrono::milliseconds(300);
        settings.maxConnections = 8;
        adjust(settings);
        server = std::make_unique<CloudServer>(settings, statePath());
        ASSERT_TRUE(server->listenPlain(QHostAddress::LocalHost, 0));
        DeviceRecord mac;
        mac.deviceId = "d1";
        mac.installKey = "k1";
        mac.pairing = "p1";
        ASSERT_TRUE(server->state().registerDevice(mac));
    }

    /// Lets a test change the settings before the service starts.
    virtual void adjust(CloudSettings&) { }

    std::string statePath() const { return (dir.path() + "/state.json").toStdString(); }

    struct Reply {
        int status = 0;
        nlohmann::json body;
        QByteArray raw;
    };
    static Reply parse(const QByteArray& raw)
    {
        return { raw.mid(9, 3).toInt(),
            nlohmann::json::parse(raw.mid(raw.indexOf("\r\n\r\n") + 4).toStdString(), nullptr, false), raw };
    }
    Reply post(const std::string& path, const std::string& body, const std::string& extraHeaders = {},
        bool withBearer = true, const QHostAddress& from = QHostAddress())
    {
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            + (withBearer ? std::string("Authorization: Bearer ") + kBearer + "\r\n" : std::string())
            + extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return parse(test::rawHttp(server->port(), QByteArray::fromStdString(request), 3000, from));
    }
    Reply get(const std::string& target, bool withBearer = true, const std::string& extraHeaders = {})
    {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n"
            + (withBearer ? std::string("Authorization: Bearer ") + kBearer + "\r\n" : std::string())
            + extraHeaders + "\r\n";
        return parse(test::rawHttp(server->port(), QByteArray::fromStdString(request)));
    }

    std::unique_ptr<QWebSocket> line(const std::string& path,
        const QList<std::pair<QByteArray, QByteArray>>& headers, std::vector<std::string>& received)
    {
        QNetworkRequest request(
            QUrl(QString::fromStdString("ws://127.0.0.1:" + std::to_string(server->port()) + path)));
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
            [&received](const QString& text) { received.push_back(text.toStdString()); });
        socket->open(request);
        return socket;
    }
    /// The host's wake line for its room.
    std::unique_ptr<QWebSocket> wakeLine(
        const std::string& room, const QByteArray& installKey, std::vector<std::string>& received)
    {
        return line("/relay/wake?room=" + room,
            { { "Authorization", QByteArray("Bearer ") + kBearer }, { "X-Kovra-Install-Key", installKey } },
            received);
    }

    QTemporaryDir dir;
    std::unique_ptr<CloudServer> server;
};

} // namespace kovra::cloud
