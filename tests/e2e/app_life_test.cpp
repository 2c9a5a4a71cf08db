// The app's life as a person meets it, on one machine: kovra-desktop installed with `cmake --install`
// into ~/.local/opt/kovra-desktop of the suite's home and started from its installed desktop entry
// (gio, as a desktop's menu does) on an Xvfb with openbox and trayer. Driven from outside (xdotool)
// and judged from outside: the files it writes, the cloud stand-in's records, the processes running
// and grabs of the X display. Each case is one stretch of the road with a fresh home:
// - the first launch with a grant off: the permission wizard walked page by page while the test
//   switches the grant on, its state file, and open at login adopted (the XDG autostart entry);
// - the settings window from the app menu's "Settings…" (Meta+,): its opening time, a search typed
//   into it and remote commands switched on from what it found, then another colour scheme (both
//   in the settings file), which the home window follows too; a shortcut recorded on the Keyboard
//   pane from the keys pressed on the display (the settings file), and the usage pane, whose
//   journal holds what the stretch did;
// - feedback from Help → "Send Feedback…": the message typed, sent, and the reference code the
//   cloud stand-in answered on the thank-you card;
// - a move to another computer (root only: the machine id the copy reads is bound over in a mount
//   namespace of its own): the reconnect checklist at the next launch, Done, a quiet launch after;
// - an update while a scripted viewer watches: published with scripts/sign-update, counted down to
//   the viewer, installed at zero and relaunched, the viewer's picture back, the "Updated to v…"
//   toast; then a tampered release refused while the installed copy runs on unchanged.
// Grabs go to KOVRA_APP_LIFE_SHOTS (else "app-life-shots" beside the program); figures are printed
// as "app-life figure: <name> <milliseconds>" lines.
#include "app/feedback/feedback_view.h"
#include "app/feedback/feedback_window.h"
#include "app/permissions/kovra_permission_wizard.h"
#include "app/permissions/wizard/wizard_window.h"
#include "app/settings/shell/settings_shell.h"
#include "app/settings/shell/settings_view.h"
#include "app/settings/shell/settings_window.h"
#include "app/shell/theme_store.h"
#include "app/ui/session/about_window.h"
#include "app/viewer/input/local_shortcuts.h"
#include "host_role_fixture.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "support/desktop_road.h"
#include "support/settings_road.h"
#include "support/signed_release.h"
#include "support/window_manager.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <utility>

namespace host_role {
namespace {

namespace fs = std::filesystem;
using kovra::test::runningFrom;
using Clock = std::chrono::steady_clock;

kovra::platform::ProcessResult lifeTool(const std::string& program, const std::vector<std::string>& arguments,
    const std::optional<kovra::platform::Environment>& environment = std::nullopt)
{
    kovra::platform::ProcessSpec job;
    job.program = program;
    job.arguments = arguments;
    job.environment = environment;
    job.combineOutput = true;
    return kovra::platform::runProcess(job, std::chrono::seconds(300));
}

std::string lifeText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long long lifeMs(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The screen grant as the wizard's state file records it ("capability_probe"), none without a record.
std::optional<bool> screenInState(const fs::path& file)
{
    const auto read = nlohmann::json::parse(lifeText(file), nullptr, false);
    if (!read.is_object() || !read.contains("permissions") || !read["permissions"].is_array())
        return std::nullopt;
    for (const auto& item : read["permissions"])
        if (item.is_object() && item.value("id", "") == "screen")
            return item.value("capability_probe", false);
    return std::nullopt;
}

void lifeFigure(const std::string& name, Clock::duration d)
{
    std::printf("app-life figure: %s %lld\n", name.c_str(), lifeMs(d));
    std::fflush(stdout);
}

class AppLifeTest : public HostRoleTest {
protected:
    // `grants`: the simulated grants the copy starts with (one "name=value" a line).
    static void startInstalled(const std::string& grants)
    {
        grants_ = grants;
        prepareFailure_.clear();
        displayWidth_ = 1280;
        displayHeight_ = 800;
        patternBelowWindows_ = true;
        prepareDisplay_ = [](const std::string& display) { prepare(display); };
        HostRoleTest::SetUpTestSuite();
    }

    static void prepare(const std::string& display)
    {
        const fs::path root = home_->path().toStdString();
        installed_ = root / ".local/opt/kovra-desktop";
        for (const char* part : { "/programs/kovra-desktop", "/standins/zadivur-server" }) {
            const auto done = lifeTool("cmake",
                { "--install", std::string(KOVRA_BUILD_DIR) + part, "--prefix", installed_.string(),
                    "--strip" });
            if (!done.status.succeeded())
                prepareFailure_ += "install: " + done.standardOutput;
        }
        // The desktop's own programs: a window manager and a tray.
        auto environment = kovra::platform::currentEnvironment();
        environment["DISPLAY"] = display;
        for (const std::vector<std::string>& program : { std::vector<std::string> { "openbox" },
                 { "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                     "--transparent", "false", "--tint", "0x808080", "--SetDockType", "true" } }) {
            kovra::platform::ProcessSpec job;
            job.program = program.front();
            job.arguments.assign(program.begin() + 1, program.end());
            job.environment = environment;
            job.standardOutput = kovra::platform::ChildOutput::discard;
            job.standardError = kovra::platform::ChildOutput::discard;
            try {
                desktop_.push_back(kovra::platform::ChildProcess::start(job));
                // The tray maps its window once openbox runs: mapped while openbox starts, it would
                // be left unmapped for good.
                if (job.program == "openbox" && !kovra::test::waitForWindowManager(display))
                    prepareFailure_ += "openbox did not take the display\n";
            } catch (const std::exception& error) {
                prepareFailure_ += program.front() + " did not start: " + error.what() + "\n";
            }
        }
        const auto bus
            = lifeTool("dbus-daemon", { "--session", "--fork", "--print-address=1", "--print-pid=1" });
        if (bus.status.succeeded()) {
            busAddress_ = bus.standardOutput.substr(0, bus.standardOutput.find('\n'));
            busPid_ = std::stoi(bus.standardOutput.substr(bus.standardOutput.find('\n') + 1));
            hostExtraEnv_[QStringLiteral("DBUS_SESSION_BUS_ADDRESS")] = QString::fromStdString(busAddress_);
        } else {
            prepareFailure_ += "session bus: " + bus.standardOutput;
        }
        // The maker's key this copy trusts, and the feed it asks (the cloud stand-in).
        key_ = kovra::test::update::makeKey(root / "keys", "maker");
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("update.testPublicKey", key_.publicHex);
        settings.setString("cloud.updateFeedBase", "http://127.0.0.1:" + std::to_string(cloud_->port()));
        grantsFile_ = root / "sim-grants";
        std::ofstream(grantsFile_) << grants_;
        hostExtraEnv_[QStringLiteral("KOVRA_SIM_GRANTS_FILE")] = QString::fromStdString(grantsFile_.string());
        // The login-item gate knows the account's home from its password record, which the suite's
        // fresh HOME is not: this copy is let through as a development copy would be.
        hostExtraEnv_[QStringLiteral("KOVRA_LOGIN_GATE_ANY_COPY")] = QStringLiteral("1");
        hostExtraEnv_[QStringLiteral("PATH")]
            = QString::fromStdString((installed_ / "bin").string()) + ":" + qEnvironmentVariable("PATH");
        // A person's launch: the home window comes up, not only the tray.
        qunsetenv("KOVRA_LAUNCH_QUIET");
        hostDesktopEntry_ = installed_ / "share/applications/kovra-desktop.desktop";
        hostLog_ = root / "kovra-desktop.out";
        hostExe_ = installed_ / "bin/kovra-desktop";
        if (!fs::exists(hostDesktopEntry_))
            prepareFailure_ += "install: no desktop entry at " + hostDesktopEntry_.string() + "\n";
    }

    static void TearDownTestSuite()
    {
        for (const pid_t copy : runningFrom(hostExe_))
            ::kill(copy, SIGTERM);
        pumpUntil([] { return runningFrom(hostExe_).empty(); }, 20s);
        for (const pid_t copy : runningFrom(hostExe_))
            ::kill(copy, SIGKILL);
        desktop_.clear();
        if (busPid_ > 0)
            ::kill(std::exchange(busPid_, 0), SIGTERM);
        prepareDisplay_ = nullptr;
        hostExtraEnv_.clear();
        hostDesktopEntry_.clear();
        hostLog_.clear();
        hostExe_.clear();
        hostLaunchWrap_.clear();
        hostLaunchBefore_.clear();
        HostRoleTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        HostRoleTest::SetUp();
        ASSERT_TRUE(prepareFailure_.empty()) << prepareFailure_;
    }

    // What the copy said: its output from the desktop's launch, then, once the swap relaunched it,
    // the updater's log, where the relaunched copy's standard error goes.
    static std::string said()
    {
        return hostOutput() + lifeText(kovra::platform::Paths::logs() / "kovra-desktop-updater.log");
    }
    static bool hostSaid(const std::string& text) { return said().find(text) != std::string::npos; }
    // How often the copy said `text`.
    static std::size_t count(const std::string& text)
    {
        const std::string out = said();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
            ++n;
        return n;
    }
    static std::string display() { return display_->display(); }

    // A grab of the whole X display, kept under `name` in the shots folder.
    static QImage grabDisplay(const std::string& name)
    {
        const QString folder = qEnvironmentVariableIsSet("KOVRA_APP_LIFE_SHOTS")
            ? qEnvironmentVariable("KOVRA_APP_LIFE_SHOTS")
            : QCoreApplication::applicationDirPath() + "/app-life-shots";
        QDir().mkpath(folder);
        const std::string file = (folder + "/" + QString::fromStdString(name) + ".png").toStdString();
        lifeTool("import", { "-display", display(), "-window", "root", file });
        return QImage(QString::fromStdString(file));
    }

    // The first visible window whose name matches `pattern` (xdotool's), looked for up to `wait`.
    static std::optional<uint32_t> windowNamed(const QString& pattern, std::chrono::milliseconds wait)
    {
        return kovra::test::windowMatching(display(), pattern, wait);
    }

    // A person's click at `at` inside `window`.
    static bool clickIn(uint32_t window, QPoint at)
    {
        return kovra::test::xdotool(display(),
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
                QStringLiteral("1") })
            .has_value();
    }

    inline static std::string grants_, prepareFailure_, busAddress_;
    inline static pid_t busPid_ = 0;
    inline static fs::path installed_, grantsFile_;
    inline static kovra::test::update::TestKey key_;
    inline static std::vector<std::unique_ptr<kovra::platform::ChildProcess>> desktop_;
};

// ---------------------------------------------------------------------------------------------
// First launch: the permission wizard and open at login.

class AppLifeFirstLaunchTest : public AppLifeTest {
protected:
    static void SetUpTestSuite() { startInstalled("screen=off\n"); }

    // Where a person finds the button `name` on the wizard page `step` (-1 the summary, 0 and 1
    // the permissions, 2 done) of a window `size` big: the same page laid out in this process.
    static std::optional<QPoint> wizardButton(int step, const QString& name, QSize size)
    {
        kovra::VQPermissionWizard::configure(kovra::KovraPermissionWizard::product(),
            kovra::KovraPermissionWizard::brand(), kovra::KovraPermissionWizard::hostFreePermissions(),
            false);
        kovra::GrantMap grants { { "screen", step >= 2 }, { "accessibility", true } };
        kovra::VQPermissionWizardView::Inputs inputs {
            .brand = *kovra::VQPermissionWizard::brand,
            .product = kovra::VQPermissionWizard::product,
            .permissions = kovra::VQPermissionWizard::permissions,
            .onClose = [] {},
            .initialStep = step,
            .forcedGrants = grants,
        };
        std::unique_ptr<kovra::VQPermissionWizardWindow> page(
            kovra::VQPermissionWizardWindow::presentForCapture(
                std::move(inputs), true, QStringLiteral("layout"), size.height()));
        page->resize(size);
        pumpUntil([] { return false; }, 300ms); // its first page is built once it shows
        page->view()->appear();
        page->grab(); // lays the page out
        auto* button = page->findChild<QAbstractButton*>(name);
        if (!button || !button->isVisibleTo(page.get()))
            return std::nullopt;
        return button->mapTo(page.get(), button->rect().center());
    }
};

TEST_F(AppLifeFirstLaunchTest, TheWizardIsWalkedToDoneAndOpenAtLoginIsAdopted)
{
    const fs::path root = home_->path().toStdString();
    EXPECT_NE(lifeText(installed_ / "share/kovra-desktop/bundle.info").find("CFBundleShortVersionString="),
        std::string::npos)
        << "install: the bundle has no version";
    ASSERT_TRUE(pumpUntil([] { return hostPid() > 0; }, 30s))
        << "launch: no copy runs from " << hostExe_ << "\n"
        << hostOutput();
    // Started by the desktop, not by this test.
    const auto facts = kovra::test::processFacts(hostPid());
    ASSERT_TRUE(facts);
    EXPECT_NE(facts->first, ::getpid());

    // The summary page.
    const auto wizard = windowNamed(QStringLiteral("Permissions$"), 60s);
    ASSERT_TRUE(wizard) << "wizard: no window came up\n" << hostOutput();
    kovra::test::xdotool(
        display(), { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*wizard) });
    pumpUntil([] { return false; }, 1s); // its drawing's first frames
    const auto frame = kovra::test::windowGeometry(display(), *wizard);
    ASSERT_TRUE(frame);
    // Each click finds the wizard's window again: the window manager's frame or Qt's own window
    // may be made anew between pages, and an id found earlier is then gone (BadWindow). A click
    // whose window went in the moment between finding and clicking is not made (xdotool stops at
    // the error before it clicks), so it is tried again with the window found anew.
    const auto clickWizard = [](QPoint at) {
        return pumpUntil(
            [&] {
                const auto now = windowNamed(QStringLiteral("Permissions$"), 2s);
                return now && clickIn(*now, at);
            },
            10s);
    };
    EXPECT_FALSE(grabDisplay("wizard-1-summary").isNull());
    const auto start = wizardButton(-1, QStringLiteral("kovra.wizard.getStarted"), frame->size());
    ASSERT_TRUE(start) << "wizard: no Get Started on the summary page";
    ASSERT_TRUE(clickWizard(*start)) << hostOutput();

    // The screen recording page, waiting after its button; the grant comes on while it waits.
    const auto primary = wizardButton(0, QStringLiteral("kovra.wizard.primary"), frame->size());
    ASSERT_TRUE(primary) << "wizard: no button on the permission page";
    pumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(grabDisplay("wizard-2-permission").isNull());
    ASSERT_TRUE(clickWizard(*primary)) << hostOutput();
    pumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(grabDisplay("wizard-3-waiting").isNull());
    const fs::path state = root / ".kovra/permissions.json";
    EXPECT_EQ(screenInState(state), false) << "wizard: the state file does not record the grant off";
    std::ofstream(grantsFile_, std::ios::trunc) << "screen=on\n";
    ASSERT_TRUE(pumpUntil([&] { return screenInState(state) == true; }, 20s))
        << "wizard: the state file never read the grant on: " << lifeText(state);
    pumpUntil([] { return false; }, 1500ms);
    ASSERT_TRUE(clickWizard(*primary)) << hostOutput(); // Continue

    // The accessibility page, already on: Continue.
    const auto next = wizardButton(1, QStringLiteral("kovra.wizard.primary"), frame->size());
    ASSERT_TRUE(next) << "wizard: no button on the second permission page";
    pumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(grabDisplay("wizard-4-accessibility").isNull());
    ASSERT_TRUE(clickWizard(*next)) << hostOutput();

    // Done.
    const auto done = wizardButton(2, QStringLiteral("kovra.wizard.doneButton"), frame->size());
    ASSERT_TRUE(done) << "wizard: no Done button";
    pumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(grabDisplay("wizard-5-done").isNull());
    ASSERT_TRUE(clickWizard(*done)) << hostOutput();
    ASSERT_TRUE(pumpUntil([&] { return !windowNamed(QStringLiteral("Permissions$"), 0ms); }, 15s))
        << "wizard: Done left the window open";
    EXPECT_EQ(screenInState(state), true) << lifeText(state);

    // Hosting started, so open at login was turned on for it: the autostart entry names the copy.
    const fs::path autostart = kovra::platform::Paths::xdgBase("XDG_CONFIG_HOME", ".config") / "autostart";
    ASSERT_TRUE(pumpUntil(
        [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(autostart, error))
                if (lifeText(entry.path()).find(hostExe_.string()) != std::string::npos)
                    return true;
            return false;
        },
        60s))
        << "open at login: no entry under " << autostart << " for " << hostExe_ << "\n"
        << hostOutput();
}

// ---------------------------------------------------------------------------------------------
// An update while a viewer watches, and a tampered one.

class AppLifeUpdateTest : public AppLifeTest {
protected:
    static void SetUpTestSuite() { startInstalled(""); }

    // Asks the running copy for a check (the feed's notification) until it says it heard.
    static bool askForCheck()
    {
        const std::size_t heardBefore = count("[VQUpdate] background check requested by notification");
        for (int i = 0; i < 30; ++i) {
            auto environment = kovra::platform::currentEnvironment();
            environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
            lifeTool("dbus-send",
                { "--session", "--type=signal", "/vqupdate/kovra_my_mac",
                    "vqupdate.kovra_my_mac.checkForUpdates" },
                environment);
            if (pumpUntil(
                    [&] {
                        return count("[VQUpdate] background check requested by notification") > heardBefore;
                    },
                    1s))
                return true;
        }
        return false;
    }
};

TEST_F(AppLifeUpdateTest, APublishedUpdateRelaunchesUnderTheViewerAndATamperedOneIsRefused)
{
    const fs::path root = home_->path().toStdString();
    ASSERT_TRUE(pumpUntil([] { return hostPid() > 0; }, 30s)) << "launch: no copy runs\n" << hostOutput();
    waitUntilHostServes();
    const pid_t before = hostPid();
    joinViewer();
    ASSERT_TRUE(viewer_) << "viewer: did not join the host's room";
    ASSERT_TRUE(pumpUntil([&] { return viewer_->pictures().frames >= 3; }, 60s)) << "viewer: no picture\n"
                                                                                 << hostOutput();

    // The maker publishes a newer release on the cloud stand-in.
    const auto& key = key_;
    const std::string base = "http://127.0.0.1:" + std::to_string(cloud_->port()) + "/updates";
    const auto entry
        = kovra::test::update::signUpdate(key, installed_, root / "releases", base, "9.1.0", "2");
    ASSERT_TRUE(entry.is_object()) << "publish: scripts/sign-update printed no feed entry";
    cloud_->updateFolder = (root / "releases").string();
    cloud_->updateFeed = entry;
    const auto published = Clock::now();
    ASSERT_TRUE(askForCheck()) << "update: the copy never heard the check\n" << hostOutput();

    // Counted down to the viewer, then installed at zero.
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "hostUpdate").empty(); }, 120s))
        << "update: the viewer heard no countdown\n"
        << hostOutput();
    EXPECT_EQ(received(*viewer_, "hostUpdate").front().value("v", ""), "9.1.0");
    pumpUntil([] { return false; }, 1500ms);
    // The host's own screen while it counts down (the relaunch card itself shows in session
    // windows, and a host has none).
    EXPECT_FALSE(grabDisplay("update-1-host-counting-down").isNull());
    ASSERT_TRUE(pumpUntil([] { return hostSaid("update: relaunching now to install v9.1.0 (2)"); }, 60s))
        << "update: the countdown never reached zero\n"
        << hostOutput();
    const int framesAtRelaunch = viewer_->pictures().frames;
    const auto relaunching = Clock::now();

    // The swap: the old process ends, a new one runs from the same place with the new bundle.
    ASSERT_TRUE(pumpUntil([&] { return kovra::test::processFacts(before) == std::nullopt; }, 60s))
        << "update: the old copy kept running";
    ASSERT_TRUE(pumpUntil(
        [&] {
            const pid_t now = hostPid();
            return now > 0 && now != before && mediaServerOf(now);
        },
        120s))
        << "update: no relaunched copy\n"
        << lifeText(kovra::platform::Paths::logs() / "kovra-desktop-updater.log");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(hostPid()) + "/exe"), hostExe_);
    EXPECT_NE(
        lifeText(installed_ / "share/kovra-desktop/bundle.info").find("CFBundleShortVersionString=9.1.0"),
        std::string::npos);

    // The viewer's picture comes back: its own session if it held, else a fresh join once the
    // room has gone.
    const auto resumed = [&] { return viewer_->pictures().frames > framesAtRelaunch + 3; };
    const auto gone = [&] {
        return !viewer_->room()
            || viewer_->room()->connectionState() == parlane::ConnectionState::disconnected;
    };
    pumpUntil([&] { return resumed() || gone(); }, 60s);
    if (!resumed()) {
        viewer_.reset();
        joinViewer();
        ASSERT_TRUE(viewer_) << "viewer: could not join the relaunched host";
        ASSERT_TRUE(pumpUntil([&] { return viewer_->pictures().frames >= 1; }, 60s))
            << "viewer: no picture from the relaunched host";
    }
    const auto back = Clock::now();
    lifeFigure("publication-to-relaunched-picture", back - published);
    lifeFigure("viewer-gap-during-update", back - relaunching);

    // The toast says what came.
    ASSERT_TRUE(windowNamed(QStringLiteral("^Updated to v9\\.1\\.0"), 60s)) << "update: no toast\n"
                                                                            << hostOutput();
    EXPECT_FALSE(grabDisplay("update-2-toast").isNull());

    // A tampered release next: refused with its reason, the copy runs on unchanged.
    const pid_t updated = hostPid();
    const auto bundleBefore = lifeText(installed_ / "share/kovra-desktop/bundle.info");
    auto spoiled = kovra::test::update::signUpdate(key, installed_, root / "releases", base, "9.2.0", "3");
    ASSERT_TRUE(spoiled.is_object());
    const fs::path archive = root / "releases" / fs::path(spoiled["url"].get<std::string>()).filename();
    const fs::path work = root / "spoil";
    fs::create_directories(work);
    ASSERT_TRUE(
        lifeTool("bsdtar", { "-x", "-p", "-f", archive.string(), "-C", work.string() }).status.succeeded());
    std::ofstream(work / "kovra-desktop.app/share/kovra-desktop/bundle.info", std::ios::app)
        << "Tampered=1\n";
    fs::remove(archive);
    ASSERT_TRUE(lifeTool(
        "sh", { "-c", "cd '" + work.string() + "' && bsdtar --format zip -cf '" + archive.string() + "' *" })
                    .status.succeeded());
    spoiled["sha256"] = lifeTool("sha256sum", { archive.string() }).standardOutput.substr(0, 64);
    cloud_->updateFeed = spoiled;
    ASSERT_TRUE(askForCheck()) << hostOutput();
    ASSERT_TRUE(pumpUntil(
        [] { return hostSaid("[VQUpdate] update to v9.2.0 failed: code signature invalid"); }, 120s))
        << "update: the tampered release was not refused\n"
        << hostOutput();
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(hostPid(), updated) << "the installed copy did not keep running";
    EXPECT_EQ(lifeText(installed_ / "share/kovra-desktop/bundle.info"), bundleBefore);
}

// ---------------------------------------------------------------------------------------------
// Feedback from the Help menu.

class AppLifeFeedbackTest : public AppLifeTest {
protected:
    static void SetUpTestSuite() { startInstalled(""); }

    // Where "Help" sits in a window's menu bar `width` wide: the same bar laid out in this process.
    static std::optional<QPoint> helpInMenuBar(int width)
    {
        QWidget window;
        QMenuBar bar(&window);
        kovra::ui::addAppMenu(bar);
        kovra::feedback::addHelpMenu(bar);
        window.resize(width, 400);
        bar.resize(width, bar.sizeHint().height());
        for (QAction* action : bar.actions())
            if (action->text() == QLatin1String("Help"))
                return bar.actionGeometry(action).center();
        return std::nullopt;
    }
};

TEST_F(AppLifeFeedbackTest, AMessageFromTheHelpMenuGetsItsReferenceCode)
{
    ASSERT_TRUE(pumpUntil([] { return hostPid() > 0; }, 30s)) << "launch: no copy runs\n" << hostOutput();
    const auto home = windowNamed(QStringLiteral("^Your Devices"), 60s);
    ASSERT_TRUE(home) << "launch: the home window did not come up\n" << hostOutput();
    kovra::test::xdotool(
        display(), { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*home) });
    const auto homeFrame = kovra::test::windowGeometry(display(), *home);
    ASSERT_TRUE(homeFrame);
    const auto help = helpInMenuBar(homeFrame->width());
    ASSERT_TRUE(help) << "feedback: no Help menu in the menu bar";

    // Help → "Send Feedback…" (the menu's first item).
    std::optional<uint32_t> form;
    const auto asked = Clock::now();
    for (int attempt = 0; attempt < 3 && !form; ++attempt) {
        ASSERT_TRUE(clickIn(*home, *help));
        pumpUntil([] { return false; }, 500ms); // the menu opens under the pointer
        kovra::test::xdotool(
            display(), { QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return") });
        form = windowNamed(QStringLiteral("^Send Feedback"), 10s);
    }
    ASSERT_TRUE(form) << "feedback: Help → Send Feedback… opened no window\n" << hostOutput();
    lifeFigure("feedback-window-open", Clock::now() - asked);
    const auto formFrame = kovra::test::windowGeometry(display(), *form);
    ASSERT_TRUE(formFrame);

    // The same form laid out here says where its message box and Send button are.
    QWidget replica;
    auto* layout = new QVBoxLayout(&replica);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view
        = new kovra::feedback::FeedbackView(kovra::feedback::FeedbackIntent::idea, std::nullopt, &replica);
    layout->addWidget(view);
    replica.resize(formFrame->size());
    replica.grab();
    const QPoint message = view->messageEditor()->mapTo(&replica, view->messageEditor()->rect().center());
    const QPoint send = view->sendButton()->mapTo(&replica, view->sendButton()->rect().center());

    const std::string text = "The relaunch card could say which build comes next";
    ASSERT_TRUE(clickIn(*form, message));
    kovra::test::xdotool(display(),
        { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
            QString::fromStdString(text) });
    pumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(grabDisplay("feedback-1-form").isNull());
    const std::size_t before = cloud_->feedbackReports().size();
    const auto sent = Clock::now();
    ASSERT_TRUE(clickIn(*form, send));
    ASSERT_TRUE(pumpUntil([&] { return cloud_->feedbackReports().size() > before; }, 60s))
        << "feedback: no report reached the service\n"
        << hostOutput();
    const auto& report = cloud_->feedbackReports().back();
    lifeFigure("feedback-send", Clock::now() - sent);
    const auto body = nlohmann::json::parse(report.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << report.body;
    EXPECT_NE(report.body.find(text), std::string::npos) << report.body;
    EXPECT_FALSE(report.code.empty()) << "the service answered no reference code";
    pumpUntil([] { return false; }, 1s); // the thank-you card
    EXPECT_FALSE(grabDisplay("feedback-2-thank-you").isNull());
}

// ---------------------------------------------------------------------------------------------
// Moving to another computer.

class AppLifeMoveTest : public AppLifeTest {
protected:
    static void SetUpTestSuite() { startInstalled(""); }

    // Ends the running copy as the session's end does, and waits until it is gone.
    static bool endCopy()
    {
        const pid_t running = hostPid();
        if (running > 0)
            ::kill(running, SIGTERM);
        return pumpUntil([] { return hostPid() == 0; }, 30s);
    }

    // A visible window of the copy other than the home window, at least 300 pixels wide.
    static std::optional<uint32_t> otherWindow(uint32_t home)
    {
        for (const uint32_t window : kovra::test::kovraWindows(display())) {
            const auto frame = kovra::test::windowGeometry(display(), window);
            if (window != home && frame && frame->width() >= 300 && frame->height() >= 200)
                return window;
        }
        return std::nullopt;
    }

    // The centre of the lowest filled button in `grab`: rows holding at least 40 pixels of one
    // saturated colour (its label's letters aside), the last group of 12 or more of them.
    static std::optional<QPoint> lowestFilledButton(const QImage& grab)
    {
        std::optional<QPoint> found;
        int groupTop = -1, last = -2, left = 0, right = 0;
        for (int y = 0; y < grab.height(); ++y) {
            std::map<QRgb, std::pair<int, std::pair<int, int>>> colours; // count, first and last x
            for (int x = 0; x < grab.width(); ++x) {
                const QColor c = grab.pixelColor(x, y);
                if (std::max({ c.red(), c.green(), c.blue() }) - std::min({ c.red(), c.green(), c.blue() })
                    <= 60)
                    continue;
                auto& [n, span]
                    = colours.try_emplace(grab.pixel(x, y), 0, std::make_pair(x, x)).first->second;
                ++n;
                span.second = x;
            }
            const auto most = std::max_element(colours.begin(), colours.end(),
                [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
            if (most == colours.end() || most->second.first < 40)
                continue;
            if (y != last + 1)
                groupTop = y;
            last = y;
            left = most->second.second.first;
            right = most->second.second.second;
            if (y - groupTop >= 12)
                found = QPoint((left + right) / 2, (groupTop + y) / 2);
        }
        return found;
    }
};

TEST_F(AppLifeMoveTest, TheNextLaunchOnAnotherComputerShowsTheChecklistOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace of its own";
    const fs::path root = home_->path().toStdString();
    ASSERT_TRUE(pumpUntil([] { return hostPid() > 0; }, 30s)) << "launch: no copy runs\n" << hostOutput();
    const fs::path record = kovra::platform::Paths::applicationSupport() / "kovra/device.json";
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(record); }, 60s))
        << "move: the first launch recorded no computer";
    const std::string firstRecord = lifeText(record);
    ASSERT_TRUE(endCopy()) << "move: the copy did not end";

    // The same home on another computer: the copy's machine id is another one, and screen
    // recording is not granted there yet.
    std::ofstream(root / "other-machine-id") << "2f6c0e1d9a8b47c3b5e4d3c2b1a09f8e\n";
    std::ofstream(grantsFile_, std::ios::trunc) << "screen=off\n";
    hostLaunchWrap_ = { QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"),
        QStringLiteral("private") };
    hostLaunchBefore_ = QStringLiteral("mount --bind '%1' /etc/machine-id && ")
                            .arg(QString::fromStdString((root / "other-machine-id").string()));
    const std::size_t shownBefore = count("reconnect: reconnect_shown");
    startHost();
    ASSERT_TRUE(pumpUntil([&] { return count("reconnect: reconnect_shown") > shownBefore; }, 60s))
        << "move: the next launch did not open the checklist\n"
        << hostOutput();
    const auto home = windowNamed(QStringLiteral("^Your Devices"), 30s);
    std::optional<uint32_t> checklist;
    ASSERT_TRUE(pumpUntil(kovra::test::askedAtMostEvery(
                              100ms, [&] { return (checklist = otherWindow(home.value_or(0))).has_value(); }),
        20s))
        << "move: no checklist window";
    kovra::test::xdotool(display(),
        { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*checklist) });
    pumpUntil([] { return false; }, 2s); // its rows' checks come in
    EXPECT_FALSE(grabDisplay("move-1-reconnect").isNull());
    EXPECT_FALSE(windowNamed(QStringLiteral("Permissions$"), 0ms)) << "move: the permission wizard came too";
    // The person switches screen recording on; the checklist's row follows within its refresh.
    std::ofstream(grantsFile_, std::ios::trunc) << "screen=on\n";
    pumpUntil([] { return false; }, 3s);
    const QImage screen = grabDisplay("move-2-reconnect-granted");
    const auto frame = kovra::test::windowGeometry(display(), *checklist);
    ASSERT_TRUE(frame);
    const auto done = lowestFilledButton(screen.copy(*frame));
    ASSERT_TRUE(done) << "move: no Done button on the checklist";
    // Found in the screen's picture: clicked where the screen shows it.
    const QPoint onScreen = frame->topLeft() + *done;
    ASSERT_TRUE(kovra::test::xdotool(display(),
        { QStringLiteral("mousemove"), QString::number(onScreen.x()), QString::number(onScreen.y()),
            QStringLiteral("click"), QStringLiteral("1") }));
    ASSERT_TRUE(pumpUntil([&] { return hostSaid("reconnect: reconnect_done"); }, 15s))
        << "move: Done (clicked at " << done->x() << "," << done->y() << " in the window at " << frame->x()
        << "," << frame->y() << ") did not close the checklist\n"
        << hostOutput();
    // The record is written after the checklist says it is done: waited for, not read at once.
    EXPECT_TRUE(pumpUntil([&] { return lifeText(record) != firstRecord; }, 15s))
        << "move: the record still names the old computer: " << lifeText(record);

    // The launch after is quiet.
    ASSERT_TRUE(endCopy());
    const std::size_t launchesBefore = count("launch: Kovra Desktop");
    startHost();
    ASSERT_TRUE(pumpUntil([&] { return count("launch: Kovra Desktop") > launchesBefore; }, 30s));
    ASSERT_TRUE(windowNamed(QStringLiteral("^Your Devices"), 60s)) << "move: no home window after";
    waitUntilHostServes();
    EXPECT_EQ(count("reconnect: reconnect_shown"), shownBefore + 1) << "move: the checklist came again";
}

// ---------------------------------------------------------------------------------------------
// The settings window.

class AppLifeSettingsTest : public AppLifeTest {
protected:
    static void SetUpTestSuite() { startInstalled(""); }

    // The centres of a row of round colour swatches in `grab`: the first row crossed by five or
    // more short runs of saturated colour, each 8 to 24 pixels wide and of another colour.
    static std::vector<QPoint> swatchCentres(const QImage& grab)
    {
        for (int y = 0; y < grab.height(); ++y) {
            std::vector<QPoint> centres;
            std::vector<QRgb> colours;
            for (int x = 0; x < grab.width();) {
                const QColor c = grab.pixelColor(x, y);
                const bool saturated
                    = std::max({ c.red(), c.green(), c.blue() }) - std::min({ c.red(), c.green(), c.blue() })
                    > 40;
                int end = x + 1;
                while (saturated && end < grab.width() && grab.pixel(end, y) == grab.pixel(x, y))
                    ++end;
                if (saturated && end - x >= 8 && end - x <= 24
                    && std::find(colours.begin(), colours.end(), grab.pixel(x, y)) == colours.end()) {
                    colours.push_back(grab.pixel(x, y));
                    centres.emplace_back((x + end) / 2, y);
                }
                x = end;
            }
            if (centres.size() >= 5)
                return centres;
        }
        return {};
    }

    // Where a person finds, in a settings window `size` big (its menu bar included), the sidebar's
    // entry of `pane` or, with `shortcut` given, that pane's recorder of the shortcut: the same
    // window laid out in this process on that pane.
    static std::optional<QPoint> settingsPlace(QSize size, const QString& pane, const QString& shortcut = {})
    {
        QTemporaryDir folder;
        const kovra::platform::Defaults defaults((folder.path() + "/replica.ini").toStdString());
        defaults.setString("settings.pane", pane.toStdString());
        kovra::ThemeStore theme(defaults);
        kovra::KovraShortcuts shortcuts(defaults, [](kovra::viewer::LocalKey, kovra::viewer::LocalKey) {});
        kovra::settings::SettingsServices services;
        services.theme = &theme;
        services.defaults = defaults;
        services.shortcuts = &shortcuts;
        services.accessibilityTrusted = [] { return true; };
        kovra::settings::SettingsWindow window(services);
        window.resize(size);
        window.show();
        pumpUntil([] { return false; }, 300ms);
        window.grab(); // lays the pane out
        QWidget* target = nullptr;
        if (shortcut.isEmpty()) {
            for (auto* row : window.view()->root()->shell()->sidebarRows())
                if (row->section().idString() == pane)
                    target = row;
        } else if (auto* box = window.findChild<QWidget*>(QStringLiteral("shortcut:") + shortcut)) {
            target = box->findChild<QWidget*>(QStringLiteral("shortcutField"));
        }
        if (!target || !target->isVisibleTo(&window))
            return std::nullopt;
        const QPoint at = target->mapTo(&window, target->rect().center());
        if (!QRect(QPoint(), size).contains(at))
            return std::nullopt;
        return at;
    }

    // The value stored under `key` in the settings file, without its quotes; none while unset.
    static std::optional<std::string> iniValue(const fs::path& file, const std::string& key)
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with(key + "="))
                continue;
            std::string value = line.substr(key.size() + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        return std::nullopt;
    }

    // The usage journal's events of this home, by id.
    static std::map<std::string, int> journalCounts()
    {
        std::map<std::string, int> counts;
        std::ifstream in(kovra::platform::Paths::applicationSupport() / "usage-events.jsonl");
        for (std::string line; std::getline(in, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.contains("id") && event["id"].is_string())
                ++counts[event["id"].get<std::string>()];
        }
        return counts;
    }

    // How many sampled pixels of two pictures of one size differ.
    static int differing(const QImage& a, const QImage& b)
    {
        int n = 0;
        for (int y = 0; y < std::min(a.height(), b.height()); y += 3)
            for (int x = 0; x < std::min(a.width(), b.width()); x += 3)
                n += a.pixel(x, y) != b.pixel(x, y);
        return n;
    }
};

TEST_F(AppLifeSettingsTest, SettingsFromTheAppMenuSearchSwitchRecolourRecordAShortcutAndCountUsage)
{
    ASSERT_TRUE(pumpUntil([] { return hostPid() > 0; }, 30s)) << "launch: no copy runs\n" << hostOutput();
    const auto home = windowNamed(QStringLiteral("^Your Devices"), 60s);
    ASSERT_TRUE(home) << "launch: the home window did not come up\n" << hostOutput();
    const fs::path ini = kovra::platform::Defaults::standard().file();
    // Once the host has published and said so (its one-time notice): the settings the window shows
    // are those of a hosting computer from the start.
    ASSERT_TRUE(pumpUntil([] { return hostSaid("reachability notice: shown once"); }, 60s))
        << "launch: the host never published\n"
        << hostOutput();
    // The notice stays 12 s at the top right, over what lies there; a person lets it go first.
    ASSERT_TRUE(kovra::test::kovraNoticeCameAndWent(display(), displayWidth_))
        << "launch: the notice never went";
    // "Settings…" of the app menu, by its keys, from the home window; the window and where it is.
    const auto openSettings = [&](const char* shot) -> std::optional<std::pair<uint32_t, QRect>> {
        const auto opened = kovra::test::openSettingsByKeys(display(), *home);
        if (!opened)
            return std::nullopt;
        lifeFigure("settings-window-open", opened->took);
        grabDisplay(shot);
        return std::make_pair(opened->window, opened->frame);
    };
    const auto clickAt = [](QPoint onScreen) { return kovra::test::clickOnScreen(display(), onScreen); };

    const auto opened = openSettings("settings-1-window");
    ASSERT_TRUE(opened) << "settings: Meta+, opened no settings window\n" << hostOutput();
    const auto [window, frame] = *opened;
    const QImage before = grabDisplay("settings-1-window").copy(frame);

    // A search in the box the window opens with; the column shows what it finds.
    kovra::test::xdotool(display(),
        { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
            QStringLiteral("commands") });
    // The column redraws once the typed word has reached the box (later on a busy machine); it is
    // read once two grabs agree (a caret's blink aside).
    QImage found, previous;
    const bool searched
        = pumpUntil(kovra::test::askedAtMostEvery(300ms,
                        [&] {
                            previous = std::exchange(found, grabDisplay("settings-2-search").copy(frame));
                            return differing(before, found) > 200 && !previous.isNull()
                                && differing(previous, found) < 20;
                        }),
            10s);
    ASSERT_TRUE(searched) << "settings: the search changed nothing on screen (" << differing(before, found)
                          << " pixels differ)";

    // Remote commands switched on: its switch is the bright knob at the right of the one row found.
    const auto knob = kovra::test::firstRowSwitch(found);
    ASSERT_TRUE(knob) << "settings: no switch beside the remote commands row";
    ASSERT_EQ(lifeText(ini).find("kovra.exec.enabled=true"), std::string::npos);
    ASSERT_TRUE(clickAt(frame.topLeft() + *knob));
    EXPECT_TRUE(
        pumpUntil([&] { return lifeText(ini).find("kovra.exec.enabled=true") != std::string::npos; }, 10s))
        << "settings: the remote commands switch did not turn on";
    pumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(grabDisplay("settings-3-remote-commands-on").isNull());

    // Closed and opened again (the search kept); the search cleared, the first pane is back, with
    // its row of colour swatches: another scheme, the second one ("ocean").
    ASSERT_TRUE(kovra::test::askWindowManagerToClose(display(), window));
    ASSERT_TRUE(pumpUntil([] { return !windowNamed(QStringLiteral("^Settings"), 0ms); }, 10s))
        << "settings: the window did not close";
    const auto reopened = openSettings("settings-4-reopened");
    ASSERT_TRUE(reopened) << "settings: Meta+, did not open it again";
    const QRect again = reopened->second;
    const auto box = kovra::test::settingsSearchBox(grabDisplay("settings-4-reopened").copy(again));
    ASSERT_TRUE(box) << "settings: no search box in the sidebar";
    ASSERT_TRUE(clickAt(again.topLeft() + *box));
    kovra::test::xdotool(
        display(), { QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace") });
    pumpUntil([] { return false; }, 1s);
    const QImage first = grabDisplay("settings-5-cleared");
    const auto homeFrame = kovra::test::windowGeometry(display(), *home);
    ASSERT_TRUE(homeFrame);
    const auto swatches = swatchCentres(first.copy(again));
    ASSERT_GE(swatches.size(), 5u) << "settings: no row of colour swatches on the first pane";
    ASSERT_TRUE(clickAt(again.topLeft() + swatches[1]));
    EXPECT_TRUE(pumpUntil([&] { return lifeText(ini).find("pro_theme=ocean") != std::string::npos; }, 10s))
        << "settings: the scheme was not stored";
    pumpUntil([] { return false; }, 1s);
    const QImage recoloured = grabDisplay("settings-6-scheme");
    // Every open window follows: the home window beside it is drawn in the new colours too.
    EXPECT_GT(differing(first.copy(*homeFrame), recoloured.copy(*homeFrame)), 20)
        << "settings: the home window kept its colours";

    // The Keyboard pane from the sidebar: its first shortcut recorded from the keys pressed.
    const auto keyboardEntry = settingsPlace(again.size(), QStringLiteral("keyboard"));
    ASSERT_TRUE(keyboardEntry) << "settings: no Keyboard entry in the sidebar";
    ASSERT_TRUE(clickIn(reopened->first, *keyboardEntry));
    pumpUntil([] { return false; }, 1s);
    const QImage keyboardPane = grabDisplay("settings-7-keyboard");
    EXPECT_GT(differing(recoloured.copy(again), keyboardPane.copy(again)), 200)
        << "settings: the Keyboard entry showed no other pane";
    const auto recorder
        = settingsPlace(again.size(), QStringLiteral("keyboard"), QStringLiteral("releaseCapture"));
    ASSERT_TRUE(recorder) << "settings: no recorder for the release shortcut on the Keyboard pane";
    ASSERT_EQ(iniValue(ini, "kovra.shortcuts.releaseCapture"), std::nullopt);
    ASSERT_TRUE(clickIn(reopened->first, *recorder));
    pumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(grabDisplay("settings-8-recording").isNull());
    // Control+Option+J: J is key 38 on a Mac keyboard, the flags Control 0x40000 and Option 0x80000.
    kovra::test::xdotool(display(), { QStringLiteral("key"), QStringLiteral("ctrl+alt+j") });
    EXPECT_TRUE(
        pumpUntil([&] { return iniValue(ini, "kovra.shortcuts.releaseCapture") == "38:786432"; }, 10s))
        << "settings: Control+Option+J was not stored for the release shortcut\n"
        << lifeText(ini);
    pumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(grabDisplay("settings-9-shortcut").isNull());

    // The usage pane counts what this stretch did: two openings on the first pane, the Keyboard
    // pane, the shortcut changed and the usage pane itself.
    const auto usageEntry = settingsPlace(again.size(), QStringLiteral("usage"));
    ASSERT_TRUE(usageEntry) << "settings: no usage entry in the sidebar";
    ASSERT_TRUE(clickIn(reopened->first, *usageEntry));
    pumpUntil([] { return false; }, 1500ms);
    const QImage usagePane = grabDisplay("settings-10-usage");
    EXPECT_GT(differing(keyboardPane.copy(again), usagePane.copy(again)), 200)
        << "settings: the usage entry showed no other pane";
    const std::map<std::string, int> did { { "settings.pane.account", 2 }, { "settings.pane.keyboard", 1 },
        { "settings.shortcut.changed", 1 }, { "settings.pane.usage", 1 } };
    std::map<std::string, int> journal;
    // The journal appends at most every 5 s.
    pumpUntil([&] { return (journal = journalCounts()) == did; }, 20s);
    EXPECT_EQ(journal, did) << "settings: the usage journal does not hold what the stretch did";
}

} // namespace
} // namespace host_role
