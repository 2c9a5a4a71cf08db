// What the host's panel and the home window's band show a person on this platform: the texts
// through the widget boundary's rendering (the real panel and band on the real host controller),
// and the reason the host does not share when its media server is missing.
#include "app/host/curtain_windows.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/status_item.h"
#include "app/shell/theme_store.h"
#include "app/ui/home/host_band.h"
#include "app/ui/input/immersion_hud.h"
#include "app/ui/menubar/host_panel.h"
#include "app/ui/ribbon/glyph_reveal.h"
#include "app/viewer/picture/follow_me_badge.h"
#include "platform/sim/sim_permissions.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/painted_texts.h"
#include "support/temp_home.h"

#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <gtest/gtest.h>

#include <memory>

namespace kovra {
namespace {

using namespace std::chrono_literals;

struct ShownWordsTest : ::testing::Test {
    test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };
    std::unique_ptr<PlatformTextFilter> filter { PlatformTextFilter::install() };

    struct Leg : HostLeg {
        QCoro::Task<> shutdown() override { co_return; }
        QCoro::Task<> leaveRoomForQuit() override { co_return; }
    };

    // A host with no media server beside it nor installed; its LAN leg joins (or not) at once.
    HostController::Services services(bool legJoins)
    {
        HostController::Services s { defaults };
        s.log = [](const std::string&) {};
        s.quitLog = s.log;
        // Screen capture granted, as X11 grants it: the one thing missing is the media server.
        auto permissions = std::make_shared<platform::SimPermissions>();
        permissions->setScreenCapture(true);
        s.permissions = permissions;
        s.deviceId = "0123456789ab";
        s.serverDirectory = root / "bin";
        s.fallbackServer = root / "libexec/kovra-desktop/zadivur-server";
        s.loopbackOnly = true;
        s.serverPort = test::freeLoopbackPort();
        s.gatewayPort = test::freeLoopbackPort();
        s.hooks.startHealWatchdog = [] {};
        s.timings.serverSettle = 10ms;
        s.hooks.joinLeg = [legJoins](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> {
            co_return legJoins ? std::make_shared<Leg>() : nullptr;
        };
        return s;
    }

    // The text as painted: a grab sends the paint the widget boundary renders at.
    static QString shown(QWidget& window, QLabel* label)
    {
        window.grab();
        return label->text();
    }
};

TEST_F(ShownWordsTest, ThePanelAndTheBandSayWhyTheHostIsNotSharing)
{
    HostController host(services(false));
    HostPanelParts parts;
    parts.settings = defaults;
    HostPanel panel(host, theme, std::move(parts));
    ui::home::ThisMacBand band(host, theme, QStringLiteral("Mac mini"), {});
    panel.show();
    band.show();
    auto* subtitle = panel.findChild<QLabel*>(QStringLiteral("kovra.access.panelSubtitle"));
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(shown(band, band.textLine()),
        "This computer is not sharing: sharing is off until you start it. Select Let others reach it to start.");

    panel.findChild<QPushButton*>(QStringLiteral("kovra.access.startStop"))->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !host.missingPart().empty(); }, 5s)) << host.status();
    EXPECT_EQ(host.status(), "Not sharing: its media server (zadivur-server) is not installed");
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return shown(panel, subtitle)
                == "Not sharing: its media server (zadivur-server) is not installed";
        },
        5s))
        << subtitle->text().toStdString();
    EXPECT_EQ(shown(band, band.textLine()),
        "This computer is not sharing: its media server (zadivur-server) is not installed.");
}

TEST_F(ShownWordsTest, TheBandFadesBetweenCardAndLineWhenTheViewedStateChanges)
{
    HostController host(services(true));
    ui::home::ThisMacBand band(host, theme, QStringLiteral("Mac mini"), {});
    band.show();
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(band.graphicsEffect());
    ASSERT_TRUE(fade);
    EXPECT_EQ(band.swap()->targetObject(), fade);
    EXPECT_EQ(band.swap()->state(), QAbstractAnimation::Stopped) << "the first form comes at once";
    EXPECT_FALSE(fade->isEnabled());
    host.setPublishing(true);
    EXPECT_EQ(band.swap()->state(), QAbstractAnimation::Stopped) << "still the line";
    const struct {
        const char* what;
        int viewers;
        bool card;
        QString text;
    } swaps[] = {
        { "the first viewer", 1, true, QStringLiteral("1 device is viewing this computer right now") },
        { "the last viewer leaves", 0, false,
            QStringLiteral("This computer is sharing. Nobody is watching right now.") },
    };
    for (const auto& c : swaps) {
        SCOPED_TRACE(c.what);
        host.setViewers(c.viewers);
        ASSERT_EQ(band.swap()->state(), QAbstractAnimation::Running);
        EXPECT_EQ(band.swap()->duration(), 180);
        EXPECT_EQ(band.swap()->easingCurve().type(), QEasingCurve::InOutQuad);
        EXPECT_TRUE(fade->isEnabled());
        EXPECT_LT(fade->opacity(), 0.5) << "the new form starts faded";
        ASSERT_TRUE(test::pumpUntil([&] { return band.swap()->state() == QAbstractAnimation::Stopped; }, 5s));
        EXPECT_EQ(fade->opacity(), 1.0);
        EXPECT_FALSE(fade->isEnabled()) << "drawn as it is between swaps";
        EXPECT_EQ(band.fullCard(), c.card);
        EXPECT_EQ(shown(band, band.textLine()), c.text);
    }
    host.setViewers(1);
    ASSERT_TRUE(test::pumpUntil([&] { return band.swap()->state() == QAbstractAnimation::Stopped; }, 5s));
    host.setViewers(2);
    EXPECT_EQ(band.swap()->state(), QAbstractAnimation::Stopped) << "a count change keeps the card";
    EXPECT_TRUE(band.fullCard());
}

TEST_F(ShownWordsTest, TheSourceTextsAreShownInThisPlatformsWords)
{
    HostController host(services(true));
    HostPanel panel(host, theme, {});
    panel.show();
    auto* subtitle = panel.findChild<QLabel*>(QStringLiteral("kovra.access.panelSubtitle"));
    ASSERT_TRUE(subtitle);
    panel.findChild<QPushButton*>(QStringLiteral("kovra.access.startStop"))->click();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s));
    // The panel sets the source text; the person reads this platform's.
    // This host listens on loopback alone, so the header says only this computer reaches it.
    EXPECT_EQ(hostPanelSubtitle(host.phase(), 0, {}, {}, {}, host.loopbackOnly()), "Reachable only from this computer");
    EXPECT_EQ(shown(panel, subtitle), "Reachable only from this computer");

    // Placeholders, buttons, window titles; a widget kept verbatim (a device's name) is left alone.
    QWidget window;
    window.setWindowTitle(QStringLiteral("This computer"));
    auto* search = new QLineEdit(&window);
    search->setPlaceholderText(QStringLiteral("Find a device  (⌘K)"));
    auto* button = new QPushButton(QStringLiteral("⌃⌥⇧Esc gives your keyboard back"), &window);
    auto* name = new QLabel(QStringLiteral("Anna's Mac"), &window);
    PlatformTextFilter::keepWhole(name);
    auto* line = new QLabel(QStringLiteral("Anna's Mac is viewing this computer"), &window);
    PlatformTextFilter::keepVerbatim(line, { QStringLiteral("Anna's Mac") });
    window.show();
    window.grab();
    EXPECT_EQ(window.windowTitle(), "This computer");
    EXPECT_EQ(search->placeholderText(), "Find a device  (Super+K)");
    EXPECT_EQ(button->text(), "Ctrl+Alt+Shift+Esc gives your keyboard back");
    EXPECT_EQ(name->text(), "Anna's Mac");
    EXPECT_EQ(line->text(), "Anna's Mac is viewing this computer");

    // A heading set in capitals is rendered before it is raised (the tray panel's phone card).
    SectionLabel heading(QStringLiteral("On your iPhone"), theme);
    EXPECT_EQ(heading.text(), "ON YOUR PHONE");
}

// The Mac words and key glyphs among painted texts, a device's or person's `names` left out.
QStringList macWordsIn(const QStringList& painted, const QStringList& names = {})
{
    static const QRegularExpression mac(
        QStringLiteral("\\bMac(s?)\\b(?!\\s+(?:mini|Pro|Studio)\\b)|iPhone|[\u2318\u2325\u2303\u21e7]"));
    QStringList found;
    for (QString text : painted) {
        for (const QString& name : names)
            text.remove(name);
        if (mac.match(text).hasMatch())
            found << text;
    }
    return found;
}

// The texts the app paints itself (the live pill, the curtain, the badges, the ribbon's key chip,
// the tray's tool tip) read in this platform's words too, the names in them as they are.
TEST_F(ShownWordsTest, TheTextsPaintedByHandAreInThisPlatformsWords)
{
    HostController host(services(true));
    HostPanel panel(host, theme, {});
    panel.resize(360, 600);
    panel.show();
    panel.findChild<QPushButton*>(QStringLiteral("kovra.access.startStop"))->click();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s));
    QCoreApplication::processEvents();
    const QStringList panelTexts = test::paintedTexts(panel);
    // The header may wrap it over two painted lines.
    EXPECT_TRUE(panelTexts.join(QLatin1Char(' ')).contains(QStringLiteral("Reachable only from this computer")))
        << panelTexts.join(" | ").toStdString();
    EXPECT_TRUE(macWordsIn(panelTexts).isEmpty()) << panelTexts.join(" | ").toStdString();

    CurtainWindow curtain(QGuiApplication::primaryScreen(), "Anna's Mac");
    curtain.resize(1280, 720);
    const QStringList curtainTexts = test::paintedTexts(curtain);
    EXPECT_TRUE(curtainTexts.contains(QStringLiteral("This computer's screen is hidden")))
        << curtainTexts.join(" | ").toStdString();
    EXPECT_TRUE(macWordsIn(curtainTexts, { QStringLiteral("Anna's Mac") }).isEmpty())
        << curtainTexts.join(" | ").toStdString();

    ui::LeaseShadeBadge pending(
        theme, "Studio Mac", { viewer::control::LeaseShade::Kind::pending, std::nullopt }, {});
    pending.resize(600, 120);
    const QStringList badgeTexts = test::paintedTexts(pending);
    EXPECT_TRUE(badgeTexts.contains(QStringLiteral("Studio Mac is coming to this computer.")))
        << badgeTexts.join(" | ").toStdString();

    ui::GlyphReveal reveal;
    reveal.setTexts(
        QStringLiteral("Zoom to fit"), QStringLiteral("Fit the computer's screen"), QStringLiteral("⌘9"));
    const QStringList revealTexts = test::paintedTexts(reveal);
    EXPECT_TRUE(revealTexts.contains(QStringLiteral("Super+9"))) << revealTexts.join(" | ").toStdString();
    EXPECT_TRUE(macWordsIn(revealTexts).isEmpty()) << revealTexts.join(" | ").toStdString();

    ui::ImmersionHUD hud(theme);
    hud.setText(*ui::ImmersionHUD::message(viewer::CaptureLevel::immersive, "Studio Mac", std::nullopt),
        { QStringLiteral("Studio Mac") });
    hud.resize(hud.sizeHint());
    const QStringList hudTexts = test::paintedTexts(hud);
    EXPECT_TRUE(hudTexts.join(' ').contains(QStringLiteral("Immersive on Studio Mac")))
        << hudTexts.join(" | ").toStdString();
    EXPECT_TRUE(macWordsIn(hudTexts, { QStringLiteral("Studio Mac") }).isEmpty())
        << hudTexts.join(" | ").toStdString();

    SimStatusItem tray;
    tray.setToolTip(QStringLiteral("Kovra Desktop — 1 device is viewing this computer"));
    EXPECT_EQ(tray.toolTip().toStdString(), "Kovra Desktop — 1 device is viewing this computer");
}

} // namespace
} // namespace kovra
