// The login-item gate over the real objects (an autostart folder, kovra-privd's units in a
// temporary folder, a recording user-unit registry): a copy that is not installed reaches none of
// them and logs each kind of call once; an installed copy reads, registers and reports; and the
// self-test switch of the real program.
#include "app/rail/rail_daemon_gate.h"
#include "app/services/login_item_gate.h"
#include "app/services/login_item_rules.h"
#include "app/services/login_items.h"
#include "kovra_build_paths.h"
#include "support/temp_home.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

namespace kovra {
namespace {

namespace fs = std::filesystem;

struct GateFixture : ::testing::Test {
    test::TempHome home;
    fs::path root { home.path().toStdString() };
    fs::path autostart = root / "autostart";
    fs::path enabled = root / "enable-asked"; // what "systemctl enable" would leave
    std::shared_ptr<platform::SimServiceRegistry> units = std::make_shared<platform::SimServiceRegistry>();
    std::mutex mutex;
    std::condition_variable logged;
    std::vector<std::string> lines;

    std::unique_ptr<LoginItemGate> gate(const fs::path& program)
    {
        auto made = std::make_unique<LoginItemGate>(LoginItemGate::Setup {
            .program = program, .home = root, .systemLog = [this](const std::string& line) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
                logged.notify_all();
            } });
        made->provide(
            LoginItem::mainApp(), std::make_shared<AutostartLoginItem>(autostart, "/usr/bin/kovra-desktop"));
        rail::PrivdDaemonService::Setup privd;
        privd.socketPath = (root / "rail.sock").string();
        privd.unitFolders = { root / "units" };
        privd.enableCommand = { "touch", enabled.string() };
        made->provide(LoginItem::daemon(kRailHelperUnit), std::make_shared<rail::PrivdDaemonService>(privd));
        made->provide(LoginItem::agent(kLockWatchdogUnit),
            std::make_shared<UserUnitLoginItem>(units, "kovra-sentinel.service", "[Service]\n"));
        return made;
    }
    std::vector<std::string> logLines()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST_F(GateFixture, ACopyThatIsNotInstalledStaysOutOfTheSystem)
{
    fs::create_directories(root / "units");
    std::ofstream(root / "units/kovra-privd.socket") << "[Socket]\n";
    auto refused = gate(root / "src/kovra/build/programs/kovra-desktop/kovra-desktop");
    EXPECT_FALSE(refused->mayAsk());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(refused->status(LoginItem::mainApp()), std::nullopt);
    EXPECT_FALSE(refused->registerItem(LoginItem::mainApp()));
    EXPECT_FALSE(refused->registerItem(LoginItem::daemon(kRailHelperUnit)));
    EXPECT_FALSE(refused->unregisterItem(LoginItem::agent(kLockWatchdogUnit)));
    GatedServiceRegistry watchdog(*refused, LoginItem::agent(kLockWatchdogUnit), units);
    std::string error;
    EXPECT_FALSE(watchdog.registerUnit("kovra-sentinel.service", "[Service]\n", &error));
    EXPECT_EQ(error, "not an installed copy");
    EXPECT_EQ(refused->readAtLaunch({}), std::nullopt);

    EXPECT_FALSE(fs::exists(autostart)) << "no autostart entry";
    EXPECT_FALSE(fs::exists(enabled)) << "no systemctl call";
    EXPECT_TRUE(units->calls().empty()) << "no user unit";
    const std::string path = (root / "src/kovra/build/programs/kovra-desktop/kovra-desktop").string();
    EXPECT_EQ(logLines(),
        (std::vector<std::string> {
            "[login-gate] skipped status the app's autostart entry: not an installed copy (" + path + ")",
            "[login-gate] skipped register the app's autostart entry: not an installed copy (" + path + ")",
            "[login-gate] skipped register system unit kovra-privd.socket: not an installed copy (" + path
                + ")",
            "[login-gate] skipped unregister user unit kovra-sentinel.service: not an installed copy ("
                + path + ")",
            "[login-gate] skipped register user unit kovra-sentinel.service: not an installed copy (" + path
                + ")" }))
        << "each kind of call once, however often it repeats";
}

TEST_F(GateFixture, AnInstalledCopyReadsRegistersAndReports)
{
    auto installed = gate("/usr/bin/kovra-desktop");
    ASSERT_TRUE(installed->mayAsk());
    EXPECT_EQ(installed->readAtLaunch({}), "the app's autostart entry=notRegistered")
        << "the app's entry alone when none are named";
    EXPECT_TRUE(installed->registerItem(LoginItem::mainApp()));
    EXPECT_TRUE(fs::exists(autostart / "kovra-desktop.desktop"));
    EXPECT_EQ(installed->status(LoginItem::mainApp()), platform::ServiceStatus::enabled);
    EXPECT_THROW(installed->registerItem(LoginItem::daemon(kRailHelperUnit)), LoginItemError)
        << "no kovra-privd unit is installed";
    EXPECT_EQ(installed->status(LoginItem::loginItem("x")), platform::ServiceStatus::notFound);

    installed->readAtLaunchInBackground(
        { LoginItem::mainApp(), LoginItem::daemon(kRailHelperUnit), LoginItem::agent(kLockWatchdogUnit) });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(logged.wait_for(lock, std::chrono::seconds(30), [&] { return !lines.empty(); }));
    EXPECT_EQ(lines,
        (std::vector<std::string> { "[login-gate] read at launch from the installed copy: the app's autostart "
                                    "entry=enabled system unit kovra-privd.socket=notFound user unit "
                                    "kovra-sentinel.service=notRegistered" }))
        << "a refusal by the system is thrown, never logged as a skip";
    lock.unlock();

    // The entry's folder cannot be made: the system's refusal is thrown.
    fs::remove_all(autostart);
    std::ofstream(autostart) << "";
    EXPECT_THROW(installed->registerItem(LoginItem::mainApp()), LoginItemError);
    EXPECT_EQ(logLines().size(), 1u);
}

TEST(LoginItemGate, BundleRuleEdges)
{
    struct Case {
        const char* path;
        bool installed;
    };
    const Case cases[] = {
        { "/Applications/.app", false }, // ".app" alone names no bundle
        { "/APPLICATIONS/My App.app", true }, // the original's folders compare without case
        { "/Applications/My App.app/contents/MacOS/myapp", false }, // "Contents" is exact
        { "/Applications/My App.app/Contents/MacOS/myapp", true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginItemRules::installed(c.path, "/Users/x"), c.installed) << c.path;
    EXPECT_EQ(LoginItemRules::appParents("/a/B.app/Contents/C.app"),
        (std::vector<std::string> { "/a", "/a/B.app/Contents" }));
    EXPECT_TRUE(LoginItemRules::appParents("/usr/bin/kovra-desktop").empty());
}

TEST(LoginItemGate, SelfTestSwitchOfTheProgram)
{
    struct Case {
        QStringList arguments;
        int status;
        QString last;
        QString line;
    };
    const Case cases[] = {
        { { "--selftest-login-gate", "--expect-refused" }, 0, "login gate selftest: PASS",
            "PASS  this copy (" },
        { { "--selftest-login-gate", "--force-fail" }, 1, "login gate selftest: 1 FAIL",
            "FAIL  force-fail decoy (must FAIL)" },
    };
    for (const Case& c : cases) {
        QProcess p;
        p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), c.arguments);
        ASSERT_TRUE(p.waitForFinished(30000));
        const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        EXPECT_EQ(p.exitCode(), c.status);
        ASSERT_FALSE(out.isEmpty());
        EXPECT_EQ(out.last(), c.last);
        EXPECT_TRUE(std::any_of(out.begin(), out.end(), [&](const QString& l) {
            return l.startsWith(c.line);
        })) << out.join('\n').toStdString();
        EXPECT_EQ(out.filter(QRegularExpression("^FAIL  ")).size(), c.status) << out.join('\n').toStdString();
        EXPECT_GE(out.size(), 20);
    }
}

// A copy in ~/.local/bin of a HOME that is not the account's (a moved $HOME, as a test or a
// shell can set) is no install: the gate knows the account's home from its password record.
TEST(LoginItemGate, AMovedHomeDoesNotMakeACopyUnderItInstalled)
{
    test::TempHome home;
    const fs::path bin = fs::path(home.path().toStdString()) / ".local/bin";
    fs::create_directories(bin);
    const fs::path copy = bin / "kovra-desktop";
    std::error_code error;
    fs::copy_file(KOVRA_DESKTOP_PATH, copy, error);
    ASSERT_FALSE(error) << error.message();
    QProcess p;
    p.start(QString::fromStdString(copy.string()),
        { QStringLiteral("--selftest-login-gate"), QStringLiteral("--expect-refused") });
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("PASS  this copy (") + QString::fromStdString(copy.string())
        + QStringLiteral(") is refused by the gate")))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("PASS  account home is the account record's home")))
        << out.toStdString();
}

} // namespace
} // namespace kovra
