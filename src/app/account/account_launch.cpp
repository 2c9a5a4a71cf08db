#include "app/account/account_launch.h"

#include "app/account/account_session.h"
#include "app/account/device_identity.h"
#include "app/account/keychain_bound.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/roster_cache.h"

namespace kovra::account {

void installAccountLaunch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--keychain-bound-selftest"),
        [](const QStringList&) { return KeychainBound::selftestCLI(); },
        QStringLiteral("run the keychain lanes' self-test and exit"), false);
    // The clone check runs before any service reads the id.
    shell.readIdentity = [] { DeviceIdentity::id(); };
    // The session reads the stored identity through the keychain lanes once, before the roster and
    // the host start; the views and the roster cache then read its copy, never the keychain.
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::rosterWatch), QStringLiteral("account session"),
        []() -> std::optional<int> {
            const auto state = AccountSession::shared().displayState();
            AppShell::log(
                QStringLiteral("account: session loaded (%1)")
                    .arg(state.kind == AccountDisplayState::Kind::signedIn ? QStringLiteral("signed in")
                            : state.kind == AccountDisplayState::Kind::signInAgain
                            ? QStringLiteral("sign in again")
                            : QStringLiteral("signed out")));
            return std::nullopt;
        });
    viewer::RosterCache::signedInPerson() = [] { return AccountSession::shared().person(); };
    viewerConnectServices().accountToken = [] { return accountTokenNow(); };
}

} // namespace kovra::account
