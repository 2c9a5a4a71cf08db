#include "app/host/host_network.h"

#include <QTcpServer>
#include <gtest/gtest.h>

#include <unistd.h>

namespace rail = kovra::AnywhereRail;
using kovra::InterfaceAddress;

namespace {

TEST(HostNetwork, RailAddressesAndHomeSubnetFromTheInterfaceList)
{
    using List = std::optional<std::vector<InterfaceAddress>>;
    struct Case {
        const char* what;
        List interfaces;
        std::optional<std::string> current;
        bool helper, home;
    };
    const Case cases[] = {
        { "unreadable list", std::nullopt, std::nullopt, false, false },
        { "engine rail after a helper rail", List { { { "wg1", "10.77.0.9" }, { "wg0", "10.77.0.5" } } },
            "10.77.0.5", true, false },
        { "helper rail only", List { { { "wg1", "10.77.0.9" } } }, "10.77.0.9", true, false },
        { "engine rail only, home Wi-Fi", List { { { "wlan0", "192.168.1.4" }, { "wg0", "10.77.0.5" } } },
            "10.77.0.5", false, true },
        { "another 192.168. network is not home", List { { { "wlan0", "192.168.7.4" } } }, std::nullopt,
            false, false },
        { "192.168. only on a utun", List { { { "utun3", "192.168.7.2" }, { "eth0", "10.1.2.3" } } },
            std::nullopt, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rail::currentRailAddress(c.interfaces), c.current);
        EXPECT_EQ(rail::hasHelperRailAddress(rail::allRailAddresses(c.interfaces)), c.helper);
        EXPECT_EQ(rail::onHomeSubnet(c.interfaces), c.home);
    }
    EXPECT_FALSE(rail::hasHelperRailAddress({}));
}

TEST(HostNetwork, LoopbackIsHeldAndAPortHolderIsNamed)
{
    EXPECT_TRUE(kovra::hostHoldsIPv4("127.0.0.1"));
    EXPECT_FALSE(kovra::hostHoldsIPv4("203.0.113.77"));

    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const auto port = listener.serverPort();
    const auto holder = kovra::portHolder(port);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(*holder, "pid " + std::to_string(::getpid()) + " (app_tests)");
    listener.close();
    EXPECT_FALSE(kovra::portHolder(port).has_value());
}

} // namespace
