#include "app/update/vq_update.h"

#include "app/shell/app_relaunch.h"
#include "app/update/bundle_info.h"
#include "app/update/install_location.h"
#include "app/update/swap_shim.h"
#include "app/update/update_error.h"
#include "platform/distributed_notifications.h"
#include "platform/paths.h"
#include "platform/system_log.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <chrono>

namespace kovra {

namespace fs = std::filesystem;
using update::Appcast;
using update::UpdateError;

namespace {

constexpr std::chrono::seconds kRetryEvery { 300 };
constexpr qint64 kBodyLimit = qint64(1) << 30;

std::string buildText(std::int64_t build)
{
    return std::to_string(build);
}

} // namespace

std::optional<QByteArray> fetchOnThisThread(const QUrl& url, std::chrono::milliseconds wait)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(wait.count()));
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kBodyLimit)
            reply->abort();
    });
    deadline.start(wait);
    if (!reply->isFinished())
        loop.exec();
    std::optional<QByteArray> body;
    if (!reply->isFinished()) {
        // The wait ran out: the request ends here, so no answer reaches a waiter that is gone.
        reply->abort();
    } else if (reply->error() == QNetworkReply::NoError
        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
        body = reply->readAll();
    }
    delete reply;
    return body;
}

VQUpdate*& VQUpdate::shared()
{
    static VQUpdate* updater = nullptr;
    return updater;
}

VQUpdate::VQUpdate(Settings settings, platform::Defaults defaults, Hooks hooks, Seams seams)
    : settings_(std::move(settings))
    , defaults_(std::move(defaults))
    , hooks_(std::move(hooks))
    , seams_(std::move(seams))
{
    if (!seams_.log)
        seams_.log = [](const std::string& line) {
            platform::SystemLog::write(platform::SystemLogLevel::notice, line);
        };
    if (!seams_.fetch)
        seams_.fetch = &fetchOnThisThread;
    if (!seams_.downloadAndVerify) {
        seams_.downloadAndVerify = [this](const Appcast& record) {
            update::DownloadSetup setup;
            setup.appKey = settings_.appKey;
            setup.teamID = settings_.teamID;
            setup.publicKey = settings_.publicKey;
            setup.ownIdentifier = settings_.ownIdentifier;
            setup.stagingRoot = settings_.stagingRoot;
            setup.fetch = seams_.fetch;
            setup.downloadWait = settings_.downloadWait;
            setup.toolLimit = settings_.toolLimit;
            return update::downloadAndVerify(record, setup);
        };
    }
    if (!seams_.startShim) {
        seams_.startShim = [this](const fs::path& staged, bool relaunch) {
            update::spawnDetached(
                update::shimText(update::shimValuesFor(settings_.bundle, staged, relaunch)));
        };
    }
    if (!seams_.terminateForUpdate)
        seams_.terminateForUpdate = [] { QCoreApplication::quit(); };
    if (!seams_.onMain) {
        seams_.onMain = [](std::function<void()> work) {
            if (auto* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, platform::handedOver(std::move(work)), Qt::QueuedConnection);
        };
    }
    if (!seams_.onQueue || !seams_.later) {
        thread_ = new QThread;
        thread_->setObjectName(QStringLiteral("vq.update"));
        queueContext_ = new QObject;
        queueContext_->moveToThread(thread_);
        QObject::connect(thread_, &QThread::finished, queueContext_, &QObject::deleteLater);
        thread_->start(QThread::LowPriority);
        QObject* context = queueContext_;
        if (!seams_.onQueue) {
            seams_.onQueue = [context](std::function<void()> work) {
                QMetaObject::invokeMethod(
                    context, platform::handedOver(std::move(work)), Qt::QueuedConnection);
            };
        }
        if (!seams_.later) {
            seams_.later = [context](std::chrono::seconds delay, std::function<void()> work) {
                QMetaObject::invokeMethod(context,
                    platform::handedOver([context, delay, work = std::move(work)] {
                        QTimer::singleShot(delay, context, work);
                    }),
                    Qt::QueuedConnection);
            };
        }
    }
    if (!seams_.alert)
        seams_.alert = [](const std::string&, const std::string&) {};
    if (!seams_.confirmInstall)
        seams_.confirmInstall = [](const std::string&, std::int64_t) { return false; };
}

VQUpdate::~VQUpdate()
{
    stopQueue(std::chrono::seconds(2));
    delete timer_;
    delete firstCheck_;
}

void VQUpdate::stopQueue(std::chrono::milliseconds limit)
{
    if (!thread_)
        return;
    thread_->quit();
    if (thread_->wait(static_cast<unsigned long>(limit.count()))) {
        // What the queue's last work wrote is this thread's now (QThread's wait is Qt's own).
        platform::handoverReceived();
        delete thread_;
    }
    // A thread still busy past the limit (a hung hop) is left to the process's end.
    thread_ = nullptr;
}

void VQUpdate::log(const std::string& line) const
{
    seams_.log(line);
}

void VQUpdate::status(const std::string& line)
{
    log("[VQUpdate] " + line);
    if (hooks_.onStatus)
        seams_.onMain([hook = hooks_.onStatus, line] { hook(line); });
}

void VQUpdate::announce(const std::string& version)
{
    if (hooks_.onPendingUpdate)
        seams_.onMain([hook = hooks_.onPendingUpdate, version] { hook(version); });
}

bool VQUpdate::switchOn(const char* key, bool whenAbsent) const
{
    return defaults_.contains(key) ? defaults_.boolValue(key) : whenAbsent;
}

bool VQUpdate::presentAndFalse(const char* key) const
{
    return defaults_.contains(key) && !defaults_.boolValue(key);
}

update::VersionAndBuild VQUpdate::currentVersion() const
{
    return update::currentVersion(settings_.bundle, settings_.builtInVersion, settings_.builtInBuild);
}

bool VQUpdate::installable() const
{
    return update::installsInPlace(update::installFacts(settings_.bundle.string(), settings_.home.string()));
}

void VQUpdate::start()
{
    if (settings_.appKey.empty()) {
        log("[VQUpdate] appKey not set; updater disabled");
        return;
    }
    if (!installable()) {
        log("[VQUpdate] running from " + settings_.bundle.string()
            + ", which is not an installable location (outside /opt and ~/.local/opt, or inside "
              "another app): updater off, so the feed cannot replace this copy");
        return;
    }
    if (settings_.publicKey.size() != 32) {
        status("this copy was built without the maker's update key, so it does not install updates");
        return;
    }
    runs_ = true;
    const std::string notice = "vqupdate." + settings_.appKey + ".checkForUpdates";
    listener_ = std::make_unique<platform::DistributedNotificationListener>(
        notice, [this](const std::optional<std::string>&) {
            log("[VQUpdate] background check requested by notification");
            if (autoEnabled())
                checkNow(false);
        });
    justUpdatedCheck();
    // Both timers belong to this object, so none fires after it is gone.
    firstCheck_ = new QTimer;
    firstCheck_->setSingleShot(true);
    firstCheck_->setInterval(settings_.firstCheckDelay);
    QObject::connect(firstCheck_, &QTimer::timeout, [this] {
        if (autoEnabled())
            checkNow(false);
    });
    firstCheck_->start();
    timer_ = new QTimer;
    timer_->setTimerType(Qt::VeryCoarseTimer);
    timer_->setInterval(std::chrono::milliseconds(static_cast<std::int64_t>(settings_.checkInterval * 1000)));
    QObject::connect(timer_, &QTimer::timeout, [this] {
        if (autoEnabled())
            checkNow(false);
    });
    timer_->start();
}

void VQUpdate::checkNow(bool interactive)
{
    if (settings_.appKey.empty() || inFlight_)
        return;
    if (!installable()) {
        log("[VQUpdate] check refused: " + settings_.bundle.string() + " is not an installable location");
        return;
    }
    if (settings_.publicKey.size() != 32) {
        status("this copy was built without the maker's update key, so it does not install updates");
        return;
    }
    inFlight_ = true;
    seams_.onQueue([this, interactive] {
        runCheck(interactive);
        inFlight_ = false;
    });
}

std::optional<Appcast> VQUpdate::fetchAppcast()
{
    const QUrl url(QString::fromStdString(settings_.feedBase + "/" + settings_.appKey + "/appcast.json"));
    const bool schemeOk = url.scheme() == QLatin1String("https")
        || (settings_.allowPlain && url.scheme() == QLatin1String("http"));
    if (!url.isValid() || !schemeOk)
        return std::nullopt;
    const auto body = seams_.fetch(url, std::chrono::seconds(20));
    if (!body)
        return std::nullopt;
    return update::parseAppcast(*body, settings_.allowPlain);
}

void VQUpdate::runCheck(bool interactive)
{
    defaults_.setDouble("VQUpdateLastCheck",
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string T = update::timeStamp();
    const auto current = currentVersion();
    const auto feed = fetchAppcast();
    if (!feed) {
        status("checked " + T + " · feed unreachable");
        if (interactive)
            seams_.alert("Couldn't reach the update feed",
                "No update was applied. " + settings_.feedBase
                    + " may be unreachable from this network; the app keeps working as-is.");
        return;
    }
    const Appcast& F = *feed;
    const int order = update::compareVersions(F.version, current.version);
    if (!(order > 0 || (order == 0 && F.build > current.build))) {
        status("checked " + T + " · up to date (v" + current.version + ")");
        if (interactive)
            seams_.alert("You're up to date",
                "v" + current.version + " (" + buildText(current.build) + ") is the latest build.");
        return;
    }
    const std::string v = F.version;
    if (!interactive && defaults_.string("VQUpdateSwapFailVersion").value_or("") == v
        && defaults_.integer("VQUpdateSwapFailCount") > 2) {
        status("checked " + T + " · v" + v + " could not be installed: automatic retries paused");
        return;
    }
    // A record's "min_macos" is the other system's minimum: it says nothing of this one, so it
    // holds no update back here.
    if (!interactive && presentAndFalse("VQUpdateAutoDownload")) {
        status("checked " + T + " · v" + v + " available");
        announce(v);
        return;
    }
    status("downloading v" + v + "…");
    try {
        const fs::path staged = seams_.downloadAndVerify(F);
        if (!interactive && presentAndFalse("VQUpdateAutoInstall")) {
            hold(staged, F);
            status("v" + v + " ready to install");
            announce(v);
            return;
        }
        bool silent = switchOn("VQUpdateSilentWhenActive", false);
        bool autoInstall = switchOn("VQUpdateAutoInstall", true);
        // A person's check goes straight to the question unless the person asked for silence.
        if (!(interactive && !(silent && autoInstall))) {
            if (ask(hooks_.mustNotInstallNow)) {
                hold(staged, F);
                status("v" + v + " ready. Holding while this computer is in use.");
                log("[VQUpdate] holding v" + v + ": installing now would end live work");
                silent = switchOn("VQUpdateSilentWhenActive", false);
                autoInstall = switchOn("VQUpdateAutoInstall", true);
                if (!(silent && autoInstall))
                    announce(v);
                armLiveWorkRetry();
                return;
            }
            if (!(interactive || silent || !ask(hooks_.shouldDeferInstall))) {
                hold(staged, F);
                status("v" + v + " ready. Installs on its own when you're not using the app");
                announce(v);
                armLiveWorkRetry();
                return;
            }
        }
        silent = switchOn("VQUpdateSilentWhenActive", false);
        autoInstall = switchOn("VQUpdateAutoInstall", true);
        if (interactive && !(silent && autoInstall) && !seams_.confirmInstall(v, F.build)) {
            hold(staged, F);
            status("v" + v + " ready to install");
            announce(v);
            return;
        }
        status("installing v" + v + "…");
        defaults_.setString("VQUpdateJustUpdatedTo", v);
        swapAndRelaunch(staged, true);
    } catch (const UpdateError& error) {
        failed(F, error, error.code(), error.stagedID(), interactive, T);
    } catch (const std::exception& error) {
        failed(F, error, 1, {}, interactive, T);
    }
}

void VQUpdate::failed(const Appcast& record, const std::exception& error, int code,
    const std::string& stagedID, bool interactive, const std::string& stamp)
{
    const std::string description = error.what();
    log("[VQUpdate] update to v" + record.version + " failed: " + description);
    if (code == 2 && hooks_.differentAppStatus) {
        const auto line = hooks_.differentAppStatus(
            stagedID.empty() ? std::nullopt : std::optional<std::string>(stagedID));
        if (line) {
            status(*line);
            if (interactive)
                seams_.alert("Check for Updates", *line + ".");
            return;
        }
    }
    status("checked " + stamp + " · v" + record.version + " failed: " + description);
    if (interactive)
        seams_.alert("Update failed", description);
}

void VQUpdate::hold(const fs::path& staged, const Appcast& record)
{
    std::lock_guard lock(stateLock_);
    // Each download stages in a folder of its own: the one a newer hold replaces is removed.
    if (pending_.staged && pending_.staged->parent_path() != staged.parent_path()
        && pending_.staged->parent_path().parent_path() == settings_.stagingRoot) {
        std::error_code ignored;
        fs::remove_all(pending_.staged->parent_path(), ignored);
    }
    pending_.staged = staged;
    pending_.version = record.version;
    pending_.build = record.build >= 1 ? std::optional<std::int64_t>(record.build) : std::nullopt;
    pending_.notes = record.notes;
    pending_.notesURL = record.notesURL;
    pending_.critical = record.critical;
}

std::optional<std::pair<fs::path, std::optional<std::string>>> VQUpdate::claimPending()
{
    std::lock_guard lock(stateLock_);
    if (!pending_.staged)
        return std::nullopt;
    auto claimed = std::make_pair(*pending_.staged, pending_.version);
    pending_.staged.reset();
    return claimed;
}

void VQUpdate::returnPending(const fs::path& staged)
{
    std::lock_guard lock(stateLock_);
    if (!pending_.staged)
        pending_.staged = staged;
}

bool VQUpdate::hasPendingUpdate() const
{
    std::lock_guard lock(stateLock_);
    return pending_.staged.has_value();
}

std::optional<std::pair<std::string, std::optional<std::int64_t>>> VQUpdate::pendingUpdate() const
{
    std::lock_guard lock(stateLock_);
    if (!pending_.staged || !pending_.version)
        return std::nullopt;
    return std::make_pair(*pending_.version, pending_.build);
}

void VQUpdate::swapAndRelaunch(const fs::path& staged, bool relaunch)
{
    if (!update::readBundleInfo(settings_.bundle))
        throw UpdateError("not running from an .app bundle");
    if (!installable()) {
        log("[VQUpdate] refused to install: " + settings_.bundle.string()
            + " is not an installable location, so an update would swap over a copy that is not the "
              "installed app");
        throw UpdateError("this copy is not installed in /opt or ~/.local/opt, so updates install only into "
                          "a copy that is");
    }
    bool already = false;
    {
        std::lock_guard lock(stateLock_);
        already = swapScheduled_;
        swapScheduled_ = true;
    }
    auto quitForUpdate = [this] {
        seams_.onMain([terminate = seams_.terminateForUpdate] {
            AppRelaunch::markQuitProgrammatic();
            terminate();
        });
    };
    if (already) {
        log("[VQUpdate] a swap is already staged for this process; re-asking to quit rather than spawning a "
            "second swapper");
        if (relaunch)
            quitForUpdate();
        return;
    }
    try {
        seams_.startShim(staged, relaunch);
    } catch (...) {
        std::lock_guard lock(stateLock_);
        swapScheduled_ = false;
        throw;
    }
    std::string logPath = (platform::Paths::logs() / "kovra-desktop-updater.log").string();
    if (const std::string home = settings_.home.string(); !home.empty() && logPath.rfind(home + "/", 0) == 0)
        logPath = "~" + logPath.substr(home.size());
    status("swap shim spawned for " + staged.filename().string() + "; log: " + logPath);
    if (relaunch)
        quitForUpdate();
}

std::optional<std::pair<fs::path, std::optional<std::string>>> VQUpdate::claimIfInstallable(const char* entry)
{
    if (!installable()) {
        log(std::string("[VQUpdate] ") + entry + " install refused: " + settings_.bundle.string()
            + " is not an installable location");
        return std::nullopt;
    }
    auto claimed = claimPending();
    if (claimed && claimed->second)
        defaults_.setString("VQUpdateJustUpdatedTo", *claimed->second);
    return claimed;
}

void VQUpdate::installPendingNow()
{
    if (!hasPendingUpdate()) {
        checkNow(true);
        return;
    }
    auto claimed = claimIfInstallable("pending");
    if (!claimed)
        return;
    seams_.onQueue([this, claimed = *claimed] {
        try {
            swapAndRelaunch(claimed.first, true);
        } catch (const std::exception& error) {
            log(std::string("[VQUpdate] pending install failed: ") + error.what());
            returnPending(claimed.first);
        }
    });
}

void VQUpdate::installPendingOnQuitIfAny()
{
    if (!hasPendingUpdate())
        return;
    const auto claimed = claimIfInstallable("pending");
    if (!claimed)
        return;
    try {
        swapAndRelaunch(claimed->first, false);
    } catch (const std::exception& error) {
        log(std::string("[VQUpdate] on-quit install failed: ") + error.what());
    }
}

void VQUpdate::armLiveWorkRetry()
{
    if (liveWorkRetryArmed_.exchange(true))
        return;
    seams_.later(kRetryEvery, [this] { retryHeldInstall(); });
}

void VQUpdate::retryHeldInstall()
{
    liveWorkRetryArmed_ = false;
    const bool wanted = hasPendingUpdate() && !presentAndFalse("VQUpdateAutoInstall");
    if (ask(hooks_.mustNotInstallNow)) {
        if (wanted)
            armLiveWorkRetry();
        return;
    }
    const bool silent = switchOn("VQUpdateSilentWhenActive", false);
    if (!silent) {
        const bool defers = ask(hooks_.shouldDeferInstall);
        if (!wanted)
            return;
        if (defers) {
            armLiveWorkRetry();
            return;
        }
    } else if (!wanted) {
        return;
    }
    if (!installable()) {
        log("[VQUpdate] held install refused: " + settings_.bundle.string()
            + " is not an installable location");
        return;
    }
    const auto claimed = claimPending();
    if (!claimed)
        return;
    if (ask(hooks_.mustNotInstallNow)
        || (!switchOn("VQUpdateSilentWhenActive", false) && ask(hooks_.shouldDeferInstall))) {
        returnPending(claimed->first);
        armLiveWorkRetry();
        return;
    }
    const std::string what = claimed->second ? "v" + *claimed->second : std::string("update");
    status("installing " + what + "… (no longer in use)");
    if (claimed->second)
        defaults_.setString("VQUpdateJustUpdatedTo", *claimed->second);
    try {
        swapAndRelaunch(claimed->first, true);
        heldInstallFailures_ = 0;
    } catch (const std::exception& error) {
        log(std::string("[VQUpdate] held install failed: ") + error.what());
        returnPending(claimed->first);
        if (++heldInstallFailures_ > 2) {
            status(what + " could not start installing; it installs at the next check or on quit");
            return;
        }
        armLiveWorkRetry();
    }
}

void VQUpdate::justUpdatedCheck()
{
    const auto marker = defaults_.string("VQUpdateJustUpdatedTo");
    if (!marker)
        return;
    defaults_.remove("VQUpdateJustUpdatedTo");
    launchedByUpdater_ = true;
    const auto current = currentVersion();
    if (*marker == current.version) {
        defaults_.remove("VQUpdateSwapFailVersion");
        defaults_.remove("VQUpdateSwapFailCount");
        if (hooks_.onJustUpdated)
            seams_.onMain([hook = hooks_.onJustUpdated, version = *marker] { hook(version); });
        return;
    }
    const std::int64_t count = defaults_.string("VQUpdateSwapFailVersion").value_or("") == *marker
        ? defaults_.integer("VQUpdateSwapFailCount") + 1
        : 1;
    defaults_.setString("VQUpdateSwapFailVersion", *marker);
    defaults_.setInteger("VQUpdateSwapFailCount", count);
    log("[VQUpdate] swap to v" + *marker + " did not take (attempt " + std::to_string(count)
        + " of 3); still running v" + current.version);
    if (count >= 3)
        status("v" + *marker + " could not be installed after " + std::to_string(count)
            + " attempts: automatic retries paused");
}

} // namespace kovra
