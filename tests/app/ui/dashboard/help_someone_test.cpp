// Help links as a person uses them, against the cloud stand-in: the card mints a link under the
// person's name, shows it, notices when the recipient opened it, and its watch opens a view-only
// session on a token that may only watch.
#include "../../host/cloud_fixture.h"
#include "access_token.h"
#include "app/shell/shown_texts.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/viewer/connect/help_link.h"
#include "app/viewer/model/viewer_model.h"
#include "platform/pasteboard.h"
#include "support/async_wait.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(HelpLinkReply, OnlyAWholeOkAnswerIsALink)
{
    const nlohmann::json good { { "ok", true }, { "code", "c0de" }, { "recipientUrl", "https://x/h/c0de" },
        { "room", "help-c0de" }, { "helper", { { "url", "wss://relay" }, { "token", "t" } } } };
    const auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json changed = good;
        if (value.is_null())
            changed.erase(key);
        else
            changed[key] = value;
        return QByteArray::fromStdString(changed.dump());
    };
    struct Case {
        const char* what;
        int status;
        QByteArray body;
        bool link;
    };
    const Case cases[] = {
        { "the whole answer", 200, QByteArray::fromStdString(good.dump()), true },
        { "another status", 201, QByteArray::fromStdString(good.dump()), false },
        { "ok false", 200, with("ok", false), false },
        { "ok as a text", 200, with("ok", "true"), false },
        { "no room", 200, with("room", nullptr), false },
        { "room a number", 200, with("room", 7), false },
        { "helper a text", 200, with("helper", "wss://relay"), false },
        { "helper without token", 200, with("helper", { { "url", "wss://relay" } }), false },
        { "not JSON", 200, "<html>", false },
    };
    for (const Case& c : cases) {
        const auto link = HelpLinkMacAPI::linkFromReply(c.status, c.body);
        EXPECT_EQ(link.has_value(), c.link) << c.what;
    }
    EXPECT_EQ(*HelpLinkMacAPI::linkFromReply(200, QByteArray::fromStdString(good.dump())),
        (HelpLinkMac { "c0de", "https://x/h/c0de", "wss://relay", "t", "help-c0de" }));

    // The code is a query value: nothing in it adds an item or changes the path.
    CloudEndpoints endpoints;
    endpoints.pairingBase = "https://pair.example";
    const auto url = HelpLinkMacAPI::statusUrl(endpoints, "a&b=c d/../e#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), "/helpstatus");
    const QUrlQuery query(*url);
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 1);
    EXPECT_EQ(query.queryItemValue("c", QUrl::FullyDecoded), "a&b=c d/../e#f");
    EXPECT_TRUE(url->fragment().isEmpty());
}

class HelpSomeone : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::Defaults::standard().setString(
            "cloud.webViewerOrigin", "https://127.0.0.1:" + std::to_string(cloud.server->port()));
        platform::Defaults::standard().setString("kovra.pictureFit", "fill");
    }
    test::CloudFixture cloud { [](cloud::CloudSettings& s) { s.relayUrl = "wss://127.0.0.1:7443"; } };
};

// The form as a person first meets it, at the row's width: the name field's placeholder is whole.
TEST_F(HelpSomeone, TheFormAsShownCutsNothing)
{
    ui::HelpSomeoneRow row([](const QUrl&, const std::string&) {});
    row.resize(560, 240);
    row.show();
    row.createButton()->click();
    ASSERT_TRUE(row.expanded());
    ui::HelpSomeoneCard& card = *row.card();
    card.nameField()->clear();
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        (void)row.grab();
    }
    QStringList cut;
    bool placeholder = false;
    for (const ShownText& shown : shownTexts(&row)) {
        placeholder = placeholder || shown.where.endsWith(QStringLiteral(" placeholder"));
        if (shown.cut)
            cut.append(shown.where + QStringLiteral(": ") + shown.text);
    }
    EXPECT_TRUE(placeholder) << "the empty name field shows its placeholder";
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QStringLiteral("\n")).toStdString();
}

// The card's and the row's texts are sized in pixels like the rest of the window: a size in
// points comes out a third larger on a 96-dpi screen.
TEST_F(HelpSomeone, ItsTextsTakeTheirPixelSizes)
{
    ui::HelpSomeoneRow row([](const QUrl&, const std::string&) {});
    row.show();
    const auto sizeOf = [](QWidget& within, const QString& text) {
        for (QWidget* w : within.findChildren<QWidget*>()) {
            const auto* label = qobject_cast<QLabel*>(w);
            const auto* button = qobject_cast<QPushButton*>(w);
            if ((label && label->text().startsWith(text)) || (button && button->text() == text)) {
                w->ensurePolished();
                return w->font().pixelSize();
            }
        }
        return 0;
    };
    struct Case {
        const char* text;
        int px;
    };
    // 12.5 and 11.5 px are shown rounded, at 13 and 12.
    for (const Case& c : { Case { "Send a link. They tap Share.", 11 }, Case { "\u263A", 14 },
             Case { "Help someone", 13 }, Case { "Create a link", 12 } })
        EXPECT_EQ(sizeOf(row, QString::fromUtf8(c.text)), c.px) << c.text;
    row.createButton()->click();
    ASSERT_TRUE(row.expanded());
    ui::HelpSomeoneCard& card = *row.card();
    for (const Case& c : { Case { "Send them the link", 12 }, Case { "Couldn't create a link", 12 } })
        EXPECT_EQ(sizeOf(card, QString::fromUtf8(c.text)), c.px) << c.text;
    card.waitLine()->ensurePolished();
    EXPECT_EQ(card.waitLine()->font().pixelSize(), 12);
    EXPECT_EQ(card.linkLine()->font().pixelSize(), 13);
}

TEST_F(HelpSomeone, MintedShownOpenedAndWatchedViewOnly)
{
    std::vector<std::pair<QUrl, std::string>> watched;
    ui::HelpSomeoneRow row(
        [&](const QUrl& address, const std::string& title) { watched.emplace_back(address, title); });
    EXPECT_FALSE(row.expanded());
    row.createButton()->click();
    ASSERT_TRUE(row.expanded());
    ui::HelpSomeoneCard& card = *row.card();
    card.nameField()->setText("  Ana \t");
    EXPECT_EQ(platform::Defaults::standard().string(ui::HelpSomeoneCard::kHelperNameKey), "  Ana \t");
    card.createButton()->click();
    EXPECT_TRUE(card.minting());
    EXPECT_FALSE(card.createButton()->isEnabled());
    ASSERT_TRUE(test::pumpUntil([&] { return card.link().has_value(); }, 10s));
    EXPECT_FALSE(card.minting());
    const HelpLinkMac link = *card.link();
    const auto recipientSide = cloud.server->helpLink(link.code);
    ASSERT_TRUE(recipientSide);
    EXPECT_EQ(recipientSide->helper, "Ana");
    EXPECT_EQ(recipientSide->room, link.room);
    EXPECT_EQ(card.linkLine()->text().toStdString(), link.recipientUrl);
    EXPECT_EQ(card.waitLine()->text(), "Waiting for them to open it…");

    card.copyButton()->click();
    EXPECT_EQ(card.copyButton()->text(), "Copied");
    EXPECT_EQ(platform::systemPasteboard()->string(), link.recipientUrl);
    ASSERT_TRUE(test::pumpUntil([&] { return card.copyButton()->text() == "Copy link"; }, 5s));

    // The recipient opens the link in a browser: the page carries a token that shares into the room.
    const CloudReply page = test::await(
        sendCloudRequest(QNetworkRequest(QUrl(QString::fromStdString(link.recipientUrl))), std::nullopt),
        10s);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("window.__kovraShare"));
    EXPECT_TRUE(page.body.contains("Ana will see your screen"));
    ASSERT_TRUE(test::pumpUntil([&] { return card.redeemed(); }, 10s)); // the 3 s poll
    EXPECT_EQ(card.waitLine()->text(), "They opened it. Watch when ready.");

    card.watchButton()->click();
    ASSERT_EQ(watched.size(), 1u);
    const auto& [address, title] = watched.front();
    EXPECT_EQ(title, "Their screen");
    EXPECT_EQ(address.path(), "/connect");
    const auto items = QUrlQuery(address).queryItems(QUrl::FullyDecoded);
    std::vector<std::string> names;
    for (const auto& [name, value] : items)
        names.push_back(name.toStdString());
    EXPECT_EQ(names, (std::vector<std::string> { "url", "room", "token", "embed", "self", "fit", "name" }));
    const QUrlQuery query(address);
    EXPECT_EQ(query.queryItemValue("url", QUrl::FullyDecoded).toStdString(), "wss://127.0.0.1:7443");
    EXPECT_EQ(query.queryItemValue("room", QUrl::FullyDecoded).toStdString(), link.room);
    EXPECT_EQ(query.queryItemValue("self"), "kovra-0a1b2c3d4e5f");
    EXPECT_EQ(query.queryItemValue("fit"), "fill");
    EXPECT_TRUE(address.toString(QUrl::FullyEncoded).endsWith("name=Their%20screen"));
    // The watching token joins the room and can only watch: no media, no data (no control).
    const auto check
        = zadivur_server::verifyAccessToken(query.queryItemValue("token", QUrl::FullyDecoded).toStdString(),
            { { "kovrakey", test::kRelaySecret } }, QDateTime::currentSecsSinceEpoch());
    ASSERT_TRUE(check.ok()) << check.reason;
    EXPECT_EQ(check.claims.video.room, link.room);
    EXPECT_TRUE(check.claims.video.roomJoin && check.claims.video.canSubscribe);
    EXPECT_FALSE(check.claims.video.canPublish);
    EXPECT_FALSE(check.claims.video.canPublishData);

    // A new link starts waiting again, the name kept.
    card.newLink();
    EXPECT_FALSE(card.link());
    EXPECT_FALSE(card.redeemed());
    EXPECT_EQ(card.nameField()->text(), "  Ana \t");
    card.nameField()->setText(" \t ");
    card.create();
    ASSERT_TRUE(test::pumpUntil([&] { return card.link().has_value(); }, 10s));
    EXPECT_NE(card.link()->code, link.code);
    EXPECT_EQ(cloud.server->helpLink(card.link()->code)->helper, ""); // no "helper" key sent
    EXPECT_EQ(card.waitLine()->text(), "Waiting for them to open it…");
}

TEST_F(HelpSomeone, AFailedCreationSaysSo)
{
    ui::HelpSomeoneCard card([](const QUrl&, const std::string&) {});
    EXPECT_TRUE(card.failureLine()->isHidden());
    cloud.server->helpLinkStatus = 500;
    card.create();
    ASSERT_TRUE(test::pumpUntil([&] { return !card.minting(); }, 10s));
    EXPECT_TRUE(card.failed());
    EXPECT_FALSE(card.link());
    EXPECT_FALSE(card.failureLine()->isHidden());
    EXPECT_EQ(card.failureLine()->text(), "Couldn't create a link. Check your connection and try again.");

    // A 200 whose "ok" is a text is no link either; a new attempt clears the failure while it runs.
    cloud.server->helpLinkStatus = 200;
    cloud.server->helpLinkBody
        = R"({"ok":"true","code":"x","recipientUrl":"https://x","room":"r","helper":{"url":"u","token":"t"}})";
    card.create();
    EXPECT_FALSE(card.failed());
    ASSERT_TRUE(test::pumpUntil([&] { return !card.minting(); }, 10s));
    EXPECT_TRUE(card.failed());

    // An unknown code reads as not opened, whatever the status.
    EXPECT_FALSE(test::await(HelpLinkMacAPI::redeemed("no-such-code"), 10s));
}

// The watch opens through the model's one road, as a view-only session window named for it.
TEST_F(HelpSomeone, TheWatchOpensAViewOnlySessionWindow)
{
    auto services = viewer::ViewerModelServices::standard();
    services.reserveOpen = [](const std::string&) { return true; };
    services.beginFreshSession = [](const std::string&, const std::string&) {};
    services.nativeCreds = [](const std::string&) { return std::optional<NativeSeatCreds>(); };
    viewer::ViewerModel model(services);
    std::vector<viewer::SessionRequest> opened;
    model.openSession = [&](const viewer::SessionRequest& request) { opened.push_back(request); };
    const QUrl address(
        "https://127.0.0.1:9/connect?url=wss%3A%2F%2Fr&room=help-abc&token=t&embed=1&name=Their%20screen");
    model.watchHelpLink(address, "Their screen");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].deviceId, "help-abc");
    EXPECT_EQ(opened[0].name, "Their screen");
    EXPECT_EQ(opened[0].url, address.toString(QUrl::FullyEncoded).toStdString());
    EXPECT_TRUE(opened[0].viewOnly);
    const auto again = viewer::SessionRequest::fromJson(opened[0].toJson());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->viewOnly);
}

} // namespace
} // namespace kovra
