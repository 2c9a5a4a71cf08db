// Offscreen grabs of the Connect, Picture, Updates & Help, Keyboard, Windows, Access and Your
// usage panes' blocks over a sample record, one column 640 wide on the window's ground; the
// pictures go to KOVRA_SETTINGS_GRABS when set (else a temporary folder) for a person to look at.
#include "app/settings/blocks/block_draw.h"
#include "app/settings/settings_ia.h"
#include "app/settings/shell/settings_view.h"
#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace kovra;
using namespace kovra::settings;

namespace {

SettingsBindings sample()
{
    SettingsBindings b;
    for (auto* flag : { &b.updateMaster, &b.updAutoCheck, &b.updAutoDownload, &b.updAutoInstall,
             &b.lanEnabled, &b.hostShareable, &b.hostIsolated, &b.launchAtLogin, &b.autoStart,
             &b.plugInScreen, &b.pinnedChrome, &b.sharedClipboard, &b.defaultConstantFPS, &b.captureGestures,
             &b.fullscreenDefault, &b.offerAppleEngine, &b.nativeMacLAN, &b.execEnabled, &b.tunnelEnabled,
             &b.coherenceEnabled, &b.usageHidden })
        *flag = Binding<bool>::held(true);
    b.usageHidden = Binding<bool>::held(false);
    b.hostAddress = QStringLiteral("http://192.168.1.20:7883");
    b.launchNeedsApproval = true;
    b.plugInAvailable = false;
    b.plugInLastEvent = QStringLiteral("iPad recognised 2 min ago");
    b.pendingUpdate = QStringLiteral("2.4.1");
    b.updateStatus = QStringLiteral("Checked just now.");
    b.connectCardStyle = Binding<QString>::held(QStringLiteral("ring"));
    b.connectStyles = connectStyleOptions();
    b.localMacName = QStringLiteral("Studio");
    b.defaultQuality = Binding<QString>::held(QStringLiteral("autoSharp"));
    b.qualityOptions = qualityOptionList();
    b.defaultBudget = Binding<int>::held(0);
    b.budgetLadder = { 3, 5, 7, 10, 15, 20, 25, 30, 35, 40, 45, 50 };
    b.captureLevel = Binding<QString>::held(QStringLiteral("immersive"));
    b.captureOptions = { { "off", "Typing only", "Only typing reaches the computer you are driving." },
        { "shortcuts", "System keys", "System shortcuts go across too." },
        { "immersive", "Immersive", "Every key and gesture goes to the computer you are driving." } };
    b.captureAbsorbing = true;
    b.accessibilityTrusted = false;
    b.dictationSource = Binding<QString>::held(QStringLiteral("thisMac"));
    b.dictationOptions = dictationOptionList();
    b.micSource = Binding<QString>::held(QStringLiteral("farMacsOwn"));
    b.micOptions = micOptionList();
    b.keysThatStayHere = Binding<QString>::held(QStringLiteral("63:0"));
    b.detectedDictation = QStringLiteral("Wispr Flow listens for \u2303Space.");
    SettingsBindings::Shortcut release;
    release.id = QStringLiteral("releaseCapture");
    release.title = QStringLiteral("Release keyboard capture");
    release.detail
        = QStringLiteral("Hands every key back to this computer. Works at every level, so you are never stuck.");
    release.chord = QStringLiteral("\u2303\u2325\u21e7Esc");
    release.defaultChord = release.chord;
    SettingsBindings::Shortcut lock = release;
    lock.id = QStringLiteral("toggleLock");
    lock.title = QStringLiteral("Lock or unlock the keyboard");
    lock.detail = QStringLiteral(
        "Sends every key to the computer you are driving, Ctrl+Q included, until you press it again.");
    lock.chord = QStringLiteral("\u2303\u2325\u2318L");
    lock.isDefault = false;
    lock.defaultChord = QStringLiteral("\u2303\u2325\u21e7K");
    b.shortcuts = { release, lock };
    b.sessionWindows = Binding<QString>::held(QStringLiteral("tabs"));
    b.railUp = true;
    b.railAddress = QStringLiteral("10.77.0.2");
    b.pulledWindows = { { QStringLiteral("Studio#42"), QStringLiteral("Notes"), QStringLiteral("Groceries"),
        QStringLiteral("org.example.Notes"), {} } };
    b.supportCode = QStringLiteral("K7-4QX9");
    b.diagNote = Binding<QString>::held(QString());
    b.buildLabel = QStringLiteral("v1.0.0 (100) \u00b7 Dec 29, 2026 at 7am");
    for (int i = 0; i < 12; ++i)
        b.usage.rows.push_back(
            { "c" + std::to_string(i), "Ribbon control " + std::to_string(i), "ribbon", i % 3, i, 2 * i });
    b.usage.unused = { "Send Clipboard", "Fit to Window" };
    b.usage.coverageDays = 12;
    b.usage.sessionsWeek = 3;
    b.usage.sessionsMonth = 11;
    b.usage.sessionsYear = 40;
    b.usage.medianFirstPictureMs = 1234;
    return b;
}

} // namespace

TEST(SettingsBlocksGrab, EveryPaneOfTheseBlocksDrawsOnTheWindowGround)
{
    test::TempHome home;
    platform::Defaults::standard().setBool("anywhereRailSeen", true);
    QTemporaryDir scratch;
    const QString folder = qEnvironmentVariableIsSet("KOVRA_SETTINGS_GRABS")
        ? qEnvironmentVariable("KOVRA_SETTINGS_GRABS")
        : scratch.path();
    QDir().mkpath(folder);
    SettingsTips tips;
    const SettingsBindings b = sample();
    for (const auto& section : SettingsSection::byTask()) {
        if (section.id == "account")
            continue;
        QWidget column;
        column.setAutoFillBackground(true);
        QPalette palette = column.palette();
        palette.setColor(QPalette::Window, Brand::bg());
        column.setPalette(palette);
        auto* v = new QVBoxLayout(&column);
        v->setContentsMargins(24, 24, 24, 24);
        v->setSpacing(16);
        for (SettingsBlock block : section.blocks) {
            auto* view = makeBlockView(block,
                { { ThemeStore::shared(), tips }, platform::Defaults::standard(), nullptr, nullptr, {} });
            EXPECT_FALSE(dynamic_cast<PlaceholderBlockView*>(view)) << rawValue(block);
            view->render(b);
            v->addWidget(view);
        }
        v->addStretch(1);
        column.resize(640, column.sizeHint().height());
        column.show();
        QApplication::processEvents();
        column.resize(
            640, column.heightForWidth(640) > 0 ? column.heightForWidth(640) : column.sizeHint().height());
        QApplication::processEvents();
        const QImage shot = column.grab().toImage();
        EXPECT_GT(shot.height(), 200) << section.id;
        EXPECT_TRUE(
            shot.save(folder + QStringLiteral("/pane-") + section.idString() + QStringLiteral(".png")));
    }
}

TEST(SettingsBlocksGrab, ThePanesInTheWindowAtItsSizesAndInTwoSchemes)
{
    test::TempHome home;
    QTemporaryDir scratch;
    const QString folder = qEnvironmentVariableIsSet("KOVRA_SETTINGS_GRABS")
        ? qEnvironmentVariable("KOVRA_SETTINGS_GRABS")
        : scratch.path();
    QDir().mkpath(folder);
    const QString before = ThemeStore::shared().schemeID();
    SettingsServices services;
    services.theme = &ThemeStore::shared();
    services.defaults = platform::Defaults::standard();
    for (const char* scheme : { "kovra", "ember" }) {
        ThemeStore::shared().select(QString::fromLatin1(scheme));
        for (const QSize size : { QSize(860, 640), QSize(720, 480) }) {
            SettingsView view(services, false);
            view.resize(size);
            view.show();
            for (const auto& section : SettingsSection::byTask()) {
                if (section.id == "account")
                    continue;
                view.setPane(section.idString());
                for (int i = 0; i < 3; ++i)
                    QApplication::processEvents();
                const QImage shot = view.grab().toImage();
                EXPECT_EQ(shot.size(), size);
                // The pane's header card and blocks draw over the ground: more than one colour.
                EXPECT_NE(shot.pixel(size.width() / 2, 60), shot.pixel(size.width() - 5, size.height() - 5))
                    << section.id;
                shot.save(QStringLiteral("%1/window-%2-%3x%4-%5.png")
                              .arg(folder, section.idString())
                              .arg(size.width())
                              .arg(size.height())
                              .arg(QString::fromLatin1(scheme)));
            }
        }
    }
    ThemeStore::shared().select(before);
}
