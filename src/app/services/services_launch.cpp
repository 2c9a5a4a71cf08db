#include "app/services/services_launch.h"

#include "app/services/legacy_settings_carry.h"
#include "app/services/login_item_gate.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"

#include <cstdio>

namespace kovra {

namespace {

constexpr const char* kBundleID = "com.ostrel.kovradesktop";

} // namespace

void installAppServicesLaunch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--selftest-login-gate"),
        [](const QStringList& arguments) {
            std::vector<std::string> all;
            for (const QString& argument : arguments)
                all.push_back(argument.toStdString());
            return LoginItemGate::selftestCLI(all);
        },
        QStringLiteral(
            "check which copies may register with the system (--expect-refused: this one may not)"),
        false);
    // Once per install: the former identifier's settings (none exist on Linux; the flag is set).
    shell.carryLegacySettings = []() -> std::optional<LegacyCarry> {
        const int count = LegacySettingsCarry::carryOnce(platform::Defaults::standard(),
            platform::Defaults::suite(LegacySettingsCarry::kLegacyID), std::string(kBundleID));
        return LegacyCarry { count, QString::fromLatin1(LegacySettingsCarry::kLegacyID) };
    };
    // After the roster watch starts: the login items as the system has them, logged off the main
    // thread by an installed copy only.
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::rosterWatch), QStringLiteral("login items"),
        []() -> std::optional<int> {
            LoginItemGate::shared().readAtLaunchInBackground({ LoginItem::mainApp(),
                LoginItem::daemon(kRailHelperUnit), LoginItem::agent(kLockWatchdogUnit) });
            return std::nullopt;
        });
}

} // namespace kovra
