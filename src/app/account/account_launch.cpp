#include "app/account/account_launch.h"

#include "app/account/account_person.h"
#include "app/account/account_session.h"
#include "app/account/device_identity.h"
#include "app/account/keychain_bound.h"
#include "app/account/kovra_keyring.h"
#include "app/account/roster_watch.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/link_router.h"

#include <QTimer>

namespace kovra::account {

void installAccountLaunch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--keychain-bound-selftest"),
        [](const QStringList&) { return KeychainBound::selftestCLI(); },
        QStringLiteral("run the desktop keyring lanes' self-test and exit"), false);
    shell.switches().attach(
        QStringLiteral("--selftest-signin"),
        [](const QStringList&) { return AccountSession::runSigninSelftest(); },
        QStringLiteral("run the browser sign-in's self-test and exit"), false);
    shell.switches().attach(
        QStringLiteral("--selftest-account-person"),
        [](const QStringList&) { return AccountSession::runPersonSelftest(); },
        QStringLiteral("check the rules about who is signed in and exit"), false);
    shell.switches().attach(
        QStringLiteral("--selftest-keyring"), [](const QStringList&) { return KovraKeyring::selftestCLI(); },
        QStringLiteral("check whether the maker-wide keyring can be read here and exit"), false);
    // Sign-in redirects ("kovramymac://auth?…", a second launch forwarded to this copy) go to the
    // session; "kovradesktop://sign-in" starts a sign-in.
    auto previous = std::move(shell.onApplicationReady);
    shell.onApplicationReady = [previous](AppShell& app) {
        if (previous)
            previous(app);
        app.links()->add(QString::fromLatin1(LinkAnchor::accountCallback), [](const QUrl& link) {
            const QUrl url = link;
            QTimer::singleShot(
                0, &AccountSession::shared(), [url] { AccountSession::shared().handleCallback(url); });
            return true;
        });
        QObject::connect(app.links(), &LinkRouter::signInRequested, app.links(),
            [] { AccountSession::shared().signIn(); });
    };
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
    // A token in its last days is renewed without asking; a lapse shows as signed out.
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::rosterWatch), QStringLiteral("keep sign-in fresh"),
        []() -> std::optional<int> {
            AccountSession::shared().startKeepingSignInFresh();
            return std::nullopt;
        });
    // The roster line follows the account from here on; the session asks it again on every change.
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::rosterWatch), QStringLiteral("roster watch"),
        []() -> std::optional<int> {
            sharedRosterWatch().start();
            return std::nullopt;
        });
    viewer::RosterCache::signedInPerson() = [] { return AccountSession::shared().person(); };
}

} // namespace kovra::account
