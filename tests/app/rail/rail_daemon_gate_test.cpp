// kovra-privd's service item on Linux through the login-item gate: a refused copy asks nothing,
// and the status read from its socket and its unit file (a real listener on a socket in a
// temporary folder, a unit file there too).
#include "app/rail/rail_daemon_gate.h"
#include "platform/defaults.h"
#include "platform/xpc_connection.h"
#include "support/root_only_dir.h"
#include "support/temp_home.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovra::rail {
namespace {

// The setting "rail.helperSocket" is followed only to a socket that is there, root's, in folders
// only root writes: not to one in /tmp (sticky, so a name there falls free for anyone once its
// owner removes it), nor to a name not yet taken.
TEST(PrivdDaemonService, TheHelperSocketSettingIsFollowedOnlyToARootOnlySocket)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a socket only root may change is made by root: run as root";
    test::TempHome home;
    test::RootOnlyDir sockets;
    ASSERT_TRUE(sockets.isValid());
    const auto listening = [](const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    };
    const std::string roots = (sockets.path() / "rail.sock").string();
    const std::string inTmp = "/tmp/kovra-gate-" + std::to_string(::getpid()) + ".sock";
    std::filesystem::remove(inTmp);
    const int a = listening(roots);
    const int b = listening(inTmp);
    struct Case {
        std::string named;
        std::string followed;
    };
    const Case cases[] = {
        { roots, roots },
        { inTmp, SystemdDaemonGate::kDefaultSocket },
        { (sockets.path() / "none.sock").string(), SystemdDaemonGate::kDefaultSocket },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        platform::Defaults::standard().setString("rail.helperSocket", c.named);
        EXPECT_EQ(PrivdDaemonService::Setup::current().socketPath, c.followed);
    }
    ::close(a);
    ::close(b);
    std::filesystem::remove(inTmp);
}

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
        "[login-gate] skipped status system unit kovra-privd.socket: not an installed copy "
        "(/home/person/src/build/kovra-desktop)");
    refused.registerDaemon();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("skipped register system unit kovra-privd.socket"), std::string::npos);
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
