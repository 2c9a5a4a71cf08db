#include "platform/path_monitor.h"
#include "platform/sim/sim_path_monitor.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kovra::platform;

namespace {

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void addInterface(const std::filesystem::path& root, const std::string& name, const std::string& type,
    const std::string& operstate, int index, bool wireless = false)
{
    const auto device = root / "sys/class/net" / name;
    writeFile(device / "type", type + "\n");
    writeFile(device / "operstate", operstate + "\n");
    writeFile(device / "ifindex", std::to_string(index) + "\n");
    writeFile(device / "flags", "0x1003\n");
    if (wireless)
        std::filesystem::create_directories(device / "wireless");
}

const char* kRouteHeader
    = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(PathMonitorTest, LinuxBackendReadsPathFromRouteTableAndSysfs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path root = dir.path().toStdString();
    addInterface(root, "lo", "772", "unknown", 1);
    addInterface(root, "eth0", "1", "up", 2);
    addInterface(root, "wlan0", "1", "up", 3, true);
    addInterface(root, "eth1", "1", "down", 4);
    writeFile(root / "proc/net/route",
        std::string(kRouteHeader) + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
            + "eth0\t00000000\t01000A0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
            + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
            + "eth1\t00000000\t01000A0A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n" // down: ignored
            + "../x\t00000000\t01000A0A\t0003\t0\t0\t1\t00000000\t0\t0\t0\n");

    auto monitor = createLinuxPathMonitor(root.string());
    const NetworkPath path = monitor->currentPath();
    EXPECT_EQ(path.status, PathStatus::satisfied);
    const std::vector<PathInterface> expected = {
        { "eth0", NetworkInterfaceType::wired, 2 },
        { "wlan0", NetworkInterfaceType::wifi, 3 },
        { "lo", NetworkInterfaceType::loopback, 1 },
    };
    EXPECT_EQ(path.availableInterfaces, expected);
    EXPECT_EQ(
        path.usedInterfaceTypes, (std::vector { NetworkInterfaceType::wired, NetworkInterfaceType::wifi }));
    EXPECT_EQ(path.gateways, (std::vector<std::string> { "10.10.0.1", "192.168.1.1" }));
    EXPECT_EQ(describe(path),
        "satisfied, interfaces: [wired-2, wifi-3, loopback-1], gateways: [10.10.0.1, 192.168.1.1]");

    // Without a default route the path is unsatisfied but still lists the interfaces that are up.
    writeFile(root / "proc/net/route", kRouteHeader);
    const NetworkPath offline = monitor->currentPath();
    EXPECT_EQ(offline.status, PathStatus::unsatisfied);
    EXPECT_TRUE(offline.usedInterfaceTypes.empty());
    EXPECT_EQ(offline.availableInterfaces.size(), 3u);
}

TEST(PathMonitorTest, LinuxBackendDeliversThePathAtStartAndKnowsLoopbackAddress)
{
    auto monitor = createLinuxPathMonitor();
    std::vector<NetworkPath> delivered;
    monitor->start([&](const NetworkPath& path) { delivered.push_back(path); });
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered.front(), monitor->currentPath());
    EXPECT_EQ(monitor->ipv4Address("lo"), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(monitor->ipv4Address("no-such-interface"), std::nullopt);
    monitor->cancel();
}

TEST(PathMonitorTest, SimBackendDeliversScriptedPaths)
{
    SimPathMonitor monitor;
    std::vector<NetworkPath> delivered;
    monitor.setPath({ PathStatus::satisfied, { { "eth0", NetworkInterfaceType::wired, 2 } }, {}, {} });
    EXPECT_TRUE(delivered.empty()); // not started
    monitor.start([&](const NetworkPath& path) { delivered.push_back(path); });
    monitor.setPath({});
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].status, PathStatus::satisfied);
    EXPECT_EQ(delivered[1].status, PathStatus::unsatisfied);
    monitor.setIpv4Address("eth0", "10.0.0.5");
    EXPECT_EQ(monitor.ipv4Address("eth0"), std::optional<std::string>("10.0.0.5"));
}

} // namespace
