#include "app/lock/trust_decision.h"

#include <gtest/gtest.h>

using namespace kovra;

namespace {

const std::string R = "a4:2b:b0:11:22:33";
const std::string P = "5e:11:22:33:44:55";
const std::string X = "0c:9d:92:aa:bb:cc";

std::vector<KovraLockTrustedNetwork> trustedList()
{
    return {
        { "nhome", "Home Wi-Fi", "wifi", { "192.168.1.0/24" }, { R }, std::string("Home") },
        { "nphone", "iPhone hotspot", "hotspot", { "172.20.10.0/28", "192.0.0.0/29" }, { P }, std::nullopt },
    };
}

KovraLockLink onLink(
    std::string address, std::string mac, std::string ssid = {}, std::string interface = "en0")
{
    return { interface, address, "192.168.1.254", mac, ssid, !ssid.empty() };
}

KovraLockNetReading settled(std::initializer_list<KovraLockLink> links, double settledFor = 60)
{
    return { std::vector<KovraLockLink>(links), true, settledFor };
}

} // namespace

TEST(KovraLockNetDecision, TrustsOnlyTheRouterAndRangeTogetherWithTheNamedReasons)
{
    struct Case {
        const char* what;
        std::optional<KovraLockNetReading> reading;
        bool trusted;
        std::string text; // name for trusted, reason otherwise
    };
    auto upper = R;
    for (auto& c : upper)
        c = char(std::toupper(c));
    const std::vector<Case> cases {
        { "home, no Wi-Fi name", settled({ onLink("192.168.1.119", R) }), true, "Home Wi-Fi" },
        { "home with its Wi-Fi name", settled({ onLink("192.168.1.119", R, "Home") }), true, "Home Wi-Fi" },
        { "the phone's hotspot", settled({ onLink("172.20.10.3", P) }), true, "iPhone hotspot" },
        { "router MAC in upper case", settled({ onLink("192.168.1.119", upper) }), true, "Home Wi-Fi" },
        { "a hotel", settled({ onLink("10.0.4.17", X) }), false,
            "en0: 10.0.4.17 behind router " + X + " is not a trusted network" },
        { "not usable", KovraLockNetReading { { onLink("192.168.1.119", R) }, false, 60 }, false,
            "no network" },
        { "no links", settled({}), false, "no network" },
        { "no reading", std::nullopt, false, "the network could not be read" },
        { "copied Wi-Fi name", settled({ onLink("192.168.1.50", X, "Home") }), false,
            "en0: named like Home Wi-Fi but behind a different router (" + X + ")" },
        { "same range behind another router", settled({ onLink("192.168.1.119", X) }), false,
            "en0: 192.168.1.119 behind router " + X + " is not a trusted network" },
        { "another phone's hotspot", settled({ onLink("172.20.10.2", X) }), false,
            "en0: 172.20.10.2 behind router " + X + " is not a trusted network" },
        { "home router seen from another range", settled({ onLink("10.0.0.9", R) }), false,
            "en0: router of Home Wi-Fi but address 10.0.0.9 is outside 192.168.1.0/24" },
        { "home router, another Wi-Fi name", settled({ onLink("192.168.1.119", R, "Cafe") }), false,
            "en0: router of Home Wi-Fi but the network name is different" },
        { "still settling", settled({ onLink("192.168.1.119", R) }, 2), false,
            "the network changed 2 s ago and is still settling" },
        { "settled at exactly 5 s", settled({ onLink("192.168.1.119", R) }, 5), true, "Home Wi-Fi" },
        { "router not identified", settled({ onLink("192.168.1.119", std::string()) }), false,
            "en0: the router at 192.168.1.254 could not be identified" },
        { "incomplete ARP entry", settled({ onLink("192.168.1.119", "00:00:00:00:00:00") }), false,
            "en0: the router at 192.168.1.254 could not be identified" },
        { "a second link into an untrusted network",
            settled({ onLink("192.168.1.119", R), { "en5", "10.9.8.7", "10.9.8.1", X, "", false } }), false,
            "en5: 10.9.8.7 behind router " + X + " is not a trusted network" },
        { "unreadable address", settled({ onLink("192.168.1", R) }), false,
            "en0: unreadable address 192.168.1" },
    };
    for (const auto& c : cases) {
        const auto verdict = KovraLockNet::decide(c.reading, trustedList());
        EXPECT_EQ(verdict.trusted, c.trusted) << c.what << ": " << verdict.summary();
        EXPECT_EQ(c.trusted ? verdict.name : verdict.why, c.text) << c.what;
    }
    EXPECT_FALSE(KovraLockNet::decide(settled({ onLink("192.168.1.119", R) }), {}).trusted);
}

TEST(KovraLockNetDecision, TwoLinksIntoTheSameRouterNameBothAndSummariseTheEvidence)
{
    const auto verdict
        = KovraLockNet::decide(settled({ onLink("192.168.1.119", R, "Home", "en0"),
                                   { "en1", "192.168.1.120", "192.168.1.254", R, "", false } }),
            trustedList());
    ASSERT_TRUE(verdict.trusted);
    EXPECT_EQ(verdict.name, "Home Wi-Fi + Home Wi-Fi");
    EXPECT_EQ(verdict.summary(),
        "trusted (Home Wi-Fi + Home Wi-Fi: en0 192.168.1.119 in 192.168.1.0/24, router " + R
            + "; en1 192.168.1.120 in 192.168.1.0/24, router " + R + ")");
    EXPECT_EQ(KovraLockTrust::no("no network").summary(), "not trusted (no network)");
}

TEST(KovraLockNetDecision, MacAddressAndRangeHelpers)
{
    const std::vector<std::pair<std::string, std::string>> macs { { "52:54:0:b:29:6", "52:54:00:0b:29:06" },
        { "AA:BB:CC:00:11:22", "aa:bb:cc:00:11:22" }, { "aa:bb:cc:00:11", "" },
        { "aa:bb:cc:00:11:22:33", "" }, { "00:00:00:00:00:00", "" }, { "FF:FF:FF:FF:FF:FF", "" },
        { "aa:bb:cc:00:11:zz", "" }, { "aa:bb:cc:00:11:123", "" }, { "aa::cc:00:11:22", "" }, { "", "" } };
    for (const auto& [in, out] : macs)
        EXPECT_EQ(KovraLockNet::normalizeMAC(in), out) << in;

    EXPECT_EQ(KovraLockNet::ipv4("192.168.001.010"), 0xc0a8010au);
    for (const char* bad : { "192.168.1", "192.168.1.256", "1.2.3.4.5", "a.b.c.d", "", "1.2.3.-4" })
        EXPECT_FALSE(KovraLockNet::ipv4(bad)) << bad;
    EXPECT_EQ(KovraLockNet::ipv4("..10...0.0.1"), 0x0a000001u); // empty pieces are dropped

    const auto at = [](const char* a) { return *KovraLockNet::ipv4(a); };
    EXPECT_TRUE(KovraLockNet::cidrContains("172.20.10.0/28", at("172.20.10.3")));
    EXPECT_FALSE(KovraLockNet::cidrContains("172.20.10.0/28", at("172.20.10.17")));
    EXPECT_TRUE(KovraLockNet::cidrContains("10.0.0.7/24", at("10.0.0.200")));
    EXPECT_TRUE(KovraLockNet::cidrContains("0.0.0.0/0", at("8.8.8.8")));
    EXPECT_TRUE(KovraLockNet::cidrContains("10.0.0.7/32", at("10.0.0.7")));
    for (const char* bad : { "10.0.0.0/33", "10.0.0.0", "10.0.0/24", "10.0.0.0/2x", "10.0.0.0/24/1" })
        EXPECT_FALSE(KovraLockNet::cidrContains(bad, at("10.0.0.1"))) << bad;

    EXPECT_EQ(KovraLockNet::subnetFor("192.168.1.119"), "192.168.1.0/24");
    EXPECT_EQ(KovraLockNet::subnetFor("172.20.10.3"), "172.20.10.0/28");
    EXPECT_EQ(KovraLockNet::subnetFor("192.0.0.2"), "192.0.0.0/29");
    EXPECT_FALSE(KovraLockNet::subnetFor("nonsense"));
}

TEST(KovraLockNetDecision, EntriesMadeFromALink)
{
    auto upperP = P;
    for (auto& c : upperP)
        c = char(std::toupper(c));
    const auto hotspot = KovraLockNet::entry({ "en0", "172.20.10.3", "172.20.10.1", upperP, "", true });
    ASSERT_TRUE(hotspot);
    EXPECT_EQ(hotspot->kind, "hotspot");
    EXPECT_EQ(hotspot->name, "iPhone hotspot");
    EXPECT_EQ(hotspot->subnets, (std::vector<std::string> { "172.20.10.0/28", "192.0.0.0/29" }));
    EXPECT_EQ(hotspot->gatewayMACs, std::vector<std::string> { P });
    EXPECT_EQ(hotspot->id, "n5e1122334455");
    EXPECT_FALSE(hotspot->ssid);

    const auto wifi = KovraLockNet::entry({ "en0", "192.168.1.119", "192.168.1.254", R, "Home", true });
    ASSERT_TRUE(wifi);
    EXPECT_EQ(wifi->name, "Home");
    EXPECT_EQ(wifi->kind, "wifi");
    EXPECT_EQ(wifi->ssid, "Home");
    const auto wired = KovraLockNet::entry({ "en5", "10.1.2.3", "10.1.2.1", R, "", false });
    EXPECT_EQ(wired->name, "Wired 10.1.2.0/24");
    EXPECT_EQ(
        KovraLockNet::entry({ "en5", "10.1.2.3", "10.1.2.1", R, "", false }, std::string("Office"))->name,
        "Office");
    EXPECT_FALSE(KovraLockNet::entry({ "en0", "192.168.1.119", "192.168.1.254", "", "", true }));

    // An entry made from the live link trusts that same link.
    EXPECT_TRUE(KovraLockNet::decide(settled({ onLink("192.168.1.119", R, "Home") }), { *wifi }).trusted);
}
