#include "app/update/update_launch.h"

#include "app/account/cloud_endpoints.h"
#include "app/host/host_controller.h"
#include "app/lock/lock_controller.h"
#include "app/services/app_seams.h"
#include "app/shell/app_shell.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/update/appcast.h"
#include "app/update/bundle_info.h"
#include "app/update/fleet_update_nudge.h"
#include "app/update/unsigned_build_notice.h"
#include "app/update/update_download.h"
#include "app/update/update_feed_identity.h"
#include "app/update/update_ready_card.h"
#include "app/update/update_relaunch.h"
#include "app/update/update_reopen.h"
#include "app/update/update_toast.h"
#include "app/update/update_when_idle.h"
#include "app/update/vq_update.h"
#include "app/viewer/seams/session_telemetry.h"
#include "platform/code_signature.h"
#include "platform/defaults.h"
#include "platform/main_thread_call.h"
#include "platform/paths.h"
#include "platform/system_log.h"
#include "platform/thread_handover.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kovra {

namespace {

constexpr const char* kChangelog = "https://kovradesktop.app/changelog";

// The maker's key; a build without one takes a test key from the settings (tests sign their own
// releases), and with neither it installs nothing.
std::string updateKey(const platform::Defaults& settings)
{
    const std::string key = platform::CodeSignature::buildKey();
    if (!key.empty())
        return key;
    const std::string hex = settings.string("update.testPublicKey").value_or("");
    return hex.empty() ? std::string() : platform::CodeSignature::buildKey(hex);
}

bool newerThanRunning(const std::string& version)
{
    const auto* updater = VQUpdate::shared();
    return updater && update::compareVersions(version, updater->currentVersion().version) > 0;
}

void alertOnMain(const std::string& title, const std::string& text)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, platform::handedOver([title, text] {
        auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
            QString::fromStdString(text), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // A notice, not a question: it never blocks the windows (a session's cards among them).
        box->setWindowModality(Qt::NonModal);
        box->show();
        box->raise();
        box->activateWindow();
    }),
        Qt::QueuedConnection);
}

// Asks on the main thread; the updater's queue waits at most 300 s, and a later click is ignored.
bool confirmOnMain(const std::string& version, std::int64_t build)
{
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<bool> yes;
    };
    auto answer = std::make_shared<Answer>();
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    QMetaObject::invokeMethod(app, platform::handedOver([answer, version, build] {
        UpdateReadyCard::ask(
            { version, build >= 1 ? std::optional<std::int64_t>(build) : std::nullopt, true },
            UpdateRelaunch::shared(), ThemeStore::shared(), [answer](bool install) {
                std::lock_guard lock(answer->mutex);
                if (!answer->yes)
                    answer->yes = install;
                answer->ready.notify_all();
            });
    }),
        Qt::QueuedConnection);
    std::unique_lock lock(answer->mutex);
    answer->ready.wait_for(lock, std::chrono::seconds(300), [&] { return answer->yes.has_value(); });
    if (!answer->yes)
        answer->yes = false; // a later click finds the question answered
    return *answer->yes;
}

// The quit for an install: through the event loop, so the quit work runs once; a refused quit
// (the host lock) is ended 3 s later, and a loop that never ends is cut short well after that.
void terminateForUpdate(AppShell& shell)
{
    static bool bounded = false;
    if (!bounded) {
        bounded = true;
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(30));
            platform::SystemLog::write(
                platform::SystemLogLevel::notice, "[VQUpdate] quit did not end; exiting");
            ::_exit(0);
        }).detach();
    }
    if (shell.requestQuit())
        return;
    QTimer::singleShot(3000, QCoreApplication::instance(), [] {
        platform::SystemLog::write(platform::SystemLogLevel::notice,
            "[VQUpdate] quit was refused; exiting so the staged update can install");
        QCoreApplication::exit(0);
    });
}

// The update-ready card: the held build and the choice to install it now; a version only
// announced (not downloaded) offers the person's check, which downloads it and asks again. Each
// build opens it once: a question answered stays answered for the rest of the run.
void openUpdateCard()
{
    auto* updater = VQUpdate::shared();
    if (!updater)
        return;
    const auto pending = updater->pendingUpdate();
    const std::string announced = platform::Defaults::standard().string("kmm.pendingUpdate").value_or("");
    if (!pending && announced.empty())
        return;
    const UpdateQuestion question = pending ? UpdateQuestion { pending->first, pending->second, true }
                                            : UpdateQuestion { announced, std::nullopt, false };
    static std::vector<UpdateQuestion> answered;
    if (std::find(answered.begin(), answered.end(), question) != answered.end()) {
        DiagLog::shared().log(
            "update: v" + question.version + " card already answered in this run; not opened again");
        return;
    }
    UpdateReadyCard::ask(question, UpdateRelaunch::shared(), ThemeStore::shared(), [question](bool yes) {
        answered.push_back(question);
        auto* updater = VQUpdate::shared();
        if (!yes || !updater)
            return;
        if (question.staged)
            updater->installPendingNow();
        else
            updater->checkNow(true);
    });
}

VQUpdate* makeUpdater(AppShell& shell)
{
    const platform::Defaults settings = platform::Defaults::standard();
    const CloudEndpoints endpoints = CloudEndpoints::current();
    VQUpdate::Settings s;
    s.appKey = "kovra-my-mac";
    s.feedBase = endpoints.updateFeedBase;
    s.allowPlain = endpoints.allowPlain;
    s.checkInterval = 1800;
    s.bundle = update::runningBundlePath();
    s.home = platform::Paths::home();
    s.publicKey = updateKey(settings);
    const auto info = update::readBundleInfo(s.bundle);
    s.ownIdentifier = info && !info->identifier.empty() ? info->identifier : update::kBundleIdentifier;
    s.builtInVersion = QCoreApplication::applicationVersion().toStdString();
    s.builtInBuild = qApp->property("kovraBuild").toString().toStdString();
    s.stagingRoot = update::privateStagingRoot();

    VQUpdate::Hooks hooks;
    hooks.onStatus = [settings](const std::string& line) { settings.setString("kmm.updateStatus", line); };
    hooks.onPendingUpdate = [settings](const std::string& version) {
        settings.setString("kmm.pendingUpdate", newerThanRunning(version) ? version : std::string());
    };
    hooks.onJustUpdated = [settings](const std::string& version) {
        const std::string notes = settings.string("update.changelogURL").value_or(kChangelog);
        UpdateToast::show(
            QStringLiteral("Kovra"), QString::fromStdString(version), QUrl(QString::fromStdString(notes)));
    };
    hooks.differentAppStatus = [own = s.ownIdentifier](const std::optional<std::string>& staged) {
        return UpdateFeedIdentity::statusLine(
            own.empty() ? std::nullopt : std::optional<std::string>(own), staged);
    };
    hooks.shouldDeferInstall = [] {
        return platform::callOnMainThread([] {
            return QGuiApplication::applicationState() == Qt::ApplicationActive
                || SessionTelemetry::shared().sessionName.has_value();
        });
    };
    hooks.mustNotInstallNow = [] {
        return platform::callOnMainThread([] {
            return SessionTelemetry::shared().sessionName.has_value()
                || HostController::shared().roomHoldsUpdate() || KovraLockController::engagedNow();
        });
    };
    VQUpdate::Seams seams;
    seams.alert = &alertOnMain;
    seams.confirmInstall = &confirmOnMain;
    seams.terminateForUpdate = [&shell] { terminateForUpdate(shell); };
    return new VQUpdate(std::move(s), settings, std::move(hooks), std::move(seams));
}

} // namespace

void fillUpdateInstallStep(QuitSequence& quit)
{
    // Last of the quit: a held build is handed to the swap shim, which installs it once this
    // process has ended and does not open it.
    quit.fill(QString::fromLatin1(QuitAnchor::updateInstall), QStringLiteral("held build"),
        std::chrono::milliseconds(15000), [](QuitDone done) {
            if (auto* updater = VQUpdate::shared()) {
                updater->installPendingOnQuitIfAny();
                updater->stopQueue(std::chrono::seconds(2));
            }
            done();
        });
}

void installUpdaterSwitches(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--unsigned-notice-selftest"),
        [](const QStringList&) { return UnsignedBuildNotice::selftestCLI(); },
        QStringLiteral("check the unsigned-copy notice's once-per-copy rule"), false);
    shell.switches().attach(
        QStringLiteral("--fleet-nudge-selftest"),
        [](const QStringList&) { return FleetUpdateNudge::selftestCLI(); },
        QStringLiteral("check the fleet update nudge's refusal rules and its filter"), false);
}

void installUpdaterLaunch(AppShell& shell)
{
    // Session pictures show this countdown's relaunch card; the viewer reopens this list's sessions.
    RelaunchCountdown::setApp([]() -> RelaunchCountdown& { return UpdateRelaunch::shared(); });
    UpdateReopen::linkViewerModel();
    // Every relaunch (a self-heal, a remote restart) saves the open sessions for the new run.
    UpdateReopen::linkRelaunch();
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::fleetUpdateNudge),
        QStringLiteral("fleet update request"), []() -> std::optional<int> {
            FleetUpdateNudge::startListening();
            return std::nullopt;
        });
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::updater), QStringLiteral("self-updater"),
        [&shell]() -> std::optional<int> {
            auto* updater = makeUpdater(shell);
            VQUpdate::shared() = updater;
            const platform::Defaults settings = platform::Defaults::standard();
            const std::string pending = settings.string("kmm.pendingUpdate").value_or("");
            if (!pending.empty() && !newerThanRunning(pending))
                settings.setString("kmm.pendingUpdate", "");
            auto& seams = AppSeams::shared();
            seams.checkForUpdates = [](bool interactive) { VQUpdate::shared()->checkNow(interactive); };
            seams.updateHeld = [] { return VQUpdate::shared() && VQUpdate::shared()->hasPendingUpdate(); };
            seams.armUpdateWhenIdle = [](const std::string& reason) { UpdateWhenIdle::shared().arm(reason); };
            seams.openUpdateCard = &openUpdateCard;
            seams.showUpdatedToast = [](const QString&, const QString& version, const QString& notes) {
                UpdateToast::show(QStringLiteral("Kovra"), version,
                    notes.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(notes)));
            };
            auto& hostHooks = HostController::shared().hooks();
            hostHooks.checkForUpdateNow = [] { VQUpdate::shared()->checkNow(false); };
            hostHooks.armUpdateWhenIdle = seams.armUpdateWhenIdle;
            hostHooks.armUnsignedBuildNotice = [bundle = update::runningBundlePath().string()] {
                UnsignedBuildNotice::armIfNeeded(
                    bundle, platform::Paths::home().string(), platform::Defaults::standard());
            };
            updater->start();
            // The countdown for a build held behind live work ticks from now on.
            UpdateRelaunch::shared().start();
            return std::nullopt;
        });

    if (auto* quit = shell.quit())
        fillUpdateInstallStep(*quit);
}

} // namespace kovra
