// The pane blocks as widgets, offscreen: each draws the rows its rules give for the record, its
// controls write through their bindings (or the block's own settings and the shared parts it
// names), and it draws again when what it shows changes.
#include "app/account/device_identity.h"
#include "app/lock/lock_policy.h"
#include "app/settings/blocks/access_blocks.h"
#include "app/settings/blocks/connect_blocks.h"
#include "app/settings/blocks/connect_previews.h"
#include "app/settings/blocks/help_blocks.h"
#include "app/settings/blocks/keyboard_blocks.h"
#include "app/settings/blocks/lock_blocks.h"
#include "app/settings/blocks/opening_blocks.h"
#include "app/settings/blocks/picture_blocks.h"
#include "app/settings/blocks/tarnwell_blocks.h"
#include "app/settings/blocks/usage_blocks.h"
#include "app/settings/blocks/usage_table.h"
#include "app/settings/chrome/settings_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/settings/controls/brand_shortcut_field.h"
#include "app/shell/diag_log.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/theme_store.h"
#include "app/viewer/model/roster_cache.h"
#include "support/painted_texts.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

using namespace kovra;
using namespace kovra::settings;

namespace {

struct Fixture {
    test::TempHome home;
    SettingsTips tips;
    platform::Defaults defaults = platform::Defaults::standard();
    int changed = 0;
    SettingsBlockInputs inputs()
    {
        return { { ThemeStore::shared(), tips }, defaults, nullptr, nullptr, [this] { ++changed; } };
    }
};

template <class Block> std::unique_ptr<Block> shown(Block* block, const SettingsBindings& b)
{
    std::unique_ptr<Block> owned(block);
    owned->resize(640, 400);
    owned->render(b);
    owned->show();
    QApplication::processEvents();
    return owned;
}

void settle()
{
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

std::vector<std::string> keys(const RowsBlockView& v)
{
    std::vector<std::string> out;
    for (const auto& g : v.shown())
        for (const auto& r : g.rows)
            out.push_back(r.key);
    return out;
}

template <class W> W* in(QWidget* root, const QString& name = {})
{
    return root ? root->findChild<W*>(name) : nullptr;
}

} // namespace

TEST(SettingsBlocks, SwitchRowsWriteThroughAndGrowTheirConditionalRows)
{
    Fixture f;
    SettingsBindings b;
    b.execEnabled = Binding<bool>::held(false);
    auto block = shown(new RemoteCommandsBlock(f.inputs()), b);
    EXPECT_EQ(keys(*block), (std::vector<std::string> { "exec" }));
    auto* toggle = in<BrandToggle>(block.get(), QStringLiteral("kovra.access.exec"));
    ASSERT_TRUE(toggle);
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_TRUE(b.execEnabled.get());
    EXPECT_EQ(keys(*block), (std::vector<std::string> { "exec", "audit" }));
    // The audit log's real path, with the home folder written as "~".
    auto* path = in<QLabel>(block.get(), QStringLiteral("auditLogPath"));
    ASSERT_TRUE(path);
    // The logs folder follows XDG_STATE_HOME, which the test home keeps apart from ~/.local/state.
    EXPECT_EQ(path->text(), QStringLiteral("~/xdg-state/KovraDesktop/Logs/exec-audit.log"));
    EXPECT_EQ(path->text(), auditLogShown());

    SettingsBindings waiting;
    waiting.launchAtLogin = Binding<bool>::held(true);
    waiting.autoStart = Binding<bool>::held(true);
    waiting.launchNeedsApproval = true;
    int opened = 0;
    waiting.actions.openLoginItems = [&] { ++opened; };
    auto startup = shown(new HostStartupBlock(f.inputs()), waiting);
    EXPECT_EQ(keys(*startup), (std::vector<std::string> { "launchAtLogin", "approval", "autoStart" }));
    auto* approval = dynamic_cast<SettingsRow*>(startup->rowWidget("approval"));
    ASSERT_TRUE(approval);
    QTest::mouseClick(approval->control(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
}

TEST(SettingsBlocks, BlocksWithTheirOwnSettingsStoreThemAndTellTheWindow)
{
    Fixture f;
    SettingsBindings b;
    auto cable = shown(new CableDisplayBlock(f.inputs()), b);
    auto* toggle = in<BrandToggle>(cable.get());
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isOn());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(f.defaults.boolValue("cable_display_enabled"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(f.defaults.contains("cable_display_enabled"));
    EXPECT_FALSE(f.defaults.boolValue("cable_display_enabled"));
    EXPECT_EQ(f.changed, 2);

    b.updAutoCheck = Binding<bool>::held(false);
    b.updAutoDownload = Binding<bool>::held(true);
    b.updAutoInstall = Binding<bool>::held(true);
    auto updates = shown(new UpdatesBlock(f.inputs()), b);
    EXPECT_EQ(keys(*updates), (std::vector<std::string> { "master", "checkNow", "oneStep", "silent" }));
    auto* chevron = in<QAbstractButton>(updates.get(), QStringLiteral("oneStepDisclosure"));
    ASSERT_TRUE(chevron);
    EXPECT_EQ(chevron->accessibleName(), QStringLiteral("Show the three switches"));
    QTest::mouseClick(chevron, Qt::LeftButton);
    settle();
    EXPECT_TRUE(updates->advanced());
    EXPECT_TRUE(dynamic_cast<SettingsRow*>(updates->rowWidget("autoInstall"))->text().dimmed);
    EXPECT_EQ(in<QAbstractButton>(updates.get(), QStringLiteral("oneStepDisclosure"))->accessibleName(),
        QStringLiteral("Hide the three switches"));
    auto* silent = dynamic_cast<SettingsToggleRow*>(updates->rowWidget("silent"));
    ASSERT_TRUE(silent);
    QTest::mouseClick(silent->toggle(), Qt::LeftButton);
    EXPECT_TRUE(f.defaults.boolValue("VQUpdateSilentWhenActive"));
}

TEST(SettingsBlocks, ShortcutRowShowsRefusalsUntilTheNextRecording)
{
    Fixture f;
    SettingsBindings b;
    std::vector<std::pair<std::int64_t, std::uint64_t>> offered;
    SettingsBindings::Shortcut s;
    s.id = QStringLiteral("releaseCapture");
    s.title = QStringLiteral("Release keyboard capture");
    s.chord = QStringLiteral("\u2303\u2325K");
    s.isDefault = false;
    s.defaultChord = QStringLiteral("\u2303\u2325\u21e7Esc");
    s.record = [&](std::int64_t code, std::uint64_t flags) -> std::optional<QString> {
        offered.push_back({ code, flags });
        return QStringLiteral("Your desktop keeps that for locking the screen.");
    };
    int resets = 0;
    s.reset = [&]() -> std::optional<QString> {
        ++resets;
        return std::nullopt;
    };
    b.shortcuts = { s };
    auto block = shown(new KeyboardShortcutsBlock(f.inputs()), b);
    auto* refusal = in<QLabel>(block.get(), QStringLiteral("shortcutRefusal"));
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->isHidden());
    block->record(s.id, 37, 0x100000);
    EXPECT_EQ(offered, (std::vector<std::pair<std::int64_t, std::uint64_t>> { { 37, 0x100000 } }));
    EXPECT_FALSE(refusal->isHidden());
    EXPECT_EQ(refusal->accessibleName(),
        QStringLiteral("Not saved: Your desktop keeps that for locking the screen."));
    block->started(s.id); // the next recording starts: the sentence goes, the row stays
    EXPECT_TRUE(refusal->isHidden());
    EXPECT_EQ(in<QLabel>(block.get(), QStringLiteral("shortcutRefusal")), refusal);

    auto* reset = in<QAbstractButton>(block.get(), QStringLiteral("shortcutReset"));
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->toolTip(), QStringLiteral("Go back to \u2303\u2325\u21e7Esc"));
    EXPECT_EQ(
        reset->accessibleName(), QStringLiteral("Reset Release keyboard capture to \u2303\u2325\u21e7Esc"));
    QTest::mouseClick(reset, Qt::LeftButton);
    EXPECT_EQ(resets, 1);
    // A shortcut at its default shows no reset button.
    b.shortcuts[0].isDefault = true;
    block->render(b);
    settle();
    EXPECT_FALSE(in<QAbstractButton>(block.get(), QStringLiteral("shortcutReset")));
}

TEST(SettingsBlocks, KeyboardPaneNamesKeysAndComputersOneWay)
{
    // As in the app: the widget boundary's filter renders labels; the shortcut boxes and the
    // radio titles are painted by hand and must read the same way.
    Fixture f;
    std::unique_ptr<PlatformTextFilter> filter { PlatformTextFilter::install() };
    SettingsBindings b;
    SettingsBindings::Shortcut s;
    s.id = QStringLiteral("releaseCapture");
    s.title = QStringLiteral("Release keyboard capture");
    s.detail = QStringLiteral("\u2303\u2325\u21e7Esc hands every key back.");
    s.chord = QStringLiteral("\u2303\u2325\u21e7Esc");
    s.defaultChord = s.chord;
    b.shortcuts = { s };
    b.dictationOptions = dictationOptionList();
    b.dictationSource = Binding<QString>::constant(QStringLiteral("thisMac"));
    b.micOptions = micOptionList();
    b.micSource = Binding<QString>::constant(QStringLiteral("farMacsOwn"));
    auto shortcuts = shown(new KeyboardShortcutsBlock(f.inputs()), b);
    auto dictation = shown(new DictationBlock(f.inputs()), b);
    settle();
    QStringList painted = test::paintedTexts(*shortcuts) + test::paintedTexts(*dictation);
    const QRegularExpression macWords(QStringLiteral("[\u2318\u2325\u2303\u21e7]|\\bMac('s)?\\b"));
    for (const QString& text : painted)
        EXPECT_FALSE(macWords.match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(painted.contains(QStringLiteral("Ctrl+Alt+Shift+Esc"))) << painted.join(" | ").toStdString();
    EXPECT_TRUE(painted.contains(QStringLiteral("Dictate on this computer")))
        << painted.join(" | ").toStdString();
    EXPECT_TRUE(painted.contains(QStringLiteral("The other computer's own microphone")))
        << painted.join(" | ").toStdString();

    // While recording, the modifiers held read as key names too.
    auto* field = in<BrandShortcutField>(shortcuts.get(), QStringLiteral("shortcutField"));
    ASSERT_TRUE(field);
    QTest::mouseClick(field, Qt::LeftButton);
    ASSERT_TRUE(field->recording());
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
    QApplication::sendEvent(field, &shift);
    QKeyEvent control(QEvent::KeyPress, Qt::Key_Control, Qt::ShiftModifier | Qt::ControlModifier);
    QApplication::sendEvent(field, &control);
    EXPECT_EQ(field->shownText(), QStringLiteral("\u2303\u21e7")) << "the recorder keeps its glyphs";
    EXPECT_EQ(field->paintedText(), QStringLiteral("Ctrl+Shift"));
    EXPECT_TRUE(test::paintedTexts(*field).contains(QStringLiteral("Ctrl+Shift")));
    field->stop();
}

TEST(SettingsBlocks, IdleSessionsStoreTheWholeOverrideMapAndLogEachChange)
{
    Fixture f;
    f.defaults.setValue(
        "viewer.idleClose.perDevice", QVariantMap { { "b", 45 }, { "junk", QStringLiteral("x") } });
    auto device = [](std::string id, std::string name) {
        ViewerDevice d;
        d.deviceId = std::move(id);
        d.name = std::move(name);
        return d;
    };
    OpeningSessionsBlock::Sources sources {
        [&] {
            return std::vector<ViewerDevice> { device("kovra-b", "Studio"), device("kovra-me", "Me") };
        },
        [] { return std::string("me"); }, [] { return std::map<std::string, std::string> {}; }
    };
    SettingsBindings b;
    b.sessionWindows = Binding<QString>::held(QStringLiteral("tabs"));
    b.fullscreenDefault = Binding<bool>::held(true);
    auto block = shown(new OpeningSessionsBlock(f.inputs(), sources), b);
    settle();
    EXPECT_EQ(keys(*block),
        (std::vector<std::string> { "sessionWindows", "fullscreen", "default", "device:kovra-b" }));
    auto* first = in<QComboBox>(block.get(), QStringLiteral("idleDefault"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->currentText(), QStringLiteral("20 minutes"));
    auto* menu = in<QComboBox>(block.get(), QStringLiteral("idle:kovra-b"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->currentText(), QStringLiteral("45 minutes"));
    EXPECT_EQ(menu->itemText(0), QStringLiteral("Same as above (20 minutes)"));

    block->chooseForDevice("kovra-b", 0);
    settle();
    EXPECT_EQ(f.defaults.value("viewer.idleClose.perDevice")->toMap(), (QVariantMap { { "b", 0 } }));
    EXPECT_EQ(DiagLog::shared().lines().back().substr(10), "idle-close: 'Studio' set to Never");
    block->chooseForDevice("kovra-b", -1);
    settle();
    EXPECT_TRUE(f.defaults.value("viewer.idleClose.perDevice")->toMap().isEmpty());
    EXPECT_EQ(dynamic_cast<SettingsRow*>(block->rowWidget("device:kovra-b"))->text().detail,
        QStringLiteral("Uses the setting above"));
    EXPECT_EQ(DiagLog::shared().lines().back().substr(10), "idle-close: 'Studio' set to the default");
    block->chooseDefault(60);
    EXPECT_EQ(f.defaults.integer("viewer.idleClose.min"), 60);
}

// The block the settings window makes leaves this computer (listed in the cached roster when it
// also hosts) out of the idle-device rows.
TEST(SettingsBlocks, TheProgramsIdleSessionsBlockLeavesThisComputerOut)
{
    Fixture f;
    ViewerDevice self;
    self.deviceId = "kovra-" + account::DeviceIdentity::id();
    self.name = "This one";
    ViewerDevice other;
    other.deviceId = "kovra-b";
    other.name = "Studio";
    viewer::RosterCache::save({ self, other });
    SettingsBindings b;
    b.sessionWindows = Binding<QString>::held(QStringLiteral("tabs"));
    b.fullscreenDefault = Binding<bool>::held(true);
    auto block = shown(
        dynamic_cast<RowsBlockView*>(makeOpeningBlock(SettingsBlock::openingSessions, f.inputs(), nullptr)),
        b);
    ASSERT_TRUE(block);
    settle();
    EXPECT_EQ(keys(*block),
        (std::vector<std::string> { "sessionWindows", "fullscreen", "default", "device:kovra-b" }));
}

TEST(SettingsBlocks, LockBlockWritesThroughThePolicyStoreAndReArmsOnMinutes)
{
    Fixture f;
    // A real policy store whose change hook stands where the lock controller's re-arming is.
    KovraLockPolicyStore store(platform::Defaults(f.home.path().toStdString() + "/lock.ini"));
    int policyChanges = 0;
    store.setHooks({ {}, {}, [&] { ++policyChanges; } });
    int applied = 0, engaged = 0, reevaluated = 0;
    std::vector<KovraLockTrustedNetwork> trusted;
    KovraLockNetReading reading {
        { { "wlan0", "192.168.1.20", "192.168.1.1", "aa:bb:cc:dd:ee:01", "Home", true } }, true, 30
    };
    KovraLockBlock::Parts parts;
    parts.policy = [&] { return store.policy(); };
    parts.setMode = [&](KovraLockMode m) { store.setMode(m); };
    parts.trust = [&](const KovraLockTrustedNetwork& n) { store.trust(n); };
    parts.remove = [&](const std::string& id) { store.remove(id); };
    parts.reading = [&] { return std::optional(reading); };
    parts.verdict = [] { return KovraLockTrust::no("no trusted network"); };
    parts.reevaluate = [&](const std::string& why) {
        EXPECT_EQ(why, "Settings opened");
        ++reevaluated;
    };
    parts.applySettings = [&] { ++applied; };
    parts.engage = [&](const std::string& by, bool fromViewer, bool force) {
        EXPECT_EQ(by, "Settings");
        EXPECT_FALSE(fromViewer || force);
        ++engaged;
    };
    SettingsBindings b;
    auto block = shown(new KovraLockBlock(f.inputs(), parts), b);
    EXPECT_EQ(reevaluated, 1);
    EXPECT_EQ(keys(*block), (std::vector<std::string> { "mode", "after", "lockNow" }));
    EXPECT_TRUE(block->findChild<QWidget*>(QStringLiteral("kovra.access.kovralock")));

    block->chooseMode(QStringLiteral("trusted"));
    settle();
    EXPECT_EQ(store.policy().mode, KovraLockMode::trusted);
    EXPECT_EQ(policyChanges, 1);
    EXPECT_EQ(applied, 0); // a mode goes through the store only
    EXPECT_EQ(keys(*block), (std::vector<std::string> { "mode", "after", "now", "lockNow" }));
    auto* trust = in<BrandButton>(block.get(), QStringLiteral("trustThisNetwork"));
    ASSERT_TRUE(trust);
    QTest::mouseClick(trust, Qt::LeftButton);
    settle();
    ASSERT_EQ(store.policy().networks.size(), 1u);
    EXPECT_EQ(keys(*block)[2], "network:" + store.policy().networks[0].id);
    EXPECT_EQ(dynamic_cast<SettingsRow*>(block->rowWidget(keys(*block)[2]))->text().detail,
        QStringLiteral("Wi-Fi \u00b7 192.168.1.0/24 \u00b7 router aa:bb:cc:dd:ee:01 \u00b7 connected now"));

    // Choosing 5 over the unset default writes 5 and re-arms once; choosing it again changes
    // nothing; a tag that is no number stores 5.
    block->chooseMinutes(QStringLiteral("5"));
    EXPECT_EQ(f.defaults.integer("kovra.lock.idleMinutes"), 5);
    EXPECT_EQ(applied, 1);
    block->chooseMinutes(QStringLiteral("5"));
    EXPECT_EQ(applied, 1);
    block->chooseMinutes(QStringLiteral("15"));
    EXPECT_EQ(f.defaults.integer("kovra.lock.idleMinutes"), 15);
    EXPECT_EQ(applied, 2);
    block->chooseMinutes(QStringLiteral("oops"));
    EXPECT_EQ(f.defaults.integer("kovra.lock.idleMinutes"), 5);
    EXPECT_EQ(applied, 3);
    QTest::mouseClick(in<BrandButton>(block->rowWidget("lockNow")), Qt::LeftButton);
    EXPECT_EQ(engaged, 1);
}

TEST(SettingsBlocks, UsageTableListsTenUntilAllAreAskedFor)
{
    Fixture f;
    SettingsBindings b;
    b.usageHidden = Binding<bool>::held(false);
    for (int i = 0; i < 23; ++i)
        b.usage.rows.push_back(
            { "c" + std::to_string(i), "Control " + std::to_string(i), "ribbon", i % 2, 2, 2 });
    b.usage.coverageDays = 40;
    auto block = shown(new UsageBlock(f.inputs()), b);
    auto table = [&] { return in<UsageTable>(block.get()); };
    ASSERT_TRUE(table());
    EXPECT_EQ(table()->cells().size(), 10u);
    EXPECT_EQ(table()->cells()[0], (std::vector<QString> { "Control 0", "\u2013", "2", "2" }));
    auto* more = in<BrandButton>(block.get(), QStringLiteral("usageShowAll"));
    ASSERT_TRUE(more);
    EXPECT_EQ(more->text(), QStringLiteral("Show all 23"));
    QTest::mouseClick(more, Qt::LeftButton);
    settle();
    EXPECT_EQ(table()->cells().size(), 23u);
    EXPECT_EQ(
        in<BrandButton>(block.get(), QStringLiteral("usageShowAll"))->text(), QStringLiteral("Show few"));

    QTest::mouseClick(in<BrandButton>(block.get(), QStringLiteral("usageHide")), Qt::LeftButton);
    settle();
    EXPECT_TRUE(b.usageHidden.get());
    EXPECT_EQ(keys(*block), (std::vector<std::string> { "hidden" }));
    QTest::mouseClick(in<BrandButton>(block.get(), QStringLiteral("usageShow")), Qt::LeftButton);
    settle();
    EXPECT_FALSE(b.usageHidden.get());
    EXPECT_TRUE(table());
}

TEST(SettingsBlocks, TeleportRowsCallTheirItemsActions)
{
    Fixture f;
    SettingsBindings b;
    b.coherenceEnabled = Binding<bool>::held(false);
    int closed = 0, removed = 0, revealed = 0;
    b.pulledWindows = { { QStringLiteral("Studio#42"), QStringLiteral("Notes"), QString(),
        QStringLiteral("org.example.Notes"), [&] { ++closed; } } };
    b.dockIcons = { { QStringLiteral("/l/Notes.desktop"), QStringLiteral("Notes"), std::nullopt,
        [&] { ++removed; } } };
    b.actions.revealTarnFolder = [&] { ++revealed; };
    auto share = shown(new TarnwellShareBlock(f.inputs()), b);
    QTest::mouseClick(in<BrandToggle>(share.get()), Qt::LeftButton);
    settle();
    EXPECT_TRUE(b.coherenceEnabled.get());
    EXPECT_EQ(keys(*share), (std::vector<std::string> { "share", "shield" }));

    auto here = shown(new TarnwellHereBlock(f.inputs()), b);
    auto* close = in<BrandButton>(here.get(), QStringLiteral("tarnwellCloseWindow"));
    ASSERT_TRUE(close);
    EXPECT_EQ(
        close->accessibleName(), QStringLiteral("Close the Notes window pulled over from another computer"));
    QTest::mouseClick(close, Qt::LeftButton);
    QTest::mouseClick(in<BrandButton>(here.get(), QStringLiteral("tarnwellRemoveLauncher")), Qt::LeftButton);
    QTest::mouseClick(in<BrandButton>(here.get(), QStringLiteral("tarnwellShowFolder")), Qt::LeftButton);
    EXPECT_EQ(std::tuple(closed, removed, revealed), std::tuple(1, 1, 1));
    bool linkSentence = false;
    for (auto* l : here->findChildren<QLabel*>())
        linkSentence
            = linkSentence || l->text() == QStringLiteral("This icon\u2019s link could not be read.");
    EXPECT_TRUE(linkSentence);
}

TEST(SettingsBlocks, AnywhereShowsOnceTheTunnelWasSeenAndOnlyAsksToToggle)
{
    Fixture f;
    SettingsBindings b;
    int asked = 0;
    b.actions.toggleRail = [&] { ++asked; };
    std::unique_ptr<SettingsBlockView> view(makeBlockView(SettingsBlock::anywhere, f.inputs()));
    ASSERT_TRUE(dynamic_cast<AnywhereBlock*>(view.get()));
    view->render(b);
    EXPECT_FALSE(in<BrandToggle>(view.get(), QStringLiteral("kovra.access.anywhere")));
    EXPECT_TRUE(dynamic_cast<AnywhereBlock*>(view.get())->shown().empty());
    // The same view, drawn again once the tunnel was seen: the block is there.
    f.defaults.setBool("anywhereRailSeen", true);
    view->render(b);
    view->show();
    auto* toggle = in<BrandToggle>(view.get(), QStringLiteral("kovra.access.anywhere"));
    ASSERT_TRUE(toggle);
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(toggle->isOn()); // it moves only when the tunnel reports itself up
}

TEST(SettingsBlocks, PreviewsChooseTheirStyleAndLayOutByWidth)
{
    std::string selected = "bleed";
    ConnectPreviews previews(
        ThemeStore::shared(), "Studio", { { "bleed", "Curtain" }, { "rail", "Steps" }, { "ring", "Halo" } },
        [&] { return selected; }, [&](const std::string& tag) { selected = tag; });
    previews.resize(600, previews.heightForWidth(600));
    previews.show();
    QApplication::processEvents();
    const auto buttons = previews.buttons();
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0]->accessibleName(), QStringLiteral("Curtain connecting screen, selected"));
    EXPECT_EQ(buttons[2]->width(), 180);
    QTest::mouseClick(buttons[2], Qt::LeftButton);
    EXPECT_EQ(selected, "ring");
    buttons[2]->repaint();
    EXPECT_EQ(buttons[2]->accessibleName(), QStringLiteral("Halo connecting screen, selected"));
    previews.resize(450, previews.heightForWidth(450));
    QApplication::processEvents();
    EXPECT_EQ(buttons[2]->width(), 132);
    EXPECT_EQ(buttons[1]->y(), 0);
    previews.resize(300, previews.heightForWidth(300));
    QApplication::processEvents();
    EXPECT_GT(buttons[1]->y(), 0);
}
