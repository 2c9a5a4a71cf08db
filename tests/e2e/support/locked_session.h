#pragma once
// The stand-ins a host's locked session needs in a test: a private session bus, the stand-in
// logind on it, and the "kovra-lock" PAM service (pam_matrix) that knows one password for this
// user. Header-only; its program defines KOVRA_FAKE_LOGIND_PATH.

#include "support/async_wait.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace kovra::test {

inline constexpr const char* kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

/// Starts a session bus in `bus`, then the stand-in logind on it in `logind` ("confirm" mode);
/// the bus's address, or "" when the bus did not start. `logindReady` tells whether logind said so.
inline QString startLockedSessionBus(QProcess& bus, QProcess& logind, bool& logindReady)
{
    using namespace std::chrono_literals;
    QString address;
    logindReady = false;
    bus.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address") });
    if (bus.waitForStarted(5000) && pumpUntil([&] { return bus.canReadLine(); }, 5s))
        address = QString::fromUtf8(bus.readLine()).trimmed();
    if (address.isEmpty())
        return address;
    logind.setProcessChannelMode(QProcess::MergedChannels);
    logind.start(QStringLiteral(KOVRA_FAKE_LOGIND_PATH),
        { QStringLiteral("--bus"), address, QStringLiteral("--mode"), QStringLiteral("confirm") });
    QByteArray out;
    logindReady = logind.waitForStarted(5000) && pumpUntil([&] {
        out += logind.readAll();
        return out.contains("ready");
    });
    return address;
}

/// Ends what startLockedSessionBus started (logind first, then its bus) and deletes both.
inline void endLockedSessionBus(QProcess*& bus, QProcess*& logind)
{
    for (QProcess* p : { logind, bus }) {
        if (p && p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        }
        delete p;
    }
    bus = logind = nullptr;
}

/// Writes the "kovra-lock" PAM service into `folder`: pam_matrix, knowing `password` for this user.
inline void writeKovraLockPamService(const std::filesystem::path& folder, const std::string& password)
{
    const passwd* me = getpwuid(getuid());
    std::ofstream(folder / "passdb") << (me ? me->pw_name : "") << ":" << password << ":kovra-lock\n";
    std::ofstream(folder / "kovra-lock")
        << "auth required " << kPamMatrix << " passdb=" << (folder / "passdb").string()
        << "\naccount required " << kPamMatrix << " passdb=" << (folder / "passdb").string() << "\n";
}

} // namespace kovra::test
