// The check's decision over a feed the cloud stand-in serves, with the download and the swap
// recorded instead of run, and the install entries on a manual clock (the retry's 300 s).
#include "app/shell/quit_sequence.h"
#include "app/update/update_error.h"
#include "app/update/update_feed_identity.h"
#include "app/update/update_launch.h"
#include "app/update/vq_update.h"
#include "kovra_build_paths.h"
#include "platform/main_thread_call.h"
#include "platform/thread_handover.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "update_fixtures.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace kovra::test::update;

nlohmann::json feedRecord(
    const std::string& version, std::int64_t build, nlohmann::json extra = nlohmann::json::object())
{
    nlohmann::json record = { { "version", version }, { "build", build },
        { "url", "http://127.0.0.1:9/updates/kovra-desktop.zip" }, { "sha256", std::string(64, 'b') } };
    for (const auto& [key, value] : extra.items())
        record[key] = value;
    return record;
}

// One updater over a temporary home, its install folder in ~/.local/opt, the stand-in's feed.
struct Harness {
    test::TempHome home;
    fs::path root = home.path().toStdString();
    FeedServer feed { root };
    fs::path bundle = root / ".local/opt/kovra-desktop";
    platform::Defaults defaults = platform::Defaults::standard();
    std::vector<std::string> statuses, logs, alerts, announced, downloads, shims, justUpdated;
    std::vector<std::function<void()>> later; // the manual clock: what runs 300 s on
    int terminations = 0;
    bool mustNot = false, defer = false, confirm = false;
    int downloadError = 0; // 1: "download failed", 2: another app's build
    int shimFailures = 0; // starts of the shim that fail from now on
    std::unique_ptr<VQUpdate> updater;

    explicit Harness(const std::string& version = "0.3.0", const std::string& build = "5")
    {
        makeTree(bundle, version, build);
        make();
    }

    void make()
    {
        VQUpdate::Settings s;
        s.appKey = "kovra-my-mac";
        s.feedBase = feed.base();
        s.allowPlain = true;
        s.bundle = bundle;
        s.home = root;
        s.publicKey = std::string(32, 'k');
        s.ownIdentifier = "com.ostrel.kovradesktop";
        s.stagingRoot = root / "tmp";
        VQUpdate::Hooks hooks;
        hooks.onStatus = [this](const std::string& line) { statuses.push_back(line); };
        hooks.onPendingUpdate = [this](const std::string& v) { announced.push_back(v); };
        hooks.onJustUpdated = [this](const std::string& v) { justUpdated.push_back(v); };
        hooks.differentAppStatus = [](const std::optional<std::string>& staged) {
            return UpdateFeedIdentity::statusLine(std::string("com.ostrel.kovradesktop"), staged);
        };
        hooks.mustNotInstallNow = [this] { return mustNot; };
        hooks.shouldDeferInstall = [this] { return defer; };
        VQUpdate::Seams seams = inlineSeams([this](const std::string& line) { logs.push_back(line); });
        seams.later = [this](std::chrono::seconds delay, std::function<void()> work) {
            EXPECT_EQ(delay, std::chrono::seconds(300));
            later.push_back(std::move(work));
        };
        seams.alert = [this](const std::string& title, const std::string&) { alerts.push_back(title); };
        seams.confirmInstall = [this](const std::string&, std::int64_t) { return confirm; };
        seams.downloadAndVerify = [this](const update::Appcast& record) {
            downloads.push_back(record.version);
            if (downloadError == 1)
                throw update::UpdateError("download failed");
            if (downloadError == 2)
                throw update::UpdateError("different app in the feed (com.morvith.kovramymac is not "
                                          "com.ostrel.kovradesktop); keeping this one",
                    2, "com.morvith.kovramymac");
            return root / "tmp/staged/kovra-desktop.app";
        };
        seams.startShim = [this](const fs::path& staged, bool relaunch) {
            if (shimFailures > 0) {
                --shimFailures;
                throw update::UpdateError("the swap shim could not be started");
            }
            shims.push_back(staged.filename().string() + (relaunch ? " relaunch" : " at quit"));
        };
        seams.terminateForUpdate = [this] { ++terminations; };
        updater = std::make_unique<VQUpdate>(std::move(s), defaults, std::move(hooks), std::move(seams));
    }

    void serve(const std::optional<nlohmann::json>& record) { feed.server->updateFeed = record; }
    std::string lastStatus() const { return statuses.empty() ? std::string() : statuses.back(); }
    /// Whether a status line of this check ends with `tail` (an install's is followed by the shim's).
    bool hasStatus(const std::string& tail) const
    {
        return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& line) {
            return line.size() >= tail.size()
                && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        });
    }
    bool logged(const std::string& line) const
    {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    void fireLater()
    {
        auto due = std::move(later);
        later.clear();
        for (auto& work : due)
            work();
    }
};

TEST(UpdateCheck, DecidesEachStepOfTheCheck)
{
    struct Row {
        const char* label;
        std::optional<nlohmann::json> feed;
        bool interactive = false;
        std::map<std::string, bool> switches {};
        bool mustNot = false, defer = false, confirm = false;
        int failCount = 0; // earlier launches that found the feed's version did not take
        int downloadError = 0;
        // what happens
        std::string status;
        bool downloaded = false, installed = false, held = false, announced = false, retry = false;
        std::string alert {};
    };
    const std::vector<Row> rows = {
        { .label = "up to date", .feed = feedRecord("0.3.0", 5), .status = " · up to date (v0.3.0)" },
        { .label = "up to date, asked",
            .feed = feedRecord("0.3.0", 5),
            .interactive = true,
            .status = " · up to date (v0.3.0)",
            .alert = "You're up to date" },
        { .label = "older feed", .feed = feedRecord("0.2.9", 900), .status = " · up to date (v0.3.0)" },
        { .label = "feed unreachable",
            .feed = std::nullopt,
            .interactive = true,
            .status = " · feed unreachable",
            .alert = "Couldn't reach the update feed" },
        { .label = "newer by build installs",
            .feed = feedRecord("0.3.0", 6),
            .status = "installing v0.3.0…",
            .downloaded = true,
            .installed = true },
        { .label = "newer version installs",
            .feed = feedRecord("0.10.0", 1),
            .status = "installing v0.10.0…",
            .downloaded = true,
            .installed = true },
        { .label = "the other system's minimum holds nothing back",
            .feed = feedRecord("0.4.0", 1, { { "min_macos", "99.1" } }),
            .status = "installing v0.4.0…",
            .downloaded = true,
            .installed = true },
        { .label = "system new enough",
            .feed = feedRecord("0.4.0", 1, { { "min_macos", "11" } }),
            .status = "installing v0.4.0…",
            .downloaded = true,
            .installed = true },
        { .label = "automatic download off",
            .feed = feedRecord("0.4.0", 1),
            .switches = { { "VQUpdateAutoDownload", false } },
            .status = " · v0.4.0 available",
            .announced = true },
        { .label = "automatic download off, asked",
            .feed = feedRecord("0.4.0", 1),
            .interactive = true,
            .switches = { { "VQUpdateAutoDownload", false } },
            .confirm = true,
            .status = "installing v0.4.0…",
            .downloaded = true,
            .installed = true },
        { .label = "automatic install off",
            .feed = feedRecord("0.4.0", 1),
            .switches = { { "VQUpdateAutoInstall", false } },
            .status = "v0.4.0 ready to install",
            .downloaded = true,
            .held = true,
            .announced = true },
        { .label = "held while in use",
            .feed = feedRecord("0.4.0", 1),
            .mustNot = true,
            .status = "v0.4.0 ready. Holding while this computer is in use.",
            .downloaded = true,
            .held = true,
            .announced = true,
            .retry = true },
        { .label = "held while in use, silent",
            .feed = feedRecord("0.4.0", 1),
            .switches = { { "VQUpdateSilentWhenActive", true } },
            .mustNot = true,
            .status = "v0.4.0 ready. Holding while this computer is in use.",
            .downloaded = true,
            .held = true,
            .retry = true },
        { .label = "deferred while the app is used",
            .feed = feedRecord("0.4.0", 1),
            .defer = true,
            .status = "v0.4.0 ready. Installs on its own when you're not using the app",
            .downloaded = true,
            .held = true,
            .announced = true,
            .retry = true },
        { .label = "silent ignores the deferral",
            .feed = feedRecord("0.4.0", 1),
            .switches = { { "VQUpdateSilentWhenActive", true } },
            .defer = true,
            .status = "installing v0.4.0…",
            .downloaded = true,
            .installed = true },
        { .label = "the person's check asks, hooks unasked",
            .feed = feedRecord("0.4.0", 1),
            .interactive = true,
            .mustNot = true,
            .defer = true,
            .confirm = true,
            .status = "installing v0.4.0…",
            .downloaded = true,
            .installed = true },
        { .label = "the person says later",
            .feed = feedRecord("0.4.0", 1),
            .interactive = true,
            .status = "v0.4.0 ready to install",
            .downloaded = true,
            .held = true,
            .announced = true },
        { .label = "the person's silent check holds while in use",
            .feed = feedRecord("0.4.0", 1),
            .interactive = true,
            .switches = { { "VQUpdateSilentWhenActive", true } },
            .mustNot = true,
            .status = "v0.4.0 ready. Holding while this computer is in use.",
            .downloaded = true,
            .held = true,
            .retry = true },
        { .label = "paused after three failed takes",
            .feed = feedRecord("0.4.0", 1),
            .failCount = 3,
            .status = " · v0.4.0 could not be installed: automatic retries paused" },
        { .label = "two failed takes still install",
            .feed = feedRecord("0.4.0", 1),
            .failCount = 2,
            .status = "installing v0.4.0…",
            .downloaded = true,
            .installed = true },
        { .label = "the person's check installs a paused version",
            .feed = feedRecord("0.4.0", 1),
            .interactive = true,
            .confirm = true,
            .failCount = 3,
            .status = "installing v0.4.0…",
            .downloaded = true,
            .installed = true },
        { .label = "download failed",
            .feed = feedRecord("0.4.0", 1),
            .interactive = true,
            .downloadError = 1,
            .status = " · v0.4.0 failed: download failed",
            .downloaded = true,
            .alert = "Update failed" },
        { .label = "another app in the feed",
            .feed = feedRecord("0.4.0", 1),
            .interactive = true,
            .downloadError = 2,
            .status = "This computer is on the new Kovra; updates resume with the next release",
            .downloaded = true,
            .alert = "Check for Updates" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Harness h;
        h.serve(row.feed);
        for (const auto& [key, on] : row.switches)
            h.defaults.setBool(key, on);
        if (row.failCount) {
            h.defaults.setString("VQUpdateSwapFailVersion", row.feed->at("version").get<std::string>());
            h.defaults.setInteger("VQUpdateSwapFailCount", row.failCount);
        }
        h.mustNot = row.mustNot;
        h.defer = row.defer;
        h.confirm = row.confirm;
        h.downloadError = row.downloadError;
        h.updater->checkNow(row.interactive);
        EXPECT_TRUE(h.hasStatus(row.status)) << h.lastStatus();
        if (row.installed) {
            EXPECT_EQ(h.lastStatus().rfind("swap shim spawned for kovra-desktop.app; log: ", 0), 0u);
        }
        EXPECT_EQ(!h.downloads.empty(), row.downloaded);
        EXPECT_EQ(!h.shims.empty(), row.installed);
        EXPECT_EQ(h.terminations, row.installed ? 1 : 0);
        EXPECT_EQ(h.updater->hasPendingUpdate(), row.held);
        EXPECT_EQ(!h.announced.empty(), row.announced);
        EXPECT_EQ(h.later.size(), row.retry ? 1u : 0u);
        EXPECT_EQ(h.alerts.empty() ? std::string() : h.alerts.back(), row.alert);
        if (row.installed) {
            EXPECT_EQ(h.defaults.string("VQUpdateJustUpdatedTo"), row.feed->at("version").get<std::string>());
        } else {
            EXPECT_FALSE(h.defaults.contains("VQUpdateJustUpdatedTo"));
        }
        EXPECT_TRUE(h.defaults.contains("VQUpdateLastCheck"));
    }
}

TEST(UpdateCheck, ACopyOutsideAnInstallFolderNeverFetches)
{
    Harness h;
    h.serve(feedRecord("0.4.0", 1));
    const fs::path buildFolder = h.root / "build/programs";
    makeTree(buildFolder, "0.3.0", "5");
    for (const fs::path& elsewhere : { buildFolder, fs::path("/usr") }) {
        SCOPED_TRACE(elsewhere.string());
        h.logs.clear();
        h.bundle = elsewhere;
        h.make();
        h.updater->start();
        h.updater->checkNow(true);
        h.updater->installPendingOnQuitIfAny();
        EXPECT_EQ(h.feed.server->updateFeedReads, 0);
        EXPECT_TRUE(h.logged("[VQUpdate] running from " + elsewhere.string()
            + ", which is not an installable location (outside /opt and ~/.local/opt, or inside "
              "another "
              "app): updater off, so the feed cannot replace this copy"));
        EXPECT_TRUE(
            h.logged("[VQUpdate] check refused: " + elsewhere.string() + " is not an installable location"));
        EXPECT_TRUE(h.shims.empty());
    }
}

TEST(UpdateCheck, TheProgramsNoticeSelfTestPasses)
{
    const auto result = run(KOVRA_DESKTOP_PATH, { "--unsigned-notice-selftest" });
    EXPECT_TRUE(result.status.succeeded()) << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("UNSIGNED-NOTICE SELFTEST PASS\n"), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(
        result.standardOutput.find("PASS\tINERT-CONTROL the naive always-show path IS fooled by the decoys\t"
                                   "got=true want=true\n"),
        std::string::npos);
}

TEST(UpdateCheck, ABuildWithoutTheKeyRefusesAndSaysSo)
{
    Harness h;
    h.serve(feedRecord("0.4.0", 1));
    h.make();
    // The harness's key is replaced by none: what a build without the maker's key has.
    VQUpdate::Settings none;
    auto& updater = h.updater;
    {
        VQUpdate::Hooks hooks;
        hooks.onStatus = [&h](const std::string& line) { h.statuses.push_back(line); };
        VQUpdate::Seams seams = inlineSeams([&h](const std::string& line) { h.logs.push_back(line); });
        none.appKey = "kovra-my-mac";
        none.feedBase = h.feed.base();
        none.allowPlain = true;
        none.bundle = h.bundle;
        none.home = h.root;
        updater = std::make_unique<VQUpdate>(none, h.defaults, std::move(hooks), std::move(seams));
    }
    updater->start();
    updater->checkNow(true);
    EXPECT_EQ(h.feed.server->updateFeedReads, 0);
    EXPECT_EQ(
        h.lastStatus(), "this copy was built without the maker's update key, so it does not install updates");
}

TEST(UpdateInstallEntries, InstallNowWithNothingHeldIsThePersonsCheck)
{
    Harness h;
    h.serve(feedRecord("0.3.0", 5));
    h.updater->installPendingNow();
    EXPECT_EQ(h.alerts, std::vector<std::string> { "You're up to date" });
}

TEST(UpdateInstallEntries, InstallNowSwapsTheHeldBuildAndTakesItBackWhenTheSwapCannotStart)
{
    Harness h;
    h.serve(feedRecord("0.4.0", 7));
    h.defaults.setBool("VQUpdateAutoInstall", false);
    h.updater->checkNow(false);
    ASSERT_TRUE(h.updater->hasPendingUpdate());
    EXPECT_EQ(
        h.updater->pendingUpdate(), std::make_pair(std::string("0.4.0"), std::optional<std::int64_t>(7)));

    h.shimFailures = 1;
    h.updater->installPendingNow();
    EXPECT_TRUE(h.logged("[VQUpdate] pending install failed: the swap shim could not be started"));
    EXPECT_TRUE(h.updater->hasPendingUpdate());

    h.updater->installPendingNow();
    EXPECT_EQ(h.shims, std::vector<std::string> { "kovra-desktop.app relaunch" });
    EXPECT_EQ(h.terminations, 1);
    EXPECT_FALSE(h.updater->hasPendingUpdate());
    EXPECT_EQ(h.defaults.string("VQUpdateJustUpdatedTo"), "0.4.0");
    // A second install in this process starts no second shim and asks to quit again.
    h.updater->checkNow(false);
    ASSERT_TRUE(h.updater->hasPendingUpdate());
    h.updater->installPendingNow();
    EXPECT_EQ(h.shims.size(), 1u);
    EXPECT_EQ(h.terminations, 2);
    EXPECT_TRUE(
        h.logged("[VQUpdate] a swap is already staged for this process; re-asking to quit rather than "
                 "spawning a second swapper"));
}

TEST(UpdateInstallEntries, TheLastQuitStepHandsTheHeldBuildOverWithoutARelaunch)
{
    Harness h;
    h.serve(feedRecord("0.4.0", 7));
    h.mustNot = true;
    h.updater->checkNow(false);
    ASSERT_TRUE(h.updater->hasPendingUpdate());
    VQUpdate::shared() = h.updater.get();
    QuitSequence quit([](const QString&) {});
    fillUpdateInstallStep(quit);
    EXPECT_EQ(quit.plan().last(), QStringLiteral("update-install/held build"));
    quit.run();
    VQUpdate::shared() = nullptr;
    EXPECT_EQ(h.shims, std::vector<std::string> { "kovra-desktop.app at quit" });
    EXPECT_EQ(h.terminations, 0);
    EXPECT_EQ(h.defaults.string("VQUpdateJustUpdatedTo"), "0.4.0");
}

TEST(UpdateInstallEntries, TheHeldRetryWaitsWhileInUseAndInstallsOnceFree)
{
    Harness h;
    h.serve(feedRecord("0.4.0", 7));
    h.mustNot = true;
    h.updater->checkNow(false);
    ASSERT_EQ(h.later.size(), 1u);
    // Each 300 s while in use the retry asks again and arms itself once more.
    for (int i = 0; i < 3; ++i) {
        h.fireLater();
        ASSERT_EQ(h.later.size(), 1u);
        EXPECT_TRUE(h.shims.empty());
    }
    // Silent: the deferral no longer holds it, the in-use hook still does.
    h.defaults.setBool("VQUpdateSilentWhenActive", true);
    h.mustNot = false;
    h.defer = true;
    h.fireLater();
    EXPECT_TRUE(h.hasStatus("installing v0.4.0… (no longer in use)"));
    EXPECT_EQ(h.shims, std::vector<std::string> { "kovra-desktop.app relaunch" });
    EXPECT_TRUE(h.later.empty());
}

TEST(UpdateInstallEntries, TheRetryStopsAfterThreeFailedStarts)
{
    Harness h;
    h.serve(feedRecord("0.4.0", 7));
    h.defer = true;
    h.updater->checkNow(false);
    h.defer = false;
    h.shimFailures = 3;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(h.later.size(), 1u) << i;
        h.fireLater();
    }
    EXPECT_TRUE(h.later.empty());
    EXPECT_EQ(h.lastStatus(), "v0.4.0 could not start installing; it installs at the next check or on quit");
    EXPECT_TRUE(h.updater->hasPendingUpdate());
    EXPECT_EQ(h.updater->heldInstallFailures(), 3);
}

TEST(UpdateInstallEntries, ThreeLaunchesThatFindTheOldVersionPauseIt)
{
    Harness h;
    h.serve(feedRecord("0.4.0", 7));
    for (int launch = 1; launch <= 3; ++launch) {
        h.defaults.setString("VQUpdateJustUpdatedTo", "0.4.0");
        h.make();
        h.updater->start();
        EXPECT_TRUE(h.updater->launchedByUpdater());
        EXPECT_TRUE(h.logged("[VQUpdate] swap to v0.4.0 did not take (attempt " + std::to_string(launch)
            + " of 3); still running v0.3.0"));
    }
    EXPECT_EQ(h.lastStatus(), "v0.4.0 could not be installed after 3 attempts: automatic retries paused");
    h.updater->checkNow(false);
    EXPECT_TRUE(h.hasStatus(" · v0.4.0 could not be installed: automatic retries paused"));
    EXPECT_TRUE(h.downloads.empty());
    // A newer version is not paused.
    h.serve(feedRecord("0.5.0", 1));
    h.updater->checkNow(false);
    EXPECT_TRUE(h.hasStatus("installing v0.5.0…"));

    // A launch that finds the version it was updated to clears the count and says so.
    makeTree(h.bundle, "0.5.0", "1");
    h.defaults.setString("VQUpdateJustUpdatedTo", "0.5.0");
    h.make();
    h.updater->start();
    EXPECT_EQ(h.justUpdated, std::vector<std::string> { "0.5.0" });
    EXPECT_FALSE(h.defaults.contains("VQUpdateSwapFailCount"));
    EXPECT_FALSE(h.defaults.contains("VQUpdateJustUpdatedTo"));

    // No marker: nothing changes.
    h.make();
    h.updater->start();
    EXPECT_FALSE(h.updater->launchedByUpdater());
}

} // namespace
} // namespace kovra

namespace kovra {
namespace {

// The real queue: the check runs on "vq.update" with a network manager of that thread, asks its
// hooks on the main thread, and tells the main thread what it found.
TEST(UpdateQueue, ChecksOnItsOwnThreadAndAnswersOnTheMainThread)
{
    test::TempHome home;
    const fs::path root = home.path().toStdString();
    FeedServer feed(root);
    feed.server->updateFeed = feedRecord("0.4.0", 7);
    const fs::path bundle = root / ".local/opt/kovra-desktop";
    makeTree(bundle, "0.3.0", "5");
    VQUpdate::Settings s;
    s.appKey = "kovra-my-mac";
    s.feedBase = feed.base();
    s.allowPlain = true;
    s.bundle = bundle;
    s.home = root;
    s.publicKey = std::string(32, 'k');
    s.ownIdentifier = "com.ostrel.kovradesktop";
    s.stagingRoot = root / "tmp";
    std::vector<std::string> statuses;
    std::atomic<int> asked { 0 };
    QThread* mainThread = QThread::currentThread();
    QThread* checkThread = nullptr;
    VQUpdate::Hooks hooks;
    hooks.onStatus = [&](const std::string& line) {
        EXPECT_EQ(QThread::currentThread(), mainThread);
        statuses.push_back(line);
    };
    hooks.mustNotInstallNow = [&] {
        checkThread = QThread::currentThread();
        return platform::callOnMainThread([&] {
            ++asked;
            return QThread::currentThread() == mainThread; // hold: someone is "using" it
        });
    };
    VQUpdate::Seams seams;
    seams.downloadAndVerify = [](const update::Appcast&) { return fs::path("/nowhere/kovra-desktop.app"); };
    seams.log = [](const std::string&) {};
    VQUpdate updater(s, platform::Defaults::standard(), hooks, seams);
    updater.checkNow(false);
    updater.checkNow(false); // dropped: one check at a time
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return updater.hasPendingUpdate() && !statuses.empty()
                && statuses.back() == "v0.4.0 ready. Holding while this computer is in use.";
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(asked, 1);
    ASSERT_NE(checkThread, nullptr);
    EXPECT_NE(checkThread, mainThread);
    EXPECT_EQ(checkThread->objectName(), QStringLiteral("vq.update"));
    EXPECT_EQ(feed.server->updateFeedReads, 1);
    updater.stopQueue(std::chrono::seconds(5));
}

// A feed that never answers: the fetch gives up at its wait, aborted, and the check says so.
TEST(UpdateQueue, AFetchPastItsWaitIsAbortedOnItsThread)
{
    test::TempHome home;
    const fs::path root = home.path().toStdString();
    FeedServer feed(root);
    feed.server->archiveSilent = true;
    feed.server->updateArchives["never.zip"] = "bytes";
    std::optional<QByteArray> body = QByteArray("unset");
    std::atomic<bool> done { false };
    QThread thread;
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    QMetaObject::invokeMethod(&context, platform::handedOver([&] {
        body = fetchOnThisThread(
            QUrl(QString::fromStdString(feed.base() + "/updates/never.zip")), std::chrono::milliseconds(300));
        done = true;
    }));
    ASSERT_TRUE(test::pumpUntil([&] { return done.load(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(body.has_value());
    EXPECT_EQ(feed.server->archiveDownloads, 1);
    thread.quit();
    thread.wait();
}

} // namespace
} // namespace kovra
