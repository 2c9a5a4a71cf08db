// kovra-privd's service item on Linux through the login-item gate: a refused copy asks nothing,
// and the status read from its socket and its unit file (a real listener on a socket in a
// temporary folder, a unit file there too).
#include "app/rail/rail_daemon_gate.h"
#include "platform/xpc_connection.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra::rail {
namespace {

TEST(SystemdDaemonGate, StatusFromTheSocketAndTheUnitFile)
{
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    std::vector<std::string> lines;
    const auto gateFor = [&](bool anyCopyAsks) {
        return std::make_unique<LoginItemGate>(
            LoginItemGate::Setup { .program = "/home/person/src/build/kovra-desktop",
                .home = "/home/person",
                .anyCopyAsks = anyCopyAsks,
                .systemLog = [&](const std::string& line) { lines.push_back(line); } });
    };
    PrivdDaemonService::Setup setup;
    setup.socketPath = (root / "rail.sock").string();
    setup.unitFolders = { root / "units" };
    setup.enableCommand = { "true" };
    auto service = std::make_shared<PrivdDaemonService>(setup);

    // A copy in a build folder: nothing is asked, each kind of call logged once.
    auto refusing = gateFor(false);
    SystemdDaemonGate refused(*refusing, service);
    EXPECT_FALSE(refused.mayAsk());
    refused.skip("status");
    refused.skip("status");
    EXPECT_EQ(refused.status(), std::nullopt);
    ASSERT_EQ(lines.size(), 1u) << "once per action";
    EXPECT_EQ(lines[0],
        "[login-gate] skipped status daemon com.ostrel.kovradesktop.railhelper.plist: not an installed copy "
        "(/home/person/src/build/kovra-desktop)");
    refused.registerDaemon();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("skipped register daemon"), std::string::npos);
    EXPECT_NE(refused.explain(std::nullopt)
                  .find("/home/person/src/build/kovra-desktop, which is not an installed copy"),
        std::string::npos);

    auto asking = gateFor(true); // KOVRA_LOGIN_GATE_ANY_COPY=1
    SystemdDaemonGate gate(*asking, service);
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
    EXPECT_EQ(lines.size(), 2u) << "an asking copy logs no skip";
}

} // namespace
} // namespace kovra::rail
