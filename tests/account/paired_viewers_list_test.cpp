// The account-paired viewers list against the cloud stand-in: the checking text, the names in the
// service's order, none yet, an error that is never shown as none, and a revocation that drops the
// row at once, tells the service and lists again.
#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "app/ui/account/paired_viewers_list.h"
#include "cloud_server.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

constexpr const char* kBearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct ListFixture {
    ListFixture()
    {
        cloud::CloudSettings settings;
        settings.bearer = kBearer;
        cloud = std::make_unique<cloud::CloudServer>(settings, (home.path() + "/cloud.json").toStdString());
        EXPECT_TRUE(cloud->listenPlain(QHostAddress::LocalHost, 0));
        const auto defaults = platform::Defaults::standard();
        defaults.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloud->port()));
        defaults.setBool("cloud.allowPlainForTests", true);
        defaults.setString("cloud.bearer", kBearer);
        cloud::DeviceRecord mac;
        mac.deviceId = "0a1b2c3d4e5f";
        mac.installKey = "install-key-of-this-mac";
        cloud->state().registerDevice(mac);
        saved = deviceCredentialsSource();
        deviceCredentialsSource() = [] {
            return DeviceCredentials { "0a1b2c3d4e5f", "install-key-of-this-mac" };
        };
        token = cloud->accounts().mint(cloud->accounts().person, QDateTime::currentSecsSinceEpoch() + 86400);
    }
    ~ListFixture() { deviceCredentialsSource() = saved; }
    bool settled(const AccountPairedViewersList& list)
    {
        return test::pumpUntil([&] { return !list.loading(); }, std::chrono::seconds(10));
    }

    test::TempHome home;
    std::unique_ptr<cloud::CloudServer> cloud;
    std::function<DeviceCredentials()> saved;
    std::string token;
};

TEST(AccountPairedViewersList, ListsWhatTheServiceSaysAndNeverAnErrorAsNone)
{
    EXPECT_EQ(decodePairedViewers(R"({"viewers":[{"viewerId":"v1","name":"Phone"}]})").index(), 0u);
    EXPECT_EQ(
        decodePairedViewers(R"({"viewers":[{"viewerId":"v1","name":"Phone","createdAt":"x"}]})").index(), 1u);
    EXPECT_EQ(decodePairedViewers(R"({"viewers":[{"viewerId":"v1"}]})").index(), 1u);

    struct Row {
        const char* name;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> viewers;
        std::vector<std::string> shown;
        QString text;
    };
    const Row rows[] = {
        { "two viewers in order", 0, "", { { "v2", "Zed's tablet" }, { "v1", "Ada's phone" } },
            { "Zed's tablet", "Ada's phone" }, "" },
        { "none yet", 0, "", {}, {}, QStringLiteral("No devices have connected this way yet.") },
        { "service unavailable", 503, R"({"error":"later"})", { { "v1", "Phone" } }, {},
            QStringLiteral(
                "Could not check which devices can reach this computer: the pairing service is not "
                "answering as it should. Try again in a while. This is not the same as none.") },
        { "this computer not known yet", 403, R"({"error":"this device is not known with that key"})", {}, {},
            QStringLiteral(
                "Could not check which devices can reach this computer: the pairing service does not "
                "know this computer yet. It learns it once this computer shares: start sharing, then "
                "open this page again. This is not the same as none.") },
        { "a viewer without a name", 0, R"({"viewers":[{"viewerId":"v1"}]})", {}, {},
            QStringLiteral(
                "Could not check which devices can reach this computer: the pairing service's answer "
                "could not be read. Try again in a while. This is not the same as none.") },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ListFixture f;
        for (const auto& [id, name] : row.viewers)
            f.cloud->addAccountViewer("0a1b2c3d4e5f", id, name);
        f.cloud->accountViewersStatus = row.status;
        f.cloud->accountViewersBody = row.body;
        AccountPairedViewersList list(nullptr, [] { return std::optional<std::string>(); });
        EXPECT_EQ(list.statusText(), QStringLiteral("Checking which devices can reach this computer…"));
        list.show();
        ASSERT_TRUE(f.settled(list));
        std::vector<std::string> shown;
        for (const auto& viewer : list.viewers())
            shown.push_back(viewer.name);
        EXPECT_EQ(shown, row.shown);
        EXPECT_EQ(list.statusText(), row.text);
        // Its sizes are logical pixels at any screen resolution: 11 for the status, as the
        // explanation beside it (a point size would grow with the dots per inch).
        for (const QLabel* label : list.findChildren<QLabel*>()) {
            if (label->text() == row.text && !row.text.isEmpty()) {
                EXPECT_EQ(QFontInfo(label->font()).pixelSize(), 11) << label->text().toStdString();
            }
        }
        if (!row.shown.empty()) {
            const QPushButton* revoke = list.revokeButton(row.viewers.front().first);
            ASSERT_TRUE(revoke);
            EXPECT_EQ(QFontInfo(revoke->font()).pixelSize(), 11);
        }
        for (const auto& line : f.cloud->accessLog())
            EXPECT_EQ(line.find("install-key"), std::string::npos) << line;
    }
}

TEST(AccountPairedViewersList, RevokeDropsTheRowTellsTheServiceAndListsAgain)
{
    ListFixture f;
    f.cloud->addAccountViewer("0a1b2c3d4e5f", "v1", "Ada's phone");
    f.cloud->addAccountViewer("0a1b2c3d4e5f", "v2", "Zed's tablet");
    std::optional<std::string> token;
    AccountPairedViewersList list(nullptr, [&] { return token; });
    list.show();
    ASSERT_TRUE(f.settled(list));
    ASSERT_EQ(list.viewers().size(), 2u);
    // Each row: the phone mark, the name as plain text, the button.
    for (const char* id : { "v1", "v2" }) {
        ASSERT_TRUE(list.revokeButton(id)) << id;
        auto* row = list.revokeButton(id)->parentWidget();
        const auto* mark = row->findChild<QLabel*>(QStringLiteral("kovra.pairedViewer.mark"));
        ASSERT_TRUE(mark) << id;
        EXPECT_FALSE(mark->pixmap().isNull()) << id;
    }

    // Signed out: the button does nothing at all.
    ASSERT_TRUE(list.revokeButton("v1"));
    list.revokeButton("v1")->click();
    EXPECT_EQ(list.viewers().size(), 2u);
    EXPECT_TRUE(f.cloud->revoked.empty());

    // The list read again after the service's answer shows the checking text first; that state
    // can come and go within one turn of the loop, so every state the view passes is recorded.
    bool checkedAgain = false;
    QObject::connect(&list, &AccountPairedViewersList::stateChanged, &list,
        [&] { checkedAgain |= !f.cloud->revoked.empty() && list.loading(); });
    token = f.token;
    list.revokeButton("v1")->click();
    ASSERT_EQ(list.viewers().size(), 1u); // at once, before the service answers
    EXPECT_EQ(list.viewers()[0].viewerId, "v2");
    ASSERT_TRUE(test::pumpUntil([&] { return checkedAgain; }, std::chrono::seconds(10)));
    EXPECT_EQ(
        f.cloud->revoked, (std::vector<std::pair<std::string, std::string>> { { "0a1b2c3d4e5f", "v1" } }));
    ASSERT_TRUE(f.settled(list));
    ASSERT_EQ(list.viewers().size(), 1u);
    EXPECT_EQ(list.viewers()[0].name, "Zed's tablet");
    bool logged = false;
    for (const auto& line : DiagLog::shared().lines())
        logged |= line.find("account-pairing: revoke v1 -> 200") != std::string::npos;
    EXPECT_TRUE(logged);
}

} // namespace
} // namespace kovra::ui
