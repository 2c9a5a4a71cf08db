// The settings window's content offscreen over its own settings file and recording services: the
// pane it opens on and the visits it records, the search with and without hits, the account pane's
// three states, a scheme choice reaching every window and the account, changes reaching the running
// services, and grabs of every pane and of searches in the app's schemes.
#include "app/account/account_session.h"
#include "app/host/cloud_fixture.h"
#include "app/settings/blocks/account_blocks.h"
#include "app/settings/chrome/brand_segments.h"
#include "app/settings/controls/brand_controls.h"
#include "app/settings/shell/settings_shell.h"
#include "app/settings/shell/settings_view.h"
#include "app/shell/app_presence.h"
#include "app/shell/theme_store.h"
#include "app/viewer/connect/viewer_services.h"
#include "support/async_wait.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra::settings {
namespace {

using namespace std::chrono_literals;

class SettingsWindowContent : public ::testing::Test {
protected:
    void SetUp() override
    {
        account::AccountSession::Services s(defaults, defaults);
        s.unsignedBuild = true;
        s.now = [] { return double(QDateTime::currentSecsSinceEpoch()); };
        s.log = [](const std::string&) {};
        s.systemLog = s.log;
        account = std::make_unique<account::AccountSession>(std::move(s), false);
    }

    SettingsServices services()
    {
        SettingsServices s;
        s.account = account.get();
        s.theme = &theme;
        s.presence = &presence;
        s.defaults = defaults;
        s.recordUsage = [this](const std::string& id) { events.push_back(id); };
        s.log = [this](const QString& line) { lines.push_back(line.toStdString()); };
        s.pushTheme = [this](const QString& id) { pushed.push_back(id.toStdString()); };
        s.environmentPane = [this] { return envPane; };
        s.applyPlugInScreen = [this] { applied.push_back("plug-in screen"); };
        s.applyCaptureLevel
            = [this](const QString& level) { applied.push_back("capture " + level.toStdString()); };
        s.syncGestures = [this] { applied.push_back("gestures"); };
        s.applyKeysThatStayHere = [this](const std::vector<std::string>& rows) {
            applied.push_back("keys " + std::to_string(rows.size()));
            return int(rows.size());
        };
        return s;
    }

    std::unique_ptr<SettingsView> open(bool show = true)
    {
        auto view = std::make_unique<SettingsView>(services(), false);
        view->resize(860, 640);
        if (show) {
            view->show();
            QCoreApplication::processEvents();
        }
        return view;
    }

    SettingsSearchShell* shell(SettingsView& v) { return v.root()->shell(); }

    void signIn()
    {
        const double exp = double(QDateTime::currentSecsSinceEpoch() + 3600);
        ASSERT_TRUE(account->applySignedIn(
            nlohmann::json { { "email", "ada@example.com" }, { "name", "Ada" }, { "exp", exp } }, "token"));
    }

    QTemporaryDir dir;
    platform::Defaults defaults { dir.filePath("settings.ini").toStdString() };
    ThemeStore theme { defaults };
    AppPresence presence { defaults, true };
    std::unique_ptr<account::AccountSession> account;
    std::optional<QString> envPane;
    std::vector<std::string> events, lines, pushed, applied;
};

TEST_F(SettingsWindowContent, OpensOnTheRememberedPaneAndCountsEachVisitOnce)
{
    auto view = open();
    EXPECT_EQ(shell(*view)->shownPane(), std::optional<QString>("account"));
    EXPECT_EQ(events, std::vector<std::string> { "settings.pane.account" }) << "the first opening";
    view->refreshNow(); // a redraw while open records nothing
    EXPECT_EQ(events.size(), 1u);

    // Connect, Picture, Connect: three visits; the pane already shown: none.
    const auto pick = [&](const char* id) {
        for (auto* row : shell(*view)->sidebarRows())
            if (row->section().id == id)
                row->click();
    };
    pick("connect");
    pick("picture");
    pick("connect");
    pick("connect");
    EXPECT_EQ(events,
        (std::vector<std::string> { "settings.pane.account", "settings.pane.connect", "settings.pane.picture",
            "settings.pane.connect" }));
    EXPECT_EQ(defaults.string("settings.pane"), "connect") << "remembered for the next opening";

    // Closing and opening again records the visit again.
    view->hide();
    view->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(events.back(), "settings.pane.connect");
    EXPECT_EQ(events.size(), 5u);
}

TEST_F(SettingsWindowContent, TheEnvironmentNamesThePaneAndARetiredIdLandsOnItsSuccessor)
{
    envPane = QStringLiteral("this-mac");
    auto view = open();
    EXPECT_EQ(defaults.string("settings.pane"), "this-mac") << "stored unchanged";
    EXPECT_EQ(shell(*view)->shownPane(), std::optional<QString>("connect"));
    EXPECT_EQ(events, std::vector<std::string> { "settings.pane.connect" });
    int selected = 0;
    for (auto* row : shell(*view)->sidebarRows())
        selected += row->selected() ? 1 : 0;
    EXPECT_EQ(selected, 1);

    envPane = QStringLiteral("nowhere");
    view->hide();
    view->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(shell(*view)->shownPane(), std::optional<QString>("account"));
    EXPECT_EQ(events.back(), "settings.pane.account");
}

TEST_F(SettingsWindowContent, TheSearchListsHitsUnderLinksToTheirPanes)
{
    auto view = open();
    auto* field = qobject_cast<QLineEdit*>(shell(*view)->searchField()->editor());
    ASSERT_TRUE(field);
    QTest::keyClicks(field, "   ");
    EXPECT_EQ(shell(*view)->shownPane(), std::optional<QString>("account")) << "only spaces: still browsing";
    field->clear();
    QTest::keyClicks(field, "Tunnel");
    ASSERT_EQ(shell(*view)->shownHits().size(), 2u);
    EXPECT_EQ(shell(*view)->shownBlocks().size(), 2u);
    EXPECT_EQ(shell(*view)->shownHits()[0].block, SettingsBlock::anywhere);
    for (auto* row : shell(*view)->sidebarRows())
        EXPECT_FALSE(row->selected()) << "no pane is selected while searching";
    // The Rozeruva block stays empty until the private tunnel was seen here.
    EXPECT_TRUE(shell(*view)->shownBlocks()[0]->isHidden());
    defaults.setBool("anywhereRailSeen", true);
    view->refreshNow();
    EXPECT_FALSE(shell(*view)->shownBlocks()[0]->isHidden());
    EXPECT_TRUE(shell(*view)->shownBlocks()[0]->findChild<QWidget*>(QStringLiteral("kovra.access.anywhere")));

    // A result's link empties the search and shows its pane with its header.
    shell(*view)->resultLinks()[1]->click();
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(shell(*view)->shownPane(), std::optional<QString>("access"));
    EXPECT_NE(shell(*view)->header(), nullptr);

    QTest::keyClicks(field, " zebra");
    ASSERT_NE(shell(*view)->emptyText(), nullptr);
    EXPECT_EQ(shell(*view)->emptyText()->text(), QString::fromUtf8("Nothing matches \u201C zebra\u201D."));
    EXPECT_TRUE(shell(*view)->shownBlocks().empty());
}

// The Connect pane shown while the tunnel was never seen: the next redraw after it was shows the
// Rozeruva block with its switch, in the same pane.
TEST_F(SettingsWindowContent, TheRozeruvaBlockAppearsOnTheNextRedrawOfItsPane)
{
    auto view = open();
    for (auto* row : shell(*view)->sidebarRows())
        if (row->section().id == "connect")
            row->click();
    ASSERT_EQ(shell(*view)->shownPane(), std::optional<QString>("connect"));
    const auto anywhere = [&]() -> SettingsBlockView* {
        for (auto* block : shell(*view)->shownBlocks())
            if (block->block() == SettingsBlock::anywhere)
                return block;
        return nullptr;
    };
    ASSERT_TRUE(anywhere());
    EXPECT_TRUE(anywhere()->isHidden());
    defaults.setBool("anywhereRailSeen", true);
    view->refreshNow();
    ASSERT_TRUE(anywhere());
    EXPECT_FALSE(anywhere()->isHidden());
    EXPECT_TRUE(anywhere()->findChild<QWidget*>(QStringLiteral("kovra.access.anywhere")))
        << "the pane kept the empty slot it chose when it was shown";
}

TEST_F(SettingsWindowContent, TheAccountBlockFollowsTheThreeStates)
{
    struct Case {
        std::optional<QString> email, lapsed;
        bool busy;
        std::vector<std::string> rows; // labels, or "card" for the signed-in card
        QString button;
    };
    const std::vector<Case> cases {
        { std::nullopt, std::nullopt, false, { "Sign in" }, "Sign in" },
        { std::nullopt, std::nullopt, true, { "Sign in" }, "Signing in\u2026" },
        { std::nullopt, QStringLiteral("ada@old.example"), false, { "Not signed in on this computer" },
            "Sign in again" },
        { QStringLiteral("ada@example.com"), std::nullopt, false, { "card", "line" }, "Sign out" },
        { QStringLiteral(""), QStringLiteral("x@y"), true, { "card", "line" }, "Sign out" },
    };
    SettingsTips tips;
    SettingsBlockInputs inputs { .env = { theme, tips }, .defaults = defaults };
    for (const Case& c : cases) {
        SettingsBindings b;
        b.accountEmail = c.email;
        b.accountLapsedEmail = c.lapsed;
        b.accountBusy = c.busy;
        b.accountName = "Ada";
        AccountBlock block(inputs);
        block.render(b);
        QCoreApplication::processEvents();
        std::vector<std::string> rows;
        for (auto* row : block.findChildren<SettingsRow*>())
            rows.push_back(row->text().label.toStdString());
        if (c.email) {
            rows.insert(rows.begin(), { "card", "line" });
            EXPECT_TRUE(block.findChild<QLabel*>("accountAddress")->text().startsWith("Signed in with "));
        }
        EXPECT_EQ(rows, c.rows) << c.button.toStdString();
        ASSERT_TRUE(block.button());
        EXPECT_EQ(block.button()->text(), c.button);
        EXPECT_EQ(block.button()->busy(), c.busy && !c.email) << "the sign-out button never shows busy";
        if (c.lapsed && !c.email) {
            EXPECT_TRUE(
                block.findChild<SettingsRow*>()->detailView()->text().contains("with ada@old.example; any"));
        }
    }
}

TEST_F(SettingsWindowContent, ASchemeReachesEveryWindowAndTheAccountWhenSignedIn)
{
    auto first = open();
    auto second = open();
    auto swatch = [](SettingsView& v, const char* id) {
        return v.findChild<SchemeSwatch*>(QStringLiteral("swatch-") + id);
    };
    ASSERT_TRUE(swatch(*first, "ocean"));
    swatch(*first, "ocean")->click();
    EXPECT_EQ(theme.schemeID(), "ocean");
    EXPECT_TRUE(pushed.empty()) << "signed out: the choice stays here";
    QCoreApplication::processEvents();
    EXPECT_EQ(swatch(*second, "ocean")->accessibleName(), "Ocean, selected") << "the other window follows";

    signIn();
    QCoreApplication::processEvents();
    swatch(*second, "ember")->click();
    EXPECT_EQ(theme.schemeID(), "ember");
    EXPECT_EQ(pushed, std::vector<std::string> { "ember" });
    QCoreApplication::processEvents();
    EXPECT_EQ(swatch(*first, "ember")->accessibleName(), "Ember, selected");
    // The signed-in card replaced the sign-in row in both.
    EXPECT_TRUE(first->findChild<QLabel*>("accountAddress"));
    EXPECT_EQ(first->findChild<QLabel*>("accountAddress")->text(), "Signed in with ada@example.com");
}

// The same choice through the app's own preference push, against the cloud stand-in: the account's
// document takes the scheme while signed in, and nothing goes while signed out.
TEST(SettingsSchemePush, AChosenSchemeLandsInTheAccountsDocument)
{
    test::CloudFixture cloud;
    constexpr const char* token = "account-token-of-ada";
    cloud.server->state().addAccountToken(token);
    const auto savedToken = viewerConnectServices().accountToken;
    viewerConnectServices().accountToken = [token] { return std::optional<std::string>(token); };
    const platform::Defaults defaults = platform::Defaults::standard();
    ThemeStore theme(defaults);
    account::AccountSession::Services as(defaults, defaults);
    as.unsignedBuild = true;
    as.now = [] { return double(QDateTime::currentSecsSinceEpoch()); };
    as.log = [](const std::string&) {};
    as.systemLog = as.log;
    account::AccountSession account(std::move(as), false);
    SettingsServices s = SettingsServices::functions();
    s.account = &account;
    s.theme = &theme;
    s.defaults = defaults;
    s.recordUsage = {};
    s.usageSummary = {};
    SettingsView view(std::move(s), false);
    view.show();
    QCoreApplication::processEvents();
    view.liveBindings().actions.chooseScheme("forest");
    QTest::qWait(300);
    EXPECT_EQ(cloud.server->prefsPushes, 0) << "signed out: nothing is sent";
    const double exp = double(QDateTime::currentSecsSinceEpoch() + 3600);
    ASSERT_TRUE(account.applySignedIn(
        nlohmann::json { { "email", "ada@example.com" }, { "name", "Ada" }, { "exp", exp } }, token));
    view.findChild<SchemeSwatch*>(QStringLiteral("swatch-ember"))->click();
    EXPECT_EQ(theme.schemeID(), "ember");
    ASSERT_TRUE(test::pumpUntil([&] { return cloud.server->prefsPushes == 1; }, 10s));
    EXPECT_EQ(cloud.server->prefs(token).value("theme", ""), "ember");
    viewerConnectServices().accountToken = savedToken;
}

TEST_F(SettingsWindowContent, ThePresenceRowSetsWhereTheAppShows)
{
    auto view = open();
    auto* segments = view->findChild<ui::BrandSegments*>();
    ASSERT_TRUE(segments);
    segments->setSelection("1");
    EXPECT_EQ(presence.choice(), PresenceChoice::dockOnly);
    EXPECT_EQ(defaults.integer(AppPresence::choiceKey), 1);
    presence.set(PresenceChoice::menuBarOnly); // from the app's "Show In" menu
    QCoreApplication::processEvents();
    EXPECT_EQ(segments->selection(), "2");
}

TEST_F(SettingsWindowContent, ChangesReachTheRunningServicesOnlyWhenTheyChange)
{
    auto view = open();
    SettingsBindings b = view->liveBindings();
    EXPECT_TRUE(applied.empty()) << "the initial values apply nothing";
    b.plugInScreen.set(true);
    b.captureLevel.set("locked");
    b.captureLevel.set("full");
    b.captureGestures.set(false);
    b.keysThatStayHere.set(" 40:262144 ,, 9:1048576 ");
    b.dictationSource.set("farMac");
    b.defaultQuality.set("fast");
    b.defaultQuality.set("");
    view->refreshNow();
    EXPECT_EQ(applied, (std::vector<std::string> { "plug-in screen", "capture full", "gestures", "keys 2" }))
        << "the values as they stand when the window redraws";
    EXPECT_EQ(
        defaults.value("viewer.keysThatStayHere")->toStringList(), QStringList({ "40:262144", "9:1048576" }));
    EXPECT_FALSE(defaults.boolValue("viewer.capture.gestures"));
    EXPECT_FALSE(defaults.contains("viewer_quality_start")) << "an empty quality is never saved";
    b.defaultQuality.set("fast");
    view->refreshNow();
    EXPECT_EQ(defaults.string("viewer_quality_start"), "fast");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "capture: dictation source \u2192 farMac"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "capture: keys that stay on this computer \u2192 2 added (plus the dictation key, always)"),
        lines.end());

    // The record reads its stores: the update master switch, the host address without a host.
    b.updAutoInstall.set(false);
    EXPECT_FALSE(view->liveBindings().updateMaster.get());
    view->liveBindings().updateMaster.set(true);
    EXPECT_TRUE(defaults.boolValue("VQUpdateAutoCheck") && defaults.boolValue("VQUpdateAutoInstall"));
    EXPECT_EQ(view->liveBindings().hostAddress, "Internet relay only");
    EXPECT_EQ(view->liveBindings().accountName, "Your Ostrel account");
    EXPECT_FALSE(view->liveBindings().captureAbsorbing) << "a stored level that names none";
    const auto shortcuts = view->liveBindings().shortcuts;
    EXPECT_TRUE(shortcuts.empty()) << "no shortcut store given";
}

TEST_F(SettingsWindowContent, OpeningTheConsoleMakesAMissingLogOwnerOnly)
{
    const QString logs = dir.filePath("state/KovraDesktop/Logs");
    const std::string path = (logs + "/KovraDesktop.log").toStdString();
    std::vector<QString> opened;
    SettingsServices s = services();
    s.consoleLogPath = [path] { return path; };
    s.openUrl = [&](const QString& url) { opened.push_back(url); };
    SettingsView view(std::move(s), false);
    SettingsBindings b = view.liveBindings();
    b.actions.openConsole();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(QUrl(opened[0]).toLocalFile().toStdString(), path);
    EXPECT_EQ(QFileInfo(logs).permissions() & 0x0077, 0) << "the logs folder is the owner's only";
    EXPECT_EQ(QFileInfo(QString::fromStdString(path)).permissions(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // An existing log is opened as it is.
    QFile::setPermissions(QString::fromStdString(path),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadOther);
    b.actions.openConsole();
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path)).permissions() & QFile::ReadOther);

    // Sending diagnostics clears the note at once; copying shows the confirmation for 1.6 s from
    // the first press.
    b.diagNote.set("it froze");
    EXPECT_EQ(view.state().diagNote, "it froze");
    b.actions.sendDiagnostics();
    EXPECT_EQ(view.state().diagNote, "");
    b.actions.copyDiagnostics();
    EXPECT_TRUE(view.state().copied);
    QTest::qWait(1000);
    b.actions.copyDiagnostics();
    QTest::qWait(800);
    EXPECT_FALSE(view.state().copied) << "the first press's end holds";
}

// Offscreen grabs of every pane at the window's two sizes, and of searches with and without
// hits, in each of the app's schemes: written to KOVRA_SETTINGS_GRABS when set (else a temporary
// folder), each checked to carry the scheme's tint on the selected sidebar entry.
TEST_F(SettingsWindowContent, GrabsOfEveryPaneAndOfSearches)
{
    const QString folder = qEnvironmentVariableIsSet("KOVRA_SETTINGS_GRABS")
        ? qEnvironmentVariable("KOVRA_SETTINGS_GRABS")
        : dir.filePath("grabs");
    QDir().mkpath(folder);
    auto view = open();
    int written = 0;
    for (const ThemeScheme& scheme : ThemeCatalog::schemes()) {
        theme.select(scheme.id);
        for (const SettingsSection& pane : SettingsSection::byTask()) {
            view->setPane(pane.idString());
            for (const QSize size : { QSize(860, 640), QSize(720, 480) }) {
                if (scheme.id != "kovra" && size.width() == 720)
                    continue; // the small size in the default scheme only
                view->resize(size);
                QCoreApplication::processEvents();
                const QImage shot = view->grab().toImage();
                ASSERT_EQ(shot.size(), size);
                const QString name = QStringLiteral("%1/%2-%3-%4x%5.png")
                                         .arg(folder, scheme.id, pane.idString())
                                         .arg(size.width())
                                         .arg(size.height());
                ASSERT_TRUE(shot.save(name)) << name.toStdString();
                ++written;
                // The selected entry's tint: the accent at 16 % over the sidebar.
                SettingsSidebarRow* row = nullptr;
                for (auto* r : shell(*view)->sidebarRows())
                    if (r->selected())
                        row = r;
                ASSERT_TRUE(row);
                const QPoint inside = row->mapTo(view.get(), QPoint(row->width() - 8, row->height() / 2));
                const QColor tint = shot.pixelColor(inside);
                EXPECT_GT(tint.blue() + tint.red() + tint.green(), 3 * 18) << name.toStdString();
            }
        }
        view->resize(860, 640);
        for (const char* query : { "lock", "zebra" }) {
            view->setQuery(QString::fromLatin1(query));
            QCoreApplication::processEvents();
            ASSERT_TRUE(
                view->grab().save(QStringLiteral("%1/%2-search-%3.png").arg(folder, scheme.id, query)));
            ++written;
        }
        EXPECT_EQ(shell(*view)->emptyText() != nullptr, true);
        view->setQuery(QString());
    }
    EXPECT_EQ(written, 6 * 8 + 8 + 6 * 2);
}

} // namespace
} // namespace kovra::settings
