// The self-updater: checks the maker's feed now and then (and when asked), downloads and verifies
// a newer build, holds it while the computer is in use, and swaps it into the install folder
// through the detached swap shim; the next launch learns whether the install took.
#pragma once

#include "app/update/appcast.h"
#include "app/update/bundle_info.h"
#include "app/update/update_download.h"
#include "platform/defaults.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class QThread;
class QTimer;

namespace kovra::platform {
class DistributedNotificationListener;
}

namespace kovra {

/// Main thread for start() and the hooks it calls; checkNow and the install entries from any thread.
class VQUpdate {
public:
    struct Settings {
        std::string appKey; ///< the app's folder on the feed; empty disables the updater
        std::string feedBase; ///< https, no trailing "/"
        std::string teamID = "V2PLM8QXT5"; ///< the signer a downloaded manifest must name
        double checkInterval = 21600; ///< seconds between automatic checks
        bool allowPlain = false; ///< http feed and archive too (loopback tests)
        std::filesystem::path bundle; ///< the running install folder
        std::filesystem::path home;
        std::string publicKey; ///< the maker's Ed25519 key (32 raw bytes); empty: never installs
        std::string ownIdentifier; ///< the running app's identifier
        std::string builtInVersion; ///< used when the bundle information has none
        std::string builtInBuild;
        std::filesystem::path stagingRoot; ///< where each download gets a private folder of its own
        std::chrono::seconds firstCheckDelay { 20 };
        std::chrono::milliseconds downloadWait { 180000 }; ///< for the whole archive
        std::chrono::milliseconds toolLimit { 600000 }; ///< for each tool (bsdtar)
    };

    /// What the updater tells the app (main thread) and asks it (on the updater's queue).
    struct Hooks {
        std::function<void(const std::string& line)> onStatus;
        std::function<void(const std::string& version)> onPendingUpdate;
        std::function<void(const std::string& version)> onJustUpdated;
        std::function<std::optional<std::string>(const std::optional<std::string>& stagedID)>
            differentAppStatus;
        std::function<bool()> shouldDeferInstall;
        std::function<bool()> mustNotInstallNow;
    };

    /// The parts that touch the world; each default is the real one.
    struct Seams {
        update::Fetch fetch; ///< a GET on the calling thread, aborted at its wait
        std::function<std::filesystem::path(const update::Appcast&)> downloadAndVerify;
        std::function<void(const std::filesystem::path& staged, bool relaunch)> startShim;
        std::function<void()> terminateForUpdate; ///< main thread: quit the app for the update
        std::function<void(std::function<void()>)> onQueue; ///< run on "vq.update", in order
        std::function<void(std::function<void()>)> onMain; ///< run on the main thread, later
        std::function<void(std::chrono::seconds, std::function<void()>)> later; ///< on the queue
        std::function<void(const std::string& title, const std::string& text)> alert;
        std::function<bool(const std::string& version, std::int64_t build)> confirmInstall;
        std::function<void(const std::string& line)> log; ///< "[VQUpdate] …" lines
    };

    VQUpdate(Settings settings, platform::Defaults defaults, Hooks hooks, Seams seams = {});
    ~VQUpdate();
    VQUpdate(const VQUpdate&) = delete;
    VQUpdate& operator=(const VQUpdate&) = delete;

    /// The app's updater once the launch made it (null before and in tests).
    static VQUpdate*& shared();

    /// Once, on the main thread: the notification, the just-updated check, the first check and
    /// the timer; nothing when disabled or not installable.
    void start();
    void checkNow(bool interactive);
    bool hasPendingUpdate() const;
    /// The held build's version and build.
    std::optional<std::pair<std::string, std::optional<std::int64_t>>> pendingUpdate() const;
    void installPendingNow();
    /// At quit, on the quitting thread: a held build is swapped in after the app ends, not opened.
    void installPendingOnQuitIfAny();
    void armLiveWorkRetry();
    bool launchedByUpdater() const { return launchedByUpdater_; }
    /// Whether the running copy may replace itself.
    bool installable() const;
    /// The running version and build.
    update::VersionAndBuild currentVersion() const;
    /// Ends the queue's thread (at quit); waits at most `limit`.
    void stopQueue(std::chrono::milliseconds limit);

    /// The held-install retry's failed starts since its last successful one.
    int heldInstallFailures() const { return heldInstallFailures_; }
    /// Whether start() found this copy able to update itself and began checking (main thread).
    bool runs() const { return runs_; }

private:
    struct Pending {
        std::optional<std::filesystem::path> staged;
        std::optional<std::string> version;
        std::optional<std::int64_t> build;
        std::optional<std::string> notes;
        std::optional<std::string> notesURL;
        bool critical = false;
    };

    void runCheck(bool interactive);
    std::optional<update::Appcast> fetchAppcast();
    void failed(const update::Appcast& record, const std::exception& error, int code,
        const std::string& stagedID, bool interactive, const std::string& stamp);
    void swapAndRelaunch(const std::filesystem::path& staged, bool relaunch);
    void retryHeldInstall();
    void justUpdatedCheck();
    void status(const std::string& line);
    void log(const std::string& line) const;
    void announce(const std::string& version);
    void hold(const std::filesystem::path& staged, const update::Appcast& record);
    std::optional<std::pair<std::filesystem::path, std::optional<std::string>>> claimPending();
    void returnPending(const std::filesystem::path& staged);
    /// An entry's claim ("pending"): refused with its line when not installable; a claimed
    /// build's version is stored as the just-updated marker.
    std::optional<std::pair<std::filesystem::path, std::optional<std::string>>> claimIfInstallable(
        const char* entry);
    bool switchOn(const char* key, bool whenAbsent) const;
    bool presentAndFalse(const char* key) const;
    bool autoEnabled() const { return switchOn("VQUpdateAutoCheck", true); }
    bool ask(const std::function<bool()>& hook) const { return hook && hook(); }

    Settings settings_;
    platform::Defaults defaults_;
    Hooks hooks_;
    Seams seams_;
    QThread* thread_ = nullptr;
    QObject* queueContext_ = nullptr;
    QTimer* timer_ = nullptr;
    QTimer* firstCheck_ = nullptr;
    std::unique_ptr<platform::DistributedNotificationListener> listener_;
    mutable std::mutex stateLock_;
    Pending pending_;
    bool swapScheduled_ = false;
    std::atomic<bool> inFlight_ { false };
    std::atomic<bool> liveWorkRetryArmed_ { false };
    std::atomic<int> heldInstallFailures_ { 0 };
    bool launchedByUpdater_ = false;
    bool runs_ = false;
};

/// A GET through a network manager of the calling thread: the body of a 200 answer, none for
/// anything else, and none (the request aborted) when `wait` runs out or the body passes 1 GiB.
std::optional<QByteArray> fetchOnThisThread(const QUrl& url, std::chrono::milliseconds wait);

} // namespace kovra
