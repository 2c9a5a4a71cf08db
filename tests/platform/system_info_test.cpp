#include "platform/system_info.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

using kovra::platform::NetworkInterfaceType;
using kovra::platform::OperatingSystemVersion;
using kovra::platform::SystemInfo;

namespace {

class FakeRoot {
public:
    std::filesystem::path path() const { return m_dir.path().toStdString(); }
    void write(const std::string& relative, const std::string& text) const
    {
        const auto file = path() / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

private:
    QTemporaryDir m_dir;
};

} // namespace

TEST(SystemInfoTest, ParsesVersionTexts)
{
    const struct {
        const char* text;
        OperatingSystemVersion expected;
    } cases[] = {
        { "12", { 12, 0, 0 } },
        { "22.04", { 22, 4, 0 } },
        { "6.1.0-18-amd64", { 6, 1, 0 } },
        { "6.18.44-fc", { 6, 18, 44 } },
        { "1.2.3.4", { 1, 2, 3 } },
        { "", { 0, 0, 0 } },
        { "rolling", { 0, 0, 0 } },
        { "99999999999999", { 0, 0, 0 } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemInfo::parseVersion(c.text), c.expected) << c.text;
    }
}

TEST(SystemInfoTest, ReadsOsReleaseValues)
{
    const std::string text
        = "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\nVERSION_CODENAME='bookworm'\n";
    EXPECT_EQ(SystemInfo::osReleaseValue(text, "VERSION_ID"), "12");
    EXPECT_EQ(SystemInfo::osReleaseValue(text, "ID"), "debian");
    EXPECT_EQ(SystemInfo::osReleaseValue(text, "VERSION_CODENAME"), "bookworm");
    EXPECT_EQ(SystemInfo::osReleaseValue(text, "VERSION"), std::nullopt);
}

TEST(SystemInfoTest, VersionComesFromOsReleaseThenKernel)
{
    FakeRoot root;
    root.write("proc/sys/kernel/osrelease", "6.1.76-1\n");
    EXPECT_EQ(SystemInfo(root.path()).operatingSystemVersion(), (OperatingSystemVersion { 6, 1, 76 }));
    root.write("usr/lib/os-release", "VERSION_ID=\"22.04\"\n");
    EXPECT_EQ(SystemInfo(root.path()).operatingSystemVersion(), (OperatingSystemVersion { 22, 4, 0 }));
    root.write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(SystemInfo(root.path()).operatingSystemVersion(), (OperatingSystemVersion { 12, 0, 0 }));
}

TEST(SystemInfoTest, ModelIsDmiProductNameOrLinux)
{
    FakeRoot root;
    EXPECT_EQ(SystemInfo(root.path()).modelIdentifier(), "Linux");
    root.write("sys/class/dmi/id/product_name", std::string("ThinkPad X1\0junk\n", 17));
    EXPECT_EQ(SystemInfo(root.path()).modelIdentifier(), "ThinkPad X1");
    root.write("sys/class/dmi/id/product_name", "  \n");
    EXPECT_EQ(SystemInfo(root.path()).modelIdentifier(), "Linux");
}

TEST(SystemInfoTest, ClassifiesTheDefaultRouteInterface)
{
    const std::string padding(48, ' ');
    const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n";
    const struct {
        const char* name;
        const char* routes; // lines after the header
        std::vector<std::pair<std::string, std::string>> files;
        NetworkInterfaceType expected;
    } cases[] = {
        { "no routes", "", {}, NetworkInterfaceType::none },
        { "only a subnet route", "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n", {},
            NetworkInterfaceType::none },
        { "default route down", "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\n", {},
            NetworkInterfaceType::none },
        { "wired", "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n", { { "eth0/type", "1\n" } },
            NetworkInterfaceType::wired },
        { "wifi", "wlp2s0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n",
            { { "wlp2s0/type", "1\n" }, { "wlp2s0/uevent", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n" } },
            NetworkInterfaceType::wifi },
        { "cellular", "wwan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n",
            { { "wwan0/type", "519\n" }, { "wwan0/uevent", "DEVTYPE=wwan\n" } },
            NetworkInterfaceType::cellular },
        { "tunnel", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n", { { "tun0/type", "65534\n" } },
            NetworkInterfaceType::other },
        { "loopback", "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n", { { "lo/type", "772\n" } },
            NetworkInterfaceType::loopback },
        // Type texts too long for the string's inline buffer: the trimmed text must stay readable.
        { "wired, padded type", "eth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n",
            { { "eth1/type", "1" + padding + "\n" } }, NetworkInterfaceType::wired },
        { "loopback by type, padded", "vlo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n",
            { { "vlo/type", padding + "772" + padding } }, NetworkInterfaceType::loopback },
    };
    for (const auto& c : cases) {
        FakeRoot root;
        root.write("proc/net/route", header + c.routes);
        for (const auto& [file, text] : c.files) {
            root.write("sys/class/net/" + file, text);
        }
        EXPECT_EQ(SystemInfo(root.path()).activeInterfaceType(), c.expected) << c.name;
    }
}

TEST(SystemInfoTest, UptimeIsMonotonic)
{
    const double first = SystemInfo::systemUptime();
    const double second = SystemInfo::systemUptime();
    EXPECT_GT(first, 0.0);
    EXPECT_GE(second, first);
}
