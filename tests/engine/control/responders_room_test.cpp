// The responders on the stand-in media server over loopback: a host room answers viewers' rooms.
// "listApps" over a 200-entry catalogue arrives in order with its real sizes, transcripts reach
// the asker alone, and "dropViewer" has the server remove the target from the room.
#include "access_token.h"
#include "engine/admission/occupants.h"
#include "engine/control/agent_session_relay.h"
#include "engine/control/app_lists.h"
#include "engine/control/drop_viewer_verb.h"
#include "engine/control/front_window.h"
#include "in_process_server.h"
#include "parlane/core/room.h"
#include "parlane/support/task_helpers.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace kovra {
namespace {

using namespace std::chrono_literals;

/// The control messages a viewer room receives, with their sizes on the wire.
class ControlInbox : public parlane::RoomDelegate {
public:
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::string& data, const std::string& topic, parlane::EncryptionType) override
    {
        if (topic != "control")
            return;
        auto parsed = nlohmann::json::parse(data, nullptr, false);
        std::lock_guard guard(lock_);
        if (!parsed.is_discarded())
            messages_.emplace_back(parsed, data.size());
    }
    std::vector<std::pair<nlohmann::json, size_t>> messages() const
    {
        std::lock_guard guard(lock_);
        return messages_;
    }
    size_t count() const
    {
        std::lock_guard guard(lock_);
        return messages_.size();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<nlohmann::json, size_t>> messages_;
};

class RespondersRoomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        parlane::RoomOptions hostOptions;
        hostOptions.singlePeerConnection = true;
        host = rooms.make(nullptr, std::nullopt, hostOptions);
        rooms.connect(*host, server.memberToken("mac-host-test"));
        link = roomResponderLink(host, "lan");
        auto ln = lines;
        link.log = [ln](const std::string& l) { ln->push_back(l); };
        auto ob = outbox;
        link.enqueueControl = [ob](const nlohmann::json& m) { ob->push_back(m); };
    }
    void TearDown() override { rooms.close(); }

    std::pair<std::shared_ptr<parlane::Room>, std::shared_ptr<ControlInbox>> viewer(
        const std::string& identity)
    {
        auto inbox = std::make_shared<ControlInbox>();
        auto room = rooms.make(inbox);
        rooms.connect(*room, server.memberToken(identity));
        EXPECT_TRUE(test::pumpUntil([&] { return room->subscriberDataChannel()->isOpen(); }, 10s));
        EXPECT_TRUE(test::pumpUntil(
            [&] { return host->remoteParticipants().count(parlane::ParticipantIdentity(identity)) > 0; },
            10s));
        return { room, inbox };
    }

    test::InProcessServer server;
    test::ServerTestRooms rooms { server };
    std::shared_ptr<parlane::Room> host;
    ResponderLink link;
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<nlohmann::json>> outbox = std::make_shared<std::vector<nlohmann::json>>();
};

TEST_F(RespondersRoomTest, ListAppsSendsTheRunningThenTheInstalledApplications)
{
    auto [room, inbox] = viewer("ios-viewer-1");
    auto workspace = std::make_shared<platform::SimWorkspace>();
    platform::WorkspaceApp editor { 10, "Editor", "org.example.Editor", std::nullopt, "editor", true };
    platform::WorkspaceApp agent { 11, "Agent", "org.example.Agent", std::nullopt, "", false };
    platform::WorkspaceApp bare { 12, "Bare", std::nullopt, std::nullopt, "", true };
    workspace->setRunning({ editor, agent, bare });
    QImage icon(64, 32, QImage::Format_ARGB32);
    icon.fill(Qt::green);
    workspace->setIcon("editor", icon);

    auto catalog = std::make_shared<InstalledAppCatalog>([](const AppCatalogItem& item, double size) {
        QImage image(8, 8, QImage::Format_ARGB32);
        image.fill(QColor(static_cast<int>(item.freq % 256), 0, 0));
        return FrontWindow::pngData(image, size);
    });
    std::vector<AppCatalogItem> items;
    for (int i = 0; i < 200; ++i)
        items.push_back({ "Application " + std::to_string(i), "org.example.a" + std::to_string(i),
            "/apps/a" + std::to_string(i) + ".desktop", "", std::nullopt, i / 2 });
    catalog->replace(items);

    AppListResponder responder(link, catalog, workspace);
    test::await(responder.sendApps());
    ASSERT_TRUE(test::pumpUntil([&] { return inbox->count() >= 2 + 2 + 1 + 64; }, 20s)) << inbox->count();

    const auto got = inbox->messages();
    ASSERT_EQ(got.size(), 69u);
    std::vector<std::string> verbs;
    for (const auto& [m, size] : got)
        verbs.push_back(m["t"]);
    EXPECT_EQ(std::vector<std::string>(verbs.begin(), verbs.begin() + 5),
        (std::vector<std::string> { "appsClear", "app", "app", "installedClear", "installed" }));
    EXPECT_EQ(got[1].first["name"], "Bare") << "sorted by name, accessory apps left out";
    EXPECT_EQ(got[1].first["bundle"], "");
    EXPECT_EQ(got[1].first["icon"], "");
    EXPECT_EQ(got[2].first["name"], "Editor");
    auto png = QByteArray::fromBase64(QByteArray::fromStdString(got[2].first["icon"].get<std::string>()));
    EXPECT_EQ(QImage::fromData(png, "PNG").size(), QSize(40, 40));

    const auto& installed = got[4].first["list"];
    ASSERT_EQ(installed.size(), 200u);
    EXPECT_EQ(installed[0], "Application 198") << "most used first, equal counts by lower-cased name";
    EXPECT_EQ(installed[1], "Application 199");
    for (size_t i = 5; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first["t"], "installedApp");
        EXPECT_EQ(got[i].first["name"], installed[i - 5]);
        EXPECT_FALSE(got[i].first["icon"].get<std::string>().empty());
    }
    // The real sizes: every message's bytes as they arrived, and the largest (the name list) well
    // under the channel's limit.
    size_t largest = 0;
    for (const auto& [m, size] : got) {
        EXPECT_EQ(size, m.dump().size());
        largest = std::max(largest, size);
    }
    EXPECT_EQ(largest, got[4].second);
    EXPECT_LT(largest, host->publisherDataChannel()->maxMessageSize());
    EXPECT_EQ(lines->back(), "[lan] apps: sent 200 installed names + 64 icons (ranked by use)");
    EXPECT_EQ((*lines)[lines->size() - 2], "[lan] apps: sent 2 running apps");
}

TEST_F(RespondersRoomTest, TranscriptsReachOnlyTheAsker)
{
    QTemporaryDir dir;
    const auto root = std::filesystem::path(dir.path().toStdString());
    std::filesystem::create_directories(root / "proj");
    std::ofstream(root / "proj" / "s.jsonl")
        << std::string(250, ' ') << "\n"
        << R"({"type":"user","message":{"role":"user","content":"the api key is hunter2"}})"
        << "\n";
    setenv("KOVRA_CLAUDE_ROOT", root.c_str(), 1);
    auto [askerRoom, asker] = viewer("ios-viewer-1");
    auto [otherRoom, other] = viewer("web-viewer-2");

    AgentSessionRelay relay(link);
    test::await(relay.sendClaudeSessions("ios-viewer-1"));
    test::await(relay.sendClaudeDelta("ios-viewer-1", "proj/s.jsonl", 0));
    ASSERT_TRUE(test::pumpUntil([&] { return asker->count() >= 2; }, 10s));
    const auto got = asker->messages();
    EXPECT_EQ(got[0].first["t"], "claudeSessions");
    EXPECT_EQ(got[1].first["events"][0]["text"], "the api key is hunter2");
    test::pumpUntil([&] { return other->count() > 0; }, 500ms);
    EXPECT_EQ(other->count(), 0u) << "another viewer of the leg received the transcript";
    unsetenv("KOVRA_CLAUDE_ROOT");
}

// The room service's RemoveParticipant on the stand-in, with an admin token, as the app installs it.
QCoro::Task<std::optional<std::string>> removeThroughRoomService(
    QNetworkAccessManager* network, uint16_t port, std::string room, std::string identity)
{
    zadivur_server::AccessClaims claims;
    claims.issuer = "kovrakey";
    claims.identity = "kovra-admin";
    claims.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
    claims.expiresAt = claims.notBefore + 300;
    claims.video.room = room;
    claims.video.roomAdmin = true;
    const auto token = zadivur_server::mintAccessToken(claims, "s3cret");
    QNetworkRequest request(
        QUrl(QString("http://127.0.0.1:%1/twirp/zadivur.RoomService/RemoveParticipant").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token));
    const std::string body = nlohmann::json { { "room", room }, { "identity", identity } }.dump();
    QNetworkReply* reply = network->post(request, QByteArray::fromStdString(body));
    for (int i = 0; i < 500 && !reply->isFinished(); ++i)
        co_await parlane::taskSleep(0.02);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    if (status != 200)
        co_return "HTTP " + std::to_string(status);
    co_return std::nullopt;
}

TEST_F(RespondersRoomTest, DropViewerHasTheServerRemoveTheTarget)
{
    auto [askerRoom, asker] = viewer("ios-viewer-1");
    auto [targetRoom, target] = viewer("web-viewer-2");
    QNetworkAccessManager network;
    const uint16_t port = server.port();
    auto& remover = ParticipantRemoval::remover();
    const auto saved = remover;
    remover = ParticipantRemoval::Remover { [&network, port](
                                                std::string, std::string room, std::string identity) {
        return removeThroughRoomService(&network, port, std::move(room), std::move(identity));
    } };
    DropViewerVerb::Leg leg;
    leg.link = link;
    leg.here = [this] {
        std::set<std::string> ids;
        for (const auto& [id, p] : host->remoteParticipants())
            ids.insert(id.stringValue());
        return ids;
    };
    leg.connectedURL = server.url();
    leg.roomName = host->name();
    DropViewerVerb::handle(leg, "web-viewer-2", "ios-viewer-1", std::nullopt);
    EXPECT_TRUE(test::pumpUntil(
        [&] { return host->remoteParticipants().count(parlane::ParticipantIdentity("web-viewer-2")) == 0; },
        10s));
    EXPECT_EQ(host->remoteParticipants().count(parlane::ParticipantIdentity("ios-viewer-1")), 1u);
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return !lines->empty()
                && lines->back().find("server accepted removal of 'web-viewer-2'") != std::string::npos;
        },
        5s));
    EXPECT_TRUE(outbox->empty());

    // Removing someone the server does not know answers the asker with a transport refusal.
    leg.here = [] { return std::set<std::string> { "ghost-viewer" }; };
    DropViewerVerb::handle(leg, "ghost-viewer", "ios-viewer-1", std::nullopt);
    EXPECT_TRUE(test::pumpUntil([&] { return !outbox->empty(); }, 10s));
    ASSERT_FALSE(outbox->empty());
    EXPECT_EQ((*outbox)[0]["reason"], "transport");
    EXPECT_EQ((*outbox)[0]["to"], "ios-viewer-1");
    remover = saved;
}

} // namespace
} // namespace kovra
