// The connect card on a real display: its QR code decodes (zbarimg) to the pairing link, the copy
// buttons put their text on the X clipboard (xclip) and their check mark goes back, and "Reset
// pairing" gives a new link.
#include "app/account/lan_auth.h"
#include "app/shell/elided_label.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/connect_card.h"
#include "host/quiet_host.h"
#include "support/free_port.h"
#include "support/temp_home.h"
#include "x11/tray_support.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Runs a tool while this process's loop goes on (xclip asks this process for the clipboard).
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    test::pumpUntil([&] { return p.state() == QProcess::NotRunning; }, 10s);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(ConnectCardOnX, QrDecodesToTheLinkCopiesReachTheClipboardAndResetRenews)
{
    const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
    const QString xclip = QStandardPaths::findExecutable("xclip");
    if (!test::onXvfbDisplay() || zbarimg.isEmpty() || xclip.isEmpty())
        GTEST_SKIP() << "needs Xvfb, zbarimg (zbar-tools) and xclip";
    test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };
    // Not on loopback alone, so the phone's section is offered; the host is never started here,
    // so nothing listens.
    auto services = test::quietHostServices(defaults);
    services.loopbackOnly = false;
    HostController host(std::move(services));
    const auto secret
        = [&] { return LanAuth::secret(defaults, LanAuth::mirrorFile(), [](const std::string&) {}); };

    ConnectCard card(host, theme, secret);
    card.show();
    EXPECT_FALSE(card.findChild<QLabel*>("kovra.access.phoneUnreachable")->isVisible());
    const QString first = card.pairingLink();
    EXPECT_TRUE(first.contains(QString::fromStdString(secret()))) << "the link carries the current secret";

    QTemporaryDir dir;
    const auto decoded = [&] {
        const QString file = dir.filePath("qr.png");
        card.findChild<QLabel*>("kovra.access.pairingQR")->pixmap().save(file);
        return run(zbarimg, { "--raw", "-q", file });
    };
    EXPECT_EQ(decoded(), first);

    // Copy the phone address: the X clipboard holds exactly it; the mark goes back after 1.2 s.
    card.findChild<QPushButton*>("kovra.access.copyPhoneURL")->click();
    EXPECT_TRUE(card.copied());
    EXPECT_EQ(card.findChild<QPushButton*>("kovra.access.copyPhoneURL")->text(), "✓");
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return run(xclip, { "-o", "-selection", "clipboard" }) == QString::fromStdString(host.phoneURL());
        },
        5s));
    EXPECT_TRUE(test::pumpUntil([&] { return !card.copied(); }, 3s));
    EXPECT_EQ(card.findChild<QPushButton*>("kovra.access.copyPhoneURL")->text(), "Copy");

    // Reset pairing: a new secret, a new link, a new picture.
    card.findChild<QPushButton*>("kovra.access.resetPairing")->click();
    EXPECT_NE(card.pairingLink(), first);
    EXPECT_EQ(decoded(), card.pairingLink());
}

// On loopback alone a phone reaches nothing: the card says why in place of the phone's address and
// code; the browser link (this computer's own browser) is still offered and copied whole.
TEST(ConnectCardOnX, OnLoopbackAloneThePhoneIsToldWhyNotAndTheBrowserLinkCopies)
{
    const QString xclip = QStandardPaths::findExecutable("xclip");
    if (!test::onXvfbDisplay() || xclip.isEmpty())
        GTEST_SKIP() << "needs Xvfb and xclip";
    test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };
    auto services = test::quietHostServices(defaults);
    services.loopbackOnly = true;
    services.gatewayPort = test::freeLoopbackPort();
    HostController host(std::move(services));
    const auto secret
        = [&] { return LanAuth::secret(defaults, LanAuth::mirrorFile(), [](const std::string&) {}); };

    ConnectCard card(host, theme, secret);
    card.show();
    auto* why = card.findChild<QLabel*>("kovra.access.phoneUnreachable");
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->isVisible());
    // Where that is set, in words: the settings file, and no switch in Settings.
    EXPECT_TRUE(why->text().contains("settings file (KovraDesktop.ini)")) << why->text().toStdString();
    EXPECT_TRUE(why->text().contains("Settings has no switch for it")) << why->text().toStdString();
    EXPECT_FALSE(card.findChild<QLabel*>("kovra.access.phoneURL")->isVisible());
    // The code stays for another copy on this computer, and the text says so.
    EXPECT_TRUE(card.findChild<QLabel*>("kovra.access.pairingQR")->isVisible());
    EXPECT_TRUE(why->text().contains("another copy of Kovra on this computer")) << why->text().toStdString();
    EXPECT_FALSE(card.findChild<QPushButton*>("kovra.access.copyPhoneURL")->isVisible());

    // The viewer page's gateway runs (on loopback): the browser link with its PIN is copied whole.
    auto* browserLink = card.findChild<QLabel*>("kovra.access.browserLink");
    EXPECT_FALSE(browserLink->isVisible()) << "no browser section before the gateway runs";
    host.startWebViewer();
    ASSERT_TRUE(host.webURL() && host.webPIN());
    EXPECT_TRUE(browserLink->isVisible());
    const QString link = QString::fromStdString(*host.webURL() + "/?pin=" + *host.webPIN());
    card.findChild<QPushButton*>("kovra.access.copyBrowserLink")->click();
    EXPECT_TRUE(card.copied());
    EXPECT_TRUE(test::pumpUntil([&] { return run(xclip, { "-o", "-selection", "clipboard" }) == link; }, 5s));
    EXPECT_TRUE(test::pumpUntil([&] { return !card.copied(); }, 3s));
}

// On a network the page is offered by name and by the host's LAN address: a ".local" name does
// not resolve where no multicast DNS runs, the address does. Each copies whole.
TEST(ConnectCardOnX, TheBrowserLinkIsOfferedByNameAndByAddress)
{
    const QString xclip = QStandardPaths::findExecutable("xclip");
    if (!test::onXvfbDisplay() || xclip.isEmpty())
        GTEST_SKIP() << "needs Xvfb and xclip";
    test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };
    auto services = test::quietHostServices(defaults);
    services.loopbackOnly = false;
    services.gatewayPort = test::freeLoopbackPort();
    const std::string port = std::to_string(services.gatewayPort);
    HostController host(std::move(services));
    // The LAN address the gateway serves on; loopback stands in for it, as nothing leaves here.
    host.setLanIP("127.0.0.1");
    const auto secret
        = [&] { return LanAuth::secret(defaults, LanAuth::mirrorFile(), [](const std::string&) {}); };

    ConnectCard card(host, theme, secret);
    card.show();
    host.startWebViewer();
    ASSERT_TRUE(host.webURL() && host.webPIN());
    // The lines shorten in their middle where the card is narrower than them; what they offer is
    // their whole text.
    auto* byName = card.findChild<ui::home::ElidedLabel*>("kovra.access.browserLink");
    auto* byAddress = card.findChild<ui::home::ElidedLabel*>("kovra.access.browserAddressLink");
    ASSERT_TRUE(byName && byAddress);
    EXPECT_TRUE(byName->isVisible());
    EXPECT_TRUE(byName->fullText().contains(".local:" + QString::fromStdString(port)))
        << byName->fullText().toStdString();
    ASSERT_TRUE(byAddress->isVisible()) << "only the .local name was offered";
    const QString address = QString::fromStdString("http://127.0.0.1:" + port + "/?pin=" + *host.webPIN());
    EXPECT_EQ(byAddress->fullText(), address);
    card.findChild<QPushButton*>("kovra.access.copyBrowserAddressLink")->click();
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return run(xclip, { "-o", "-selection", "clipboard" }) == address;
        },
        5s));
    EXPECT_TRUE(test::pumpUntil([&] { return !card.copied(); }, 3s));
}

} // namespace
} // namespace kovra
