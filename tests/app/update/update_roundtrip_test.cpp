// The whole road on this machine: kovra-desktop installed with `cmake --install` into
// ~/.local/opt/kovra-desktop of a temporary home, a newer release made with scripts/sign-update
// and a test key, the cloud stand-in serving it; the installed copy checks, downloads, verifies,
// swaps itself and relaunches, and the new copy shows "Updated to v…" on a private Xvfb.
#include "platform/defaults.h"
#include "platform/paths.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"
#include "update_fixtures.h"

#include <QImage>
#include <gtest/gtest.h>

#include <csignal>

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace kovra::test::update;
using kovra::test::pumpUntil;

TEST(UpdateRoundTrip, AnInstalledCopyUpdatesItselfAndSaysSo)
{
    test::TempHome home;
    const fs::path root = home.path().toStdString();
    const fs::path installed = root / ".local/opt/kovra-desktop";
    ASSERT_TRUE(run("cmake",
        { "--install", KOVRA_BUILD_DIR "/programs/kovra-desktop", "--prefix", installed.string(), "--strip" })
                    .status.succeeded());
    ASSERT_TRUE(fs::exists(installed / "share/kovra-desktop/bundle.info"));

    const TestKey key = makeKey(root / "keys");
    FeedServer feed(root);
    const fs::path releases = root / "releases";
    const auto entry = signUpdate(key, installed, releases, feed.base() + "/updates", "9.1.0", "2");
    ASSERT_TRUE(entry.is_object());
    feed.server->updateFolder = releases.string();
    feed.server->updateFeed = entry;

    const platform::Defaults settings = platform::Defaults::standard();
    settings.setString("cloud.updateFeedBase", feed.base());
    settings.setBool("cloud.allowPlainForTests", true);
    settings.setString("update.testPublicKey", key.publicHex);
    settings.setString("update.changelogURL", "https://kovradesktop.app/changelog");
    settings.setBool("autostart2", false);

    test::XvfbServer xvfb(1024, 768);
    ASSERT_FALSE(xvfb.display().empty());
    auto environment = platform::currentEnvironment();
    environment["DISPLAY"] = xvfb.display();
    environment.erase("QT_QPA_PLATFORM");
    // A session bus of the test's own: the check is asked for with the updater's D-Bus signal.
    const auto bus = run("dbus-daemon", { "--session", "--fork", "--print-address=1", "--print-pid=1" });
    ASSERT_TRUE(bus.status.succeeded()) << bus.standardOutput;
    const std::string busAddress = bus.standardOutput.substr(0, bus.standardOutput.find('\n'));
    const pid_t busPid = std::stoi(bus.standardOutput.substr(bus.standardOutput.find('\n') + 1));
    struct BusStop {
        pid_t pid;
        ~BusStop() { ::kill(pid, SIGTERM); }
    } busStop { busPid };
    environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    const fs::path exe = installed / "bin/kovra-desktop";
    auto first = platform::ChildProcess::start({ .program = exe.string(),
        .environment = environment,
        .standardOutput = platform::ChildOutput::discard,
        .outputFile = root / "first-run.log" });

    // Asked until the copy listens (at most 60 tries); it checks at once, then quits for the swap.
    bool asked = false;
    for (int i = 0; i < 60 && !asked; ++i) {
        run("dbus-send",
            { "--session", "--type=signal", "/vqupdate/kovra_my_mac",
                "vqupdate.kovra_my_mac.checkForUpdates" },
            environment);
        asked = pumpUntil(
            [&] {
                return readText(root / "first-run.log")
                           .find("[VQUpdate] background check requested by notification")
                    != std::string::npos;
            },
            std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(asked) << readText(root / "first-run.log");
    ASSERT_TRUE(pumpUntil([&] { return first->poll().has_value(); }, std::chrono::seconds(120)))
        << readText(root / "first-run.log");
    EXPECT_GE(feed.server->archiveDownloads, 1);

    const fs::path updaterLog = platform::Paths::logs() / "kovra-desktop-updater.log";
    ASSERT_TRUE(pumpUntil([&] { return readText(updaterLog).find("relaunched OK") != std::string::npos; },
        std::chrono::seconds(60)))
        << readText(updaterLog);
    const std::string log = readText(updaterLog);
    const std::string pid = std::to_string(first->pid());
    for (const std::string& line :
        std::vector<std::string> { "[swap pid " + pid + "] pid " + pid + " exited after ",
            "] installed " + installed.string() + " (build 2)",
            "] verified: a bundle is present at " + installed.string(), "] relaunched OK (attempt " })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(
        readText(installed / "share/kovra-desktop/bundle.info").find("CFBundleShortVersionString=9.1.0"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(installed.string() + ".old"));

    // The new copy runs and shows its toast on the display, bottom right.
    const auto copies = copiesOf(exe);
    ASSERT_EQ(copies.size(), 1u);
    const bool shown = pumpUntil(
        [&] {
            return run("xwininfo", { "-display", xvfb.display(), "-root", "-tree" })
                       .standardOutput.find("\"Updated to v9.1.0")
                != std::string::npos;
        },
        std::chrono::seconds(60));
    const fs::path shot = root / "updated-toast.png";
    const auto grab = run("import", { "-display", xvfb.display(), "-window", "root", shot.string() });
    if (const char* keep = std::getenv("KOVRA_KEEP_UPDATE_SHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    ::kill(copies.front(), SIGTERM);
    pumpUntil([&] { return copiesOf(exe).empty(); }, std::chrono::seconds(20));
    ASSERT_TRUE(shown) << readText(updaterLog);
    ASSERT_TRUE(grab.status.succeeded()) << grab.standardOutput;
    const QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull());
    // Xvfb's root is black: the toast's card covers the bottom-right corner, 24 px in.
    int lit = 0;
    for (int y = image.height() - 80; y < image.height() - 24; ++y)
        for (int x = image.width() - 260; x < image.width() - 24; ++x)
            lit += (image.pixel(x, y) & 0xffffff) != 0 ? 1 : 0;
    EXPECT_GT(lit, 500);
    // The updated copy says it is the new version: its marker was taken and not counted as failed.
    const std::string stored = readText(settings.file());
    EXPECT_EQ(stored.find("VQUpdateJustUpdatedTo"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("VQUpdateSwapFailCount"), std::string::npos) << stored;
}

} // namespace
} // namespace kovra
