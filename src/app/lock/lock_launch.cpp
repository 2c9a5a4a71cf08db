#include "app/lock/lock_launch.h"

#include "app/account/lan_auth.h"
#include "app/lock/kovra_lock_auth.h"
#include "app/lock/lock_controller.h"
#include "app/services/app_seams.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/link_router.h"
#include "app/shell/quit_sequence.h"
#include "engine/access/pam_unlock_typist.h"
#include "engine/access/remote_unlock.h"

#include <cstdlib>
#include <thread>

namespace kovra {

std::optional<QString> hostLockQuitRefusal()
{
    if (KovraLockController::engagedNow())
        return QStringLiteral("Kovra Lock is on; unlock it first");
    return std::nullopt;
}

static void installRemoteUnlock()
{
    PamUnlockTypist::Parts parts;
    parts.setup = KovraLockAuth::setup(); // the remote unlock checks with the lock's own service
    // A test's private service folder (pam_matrix); the service name stays "kovra-lock".
    if (const char* folder = std::getenv("KOVRA_PAM_SERVICE_DIR"); folder && *folder)
        parts.setup.configFolder = std::filesystem::path(folder);
    RemoteUnlock::Hooks hooks;
    hooks.typist = PamUnlockTypist::typist(std::move(parts));
    hooks.secretProvider = [] { return RemoteUnlock::secretFromFile(LanAuth::mirrorFile()); };
    RemoteUnlock::installDefaults(std::move(hooks));
    // Made now, so a box sealed after the app started is fresh however late the first one comes.
    RemoteUnlock::shared();
}

void installHostLockLaunch(AppShell& shell)
{
    installRemoteUnlock();
    shell.quitGate().add(&hostLockQuitRefusal);
    if (auto* links = shell.links()) {
        QObject::connect(links, &LinkRouter::lockRequested, links,
            [](const QString& by) { KovraLockController::shared().engage(by.toStdString(), false, false); });
    }
    // A quit that was not asked (a signal) while the lock is up: the devices come back first, with
    // no modifier left held for a viewer; the flag stays locked so the watchdog still sees a lock
    // whose app went away, and the system's lock screen is asked for on the way out.
    if (auto* quit = shell.quit()) {
        quit->fill(QString::fromLatin1(QuitAnchor::keyTap), QStringLiteral("host lock"),
            std::chrono::milliseconds(3000), [](QuitDone done) {
                auto& lock = KovraLockController::shared();
                if (!lock.engaged()) {
                    done();
                    return;
                }
                lock.giveInputBack();
                std::thread([done] {
                    const auto outcome = platform::createScreenLocker()->lockNow(std::chrono::seconds(2));
                    AppShell::log(
                        QStringLiteral(
                            "kovra lock: quitting while engaged; input devices given back; the desktop's lock screen %1")
                            .arg(outcome.engaged ? QStringLiteral("engaged")
                                                 : QStringLiteral("COULD NOT BE ENGAGED (%1)")
                                                       .arg(QString::fromStdString(outcome.detail))));
                    done();
                }).detach();
            });
    }
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::hostLock), QStringLiteral("Kovra Lock"),
        []() -> std::optional<int> {
            auto& lock = KovraLockController::shared();
            lock.start();
            AppSeams::shared().engageHostLock
                = [](const std::string& by) { KovraLockController::shared().engage(by, false, false); };
            return std::nullopt;
        });
}

} // namespace kovra
