// The update-ready card on the whole road: kovra-desktop installed into ~/.local/opt of a temporary
// home with automatic installs off, the cloud stand-in serving signed releases. A check holds
// 9.1.0 and the card opens by itself on a private Xvfb (its grab kept in "update-card-grabs" beside
// the test program); Escape is the person's Later, which holds it: the copy keeps running. 9.2.0 is
// published, held, its card opens, a click on Install Now swaps the signed build in and the new
// copy says "Updated to v9.2.0".
#include "platform/defaults.h"
#include "platform/paths.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"
#include "update_fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QRect>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <csignal>

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace kovra::test::update;
using kovra::test::pumpUntil;

// The frame of the top-level window whose title begins with `title` on `display`, from xwininfo's
// tree (the window system adds the application's name).
std::optional<QRect> cardWindowTitled(const std::string& display, const std::string& title)
{
    const std::string tree = run("xwininfo", { "-display", display, "-root", "-tree" }).standardOutput;
    const QRegularExpression line(QStringLiteral("(0x[0-9a-f]+) \"")
        + QRegularExpression::escape(QString::fromStdString(title))
        + QStringLiteral("[^\"]*\".*\\s(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
    const auto m = line.match(QString::fromStdString(tree));
    if (!m.hasMatch())
        return std::nullopt;
    return QRect(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
}

QImage rootGrab(const std::string& display, const fs::path& file)
{
    run("import", { "-display", display, "-window", "root", file.string() });
    return QImage(QString::fromStdString(file.string()));
}

// The centre of the accent-filled button in the card's lower part (its only saturated pixels).
std::optional<QPoint> accentButtonIn(const QImage& screen, const QRect& card)
{
    long sumX = 0, sumY = 0, count = 0;
    for (int y = card.center().y(); y < card.bottom(); ++y)
        for (int x = card.left(); x < card.right(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            if (std::max({ c.red(), c.green(), c.blue() }) - std::min({ c.red(), c.green(), c.blue() })
                > 80) {
                sumX += x;
                sumY += y;
                ++count;
            }
        }
    if (count < 200)
        return std::nullopt;
    return QPoint(int(sumX / count), int(sumY / count));
}

TEST(UpdateCardRoundTrip, TheCardOpensByItselfLaterHoldsAndInstallNowSwaps)
{
    test::TempHome home;
    const fs::path root = home.path().toStdString();
    const fs::path installed = root / ".local/opt/kovra-desktop";
    ASSERT_TRUE(run("cmake",
        { "--install", KOVRA_BUILD_DIR "/programs/kovra-desktop", "--prefix", installed.string(), "--strip" })
                    .status.succeeded());

    const TestKey key = makeKey(root / "keys");
    FeedServer feed(root);
    const fs::path releases = root / "releases";
    const auto first = signUpdate(key, installed, releases, feed.base() + "/updates", "9.1.0", "2");
    ASSERT_TRUE(first.is_object());
    feed.server->updateFolder = releases.string();
    feed.server->updateFeed = first;

    const platform::Defaults settings = platform::Defaults::standard();
    settings.setString("cloud.updateFeedBase", feed.base());
    settings.setBool("cloud.allowPlainForTests", true);
    settings.setString("update.testPublicKey", key.publicHex);
    settings.setBool("autostart2", false);
    // The person installs updates themselves: a check holds the build and the card asks.
    settings.setBool("VQUpdateAutoInstall", false);

    test::XvfbServer xvfb(1024, 768);
    ASSERT_FALSE(xvfb.display().empty());
    auto environment = platform::currentEnvironment();
    environment["DISPLAY"] = xvfb.display();
    environment.erase("QT_QPA_PLATFORM");
    const auto bus = run("dbus-daemon", { "--session", "--fork", "--print-address=1", "--print-pid=1" });
    ASSERT_TRUE(bus.status.succeeded()) << bus.standardOutput;
    const pid_t busPid = std::stoi(bus.standardOutput.substr(bus.standardOutput.find('\n') + 1));
    struct BusStop {
        pid_t pid;
        ~BusStop() { ::kill(pid, SIGTERM); }
    } busStop { busPid };
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.standardOutput.substr(0, bus.standardOutput.find('\n'));
    const fs::path exe = installed / "bin/kovra-desktop";
    const fs::path log = root / "copy.log";
    auto copy = platform::ChildProcess::start({ .program = exe.string(),
        .environment = environment,
        .standardOutput = platform::ChildOutput::discard,
        .outputFile = log });
    struct CopyStop {
        fs::path exe;
        ~CopyStop()
        {
            for (const pid_t pid : copiesOf(exe))
                ::kill(pid, SIGKILL);
        }
    } copyStop { exe };
    const auto said = [&](const std::string& text) { return readText(log).find(text) != std::string::npos; };
    // Asks for a check until the copy hears it (at most 60 tries).
    const auto check = [&] {
        const std::size_t before = readText(log).size();
        for (int i = 0; i < 60; ++i) {
            run("dbus-send",
                { "--session", "--type=signal", "/vqupdate/kovra_my_mac",
                    "vqupdate.kovra_my_mac.checkForUpdates" },
                environment);
            if (pumpUntil(
                    [&] {
                        return readText(log).find(
                                   "[VQUpdate] background check requested by notification", before)
                            != std::string::npos;
                    },
                    std::chrono::milliseconds(500)))
                return true;
        }
        return false;
    };
    const QString grabs = QCoreApplication::applicationDirPath() + "/update-card-grabs";
    QDir().mkpath(grabs);

    // 9.1.0 held: its card opens by itself, with the version and both buttons in the app's look.
    ASSERT_TRUE(check()) << readText(log);
    std::optional<QRect> card;
    ASSERT_TRUE(pumpUntil(
        [&] { return (card = cardWindowTitled(xvfb.display(), "Kovra 9.1.0 is ready")).has_value(); },
        std::chrono::seconds(120)))
        << readText(log) << run("xwininfo", { "-display", xvfb.display(), "-root", "-tree" }).standardOutput;
    pumpUntil([] { return false; }, std::chrono::milliseconds(500)); // drawn
    const QImage shown = rootGrab(xvfb.display(), root / "card.png");
    ASSERT_FALSE(shown.isNull());
    EXPECT_TRUE(shown.copy(*card).save(grabs + "/update-ready-card-on-xvfb.png"));
    ASSERT_TRUE(accentButtonIn(shown, *card)) << "no Install Now button drawn in the card";
    EXPECT_FALSE(said("card not opened")) << readText(log);

    // Escape is the person's Later: the build is held, the copy keeps running at 9.0.
    const std::string id
        = run("xdotool", { "search", "--name", "^Kovra 9\\.1\\.0 is ready" }, environment).standardOutput;
    ASSERT_FALSE(id.empty());
    run("xdotool", { "windowfocus", "--sync", id.substr(0, id.find('\n')) }, environment);
    run("xdotool", { "key", "Escape" }, environment);
    ASSERT_TRUE(pumpUntil([&] { return said("relaunch snoozed 10 min (1 of 2): Later on the update card"); },
        std::chrono::seconds(20)))
        << readText(log);
    EXPECT_TRUE(pumpUntil(
        [&] { return !cardWindowTitled(xvfb.display(), "Kovra 9.1.0 is ready"); }, std::chrono::seconds(10)));
    pumpUntil([] { return false; }, std::chrono::seconds(3));
    EXPECT_FALSE(copy->poll().has_value()) << "Later ended the copy\n" << readText(log);
    EXPECT_EQ(feed.server->archiveDownloads, 1);
    EXPECT_EQ(readText(installed / "share/kovra-desktop/bundle.info").find("9.1.0"), std::string::npos);

    // 9.2.0 held: a new card; a click on Install Now swaps the signed build in.
    const auto second = signUpdate(key, installed, releases, feed.base() + "/updates", "9.2.0", "3");
    ASSERT_TRUE(second.is_object());
    feed.server->updateFeed = second;
    ASSERT_TRUE(check()) << readText(log);
    ASSERT_TRUE(pumpUntil(
        [&] { return (card = cardWindowTitled(xvfb.display(), "Kovra 9.2.0 is ready")).has_value(); },
        std::chrono::seconds(120)))
        << readText(log);
    pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    const auto button = accentButtonIn(rootGrab(xvfb.display(), root / "card2.png"), *card);
    ASSERT_TRUE(button);
    run("xdotool", { "mousemove", std::to_string(button->x()), std::to_string(button->y()), "click", "1" },
        environment);
    ASSERT_TRUE(pumpUntil([&] { return copy->poll().has_value(); }, std::chrono::seconds(60)))
        << readText(log);
    const fs::path updaterLog = platform::Paths::logs() / "kovra-desktop-updater.log";
    ASSERT_TRUE(pumpUntil([&] { return readText(updaterLog).find("relaunched OK") != std::string::npos; },
        std::chrono::seconds(60)))
        << readText(updaterLog);
    EXPECT_NE(
        readText(updaterLog).find("] installed " + installed.string() + " (build 3)"), std::string::npos)
        << readText(updaterLog);
    EXPECT_NE(
        readText(installed / "share/kovra-desktop/bundle.info").find("CFBundleShortVersionString=9.2.0"),
        std::string::npos);
    EXPECT_TRUE(pumpUntil(
        [&] {
            return run("xwininfo", { "-display", xvfb.display(), "-root", "-tree" })
                       .standardOutput.find("\"Updated to v9.2.0")
                != std::string::npos;
        },
        std::chrono::seconds(60)));
}

} // namespace
} // namespace kovra
