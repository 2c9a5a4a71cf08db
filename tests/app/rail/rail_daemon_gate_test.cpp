// kovra-privd's service item on Linux: which copy asks, and the status read from its socket and
// its unit file (a real listener on a socket in a temporary folder, a unit file there too).
#include "app/rail/rail_daemon_gate.h"
#include "platform/xpc_connection.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra::rail {
namespace {

TEST(SystemdDaemonGate, OnlyAnInstalledCopyAsks)
{
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    std::filesystem::create_directories(root / "usr/src/kovra/build/programs");
    std::ofstream(root / "usr/src/kovra/build/CMakeCache.txt") << "";
    struct Case {
        std::string path;
        bool installed;
    };
    const Case cases[] = {
        { "/usr/bin/kovra-desktop", true },
        { "/opt/kovra/bin/kovra-desktop", true },
        { "/home/person/.local/bin/kovra-desktop", true },
        { "/home/person/src/kovra/build/programs/kovra-desktop/kovra-desktop", false },
        { "/tmp/kovra-desktop", false },
        { "/usr/../home/person/kovra-desktop", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemdDaemonGate::installed(c.path, "/home/person"), c.installed) << c.path;
    // A build tree under /usr still does not count.
    EXPECT_FALSE(
        SystemdDaemonGate::installed(root / "usr/src/kovra/build/programs/kovra-desktop", "/home/person"));
}

TEST(SystemdDaemonGate, StatusFromTheSocketAndTheUnitFile)
{
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    std::vector<std::string> lines;
    SystemdDaemonGate::Setup setup;
    setup.socketPath = (root / "rail.sock").string();
    setup.unitFolders = { root / "units" };
    setup.executable = "/home/person/src/build/kovra-desktop";
    setup.home = "/home/person";
    setup.enableCommand = { "true" };
    setup.log = [&](const std::string& line) { lines.push_back(line); };
    SystemdDaemonGate gate(setup);

    EXPECT_FALSE(gate.mayAsk());
    gate.skip("status");
    gate.skip("status");
    ASSERT_EQ(lines.size(), 1u) << "once per action";
    EXPECT_EQ(lines[0],
        "[login-gate] skipped status daemon com.ostrel.kovradesktop.railhelper.plist: not an installed copy "
        "(/home/person/src/build/kovra-desktop)");

    EXPECT_EQ(gate.status(), static_cast<int>(DaemonStatus::notFound));
    EXPECT_NE(
        gate.explain(gate.status()).find("is not installed: no kovra-privd.socket unit"), std::string::npos);
    std::filesystem::create_directories(root / "units");
    std::ofstream(root / "units/kovra-privd.socket") << "[Service]\n";
    EXPECT_EQ(gate.status(), static_cast<int>(DaemonStatus::notRegistered));
    EXPECT_NE(gate.explain(gate.status()).find("installed but not enabled"), std::string::npos);
    gate.registerDaemon();
    EXPECT_EQ(gate.status(), static_cast<int>(DaemonStatus::requiresApproval))
        << "asked: the approval is awaited";

    platform::XpcListener listener([](const QJsonObject&, const platform::XpcPeer&, auto) {});
    ASSERT_EQ(listener.listen(setup.socketPath), std::nullopt);
    EXPECT_EQ(gate.status(), static_cast<int>(DaemonStatus::enabled)) << "a socket that answers is enabled";
}

} // namespace
} // namespace kovra::rail
