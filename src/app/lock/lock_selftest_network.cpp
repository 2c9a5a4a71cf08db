#include "app/lock/lock_policy.h"
#include "app/lock/lock_selftest_cases.h"
#include "app/lock/network_watch.h"
#include "app/lock/trust_decision.h"

#include <algorithm>
#include <cctype>

namespace kovra::lockselftest {

namespace {

const std::string homeMAC = "a4:2b:b0:11:22:33";
const std::string phoneMAC = "ae:3c:14:f2:09:71";
const std::string otherMAC = "5c:e9:31:77:42:08";

std::vector<KovraLockTrustedNetwork> trustedList()
{
    return {
        { "n" + std::string("a42bb0112233"), "Home", "wifi", { "192.168.1.0/24" }, { homeMAC }, "Home" },
        { "nae3c14f20971", "Dana's iPhone", "hotspot", { "172.20.10.0/28", "192.0.0.0/29" }, { phoneMAC },
            "Dana's iPhone" },
    };
}

KovraLockLink wifi(const std::string& address, const std::string& gateway, const std::string& mac,
    const std::string& ssid = {}, const std::string& interface = "wlan0")
{
    return { interface, address, gateway, mac, ssid, true };
}

KovraLockNetReading settled(std::vector<KovraLockLink> links, double settledFor = 60)
{
    return { std::move(links), true, settledFor };
}

bool trusted(const std::optional<KovraLockNetReading>& reading,
    const std::vector<KovraLockTrustedNetwork>& networks = trustedList())
{
    return KovraLockNet::decide(reading, networks).trusted;
}

void trustCases(const Check& check)
{
    const auto home = wifi("192.168.1.23", "192.168.1.1", homeMAC);
    const auto homeNamed = wifi("192.168.1.23", "192.168.1.1", homeMAC, "Home");
    check(
        "CONTROL: home Wi-Fi (192.168.1.0/24 behind " + homeMAC + ") is trusted", trusted(settled({ home })));
    check("CONTROL: home with the right name is trusted", trusted(settled({ homeNamed })));
    check("CONTROL: the phone hotspot behind its own router is trusted",
        trusted(settled({ wifi("172.20.10.3", "172.20.10.1", phoneMAC, "Dana's iPhone") })));
    auto upper = home;
    std::transform(upper.gatewayMAC.begin(), upper.gatewayMAC.end(), upper.gatewayMAC.begin(), ::toupper);
    check("CONTROL: the home router written in upper case still matches",
        upper.gatewayMAC != home.gatewayMAC && trusted(settled({ upper })));
    check("DECOY: an untrusted Wi-Fi (a hotel) locks",
        !trusted(settled({ wifi("10.12.0.77", "10.12.0.1", otherMAC, "Grand Hotel Guest") })));
    check("DECOY: no network locks", !trusted(KovraLockNetReading { { home }, false, 60 }));
    check("DECOY: a path with no links locks", !trusted(settled({})));
    check("DECOY: an unreadable network locks", !trusted(std::nullopt));
    check("DECOY: a copied Wi-Fi name on a different router locks",
        !trusted(settled({ wifi("192.168.0.12", "192.168.0.1", otherMAC, "Home") })));
    check("DECOY: the home address range behind another router (the world's most common subnet) locks",
        !trusted(settled({ wifi("192.168.1.23", "192.168.1.1", otherMAC) })));
    check("DECOY: someone else's phone hotspot (same range, different phone) locks",
        !trusted(settled({ wifi("172.20.10.3", "172.20.10.1", otherMAC, "Dana's iPhone") })));
    check("DECOY: the home router seen from outside its range locks",
        !trusted(settled({ wifi("10.0.0.5", "10.0.0.1", homeMAC, "Home") })));
    check("DECOY: the home router under a different known name locks",
        !trusted(settled({ wifi("192.168.1.23", "192.168.1.1", homeMAC, "Dana's iPhone") })));
    check("DECOY: a network still settling after a change locks",
        trusted(settled({ homeNamed })) && !trusted(settled({ homeNamed }, 2)));
    check("DECOY: an unresolved router (empty MAC) locks",
        !trusted(settled({ wifi("192.168.1.23", "192.168.1.1", "", "Home") })));
    check("DECOY: an incomplete ARP entry (all zeros) locks",
        !trusted(settled({ wifi("192.168.1.23", "192.168.1.1", "00:00:00:00:00:00", "Home") })));
    const KovraLockLink cable { "eth0", "10.40.3.9", "10.40.3.1", otherMAC, {}, false };
    check("DECOY: home Wi-Fi plus a cable into an untrusted network locks",
        !trusted(settled({ cable, homeNamed })));
    check("DECOY: an empty trusted list trusts nothing", !trusted(settled({ homeNamed }), {}));
}

void modeCases(const Check& check)
{
    using S = KovraLockIdleStep;
    check(
        "Always on locks on a trusted network", idleNetworkStep(KovraLockMode::always, true, {}) == S::lock);
    check("Off never locks by itself",
        idleNetworkStep(KovraLockMode::off, false, {}) == S::stayUnlocked
            && idleNetworkStep(KovraLockMode::off, false, 3600) == S::stayUnlocked);
    check("Off on trusted networks stays unlocked at home",
        idleNetworkStep(KovraLockMode::trusted, true, {}) == S::stayUnlocked);
    check("Off on trusted networks locks everywhere else",
        idleNetworkStep(KovraLockMode::trusted, false, 3600) == S::lock);
}

void helperCases(const Check& check)
{
    check("arp's short MAC form normalizes",
        KovraLockNet::normalizeMAC("52:54:0:b:29:6") == "52:54:00:0b:29:06");
    check("a MAC with five parts is refused", KovraLockNet::normalizeMAC("52:54:00:0b:29").empty());
    const auto in = [](const std::string& address) {
        const auto value = KovraLockNet::ipv4(address);
        return value && KovraLockNet::cidrContains("172.20.10.0/28", *value);
    };
    check("the hotspot range holds .3 and not .17", in("172.20.10.3") && !in("172.20.10.17"));
    const KovraLockPolicy policy { KovraLockMode::trusted, trustedList() };
    check("the policy survives a round trip", KovraLockPolicy::parse(policy.json()) == policy);
    // A stored home entry whose router identity was lost: it must not come back as a bare range.
    const auto stored = KovraLockPolicy::parse(R"({"mode":"trusted","networks":[{"gatewayMACs":[],)"
                                               R"("id":"nhome","kind":"wifi","name":"Home",)"
                                               R"("ssid":"Home","subnets":["192.168.1.0/24"]}]})");
    check("a stored network with no router identity is dropped, never trusted",
        stored && stored->networks.empty()
            && !trusted(settled({ wifi("192.168.1.23", "192.168.1.1", homeMAC, "Home") }), stored->networks));
    const auto hotspot
        = KovraLockNet::entry(wifi("172.20.10.3", "172.20.10.1", "AE:3C:14:F2:09:71", "Dana's iPhone"));
    check("Trust This Network on a hotspot records the router and both hotspot ranges",
        hotspot && hotspot->gatewayMACs == std::vector<std::string> { phoneMAC }
            && hotspot->subnets == std::vector<std::string> { "172.20.10.0/28", "192.0.0.0/29" });
}

void changeCases(const Check& check)
{
    using W = KovraLockNetworkWatch;
    const auto home = wifi("192.168.1.23", "192.168.1.1", homeMAC, "Home");
    const auto key = W::physicalKey({ home }, true);
    check("the same Wi-Fi link is the same network", W::physicalKey({ home }, true) == key);
    auto moved = home;
    moved.address = "192.168.1.24";
    check("a new address is a network change", W::physicalKey({ moved }, true) != key);
    auto rerouted = home;
    rerouted.gateway = "192.168.1.254";
    check("a new router address is a network change", W::physicalKey({ rerouted }, true) != key);
    check("losing the path is a network change", W::physicalKey({ home }, false) != key);
    auto unread = home;
    unread.gatewayMAC.clear();
    check("the router MAC is not part of the change key (it is read later, and only then)",
        W::physicalKey({ unread }, true) == key);
    check("Trust This Network refuses a network whose router cannot be read",
        !KovraLockNet::entry(unread) && KovraLockNet::entry(home));
}

void graceCases(const Check& check)
{
    using S = KovraLockIdleStep;
    const auto step
        = [](std::optional<double> lost) { return idleNetworkStep(KovraLockMode::trusted, false, lost); };
    check("CONTROL: a computer never on a trusted network since launch locks on network grounds at once",
        step(std::nullopt) == S::lock);
    check("DECOY: four seconds off home Wi-Fi does not lock", step(4) == S::waitForNetwork);
    check("one second short of the grace still waits", step(299) == S::waitForNetwork);
    check("CONTROL: off a trusted network for the whole grace locks", step(300) == S::lock);
    check(
        "the grace covers the measured 3.5-minute hop between hotspots", step(3.5 * 60) == S::waitForNetwork);
}

void routerCases(const Check& check)
{
    using KovraLockNet::routerMACFromStore;
    const auto upperHome = std::string("A4:2B:B0:11:22:33");
    const KovraLockNet::StoreFacts arp { { "ARPResolvedIPAddress", "192.168.1.1" },
        { "ARPResolvedHardwareAddress", homeMAC } };
    check("CONTROL: the home router's address comes from the kernel's neighbour (ARP) entry",
        routerMACFromStore(arp, {}, "192.168.1.1") == homeMAC);
    const KovraLockNet::StoreFacts signature { { "NetworkSignature",
        "IPv4.Router=192.168.1.1;IPv4.RouterHardwareAddress=" + upperHome } };
    check("the IPv4 signature alone is enough", routerMACFromStore(signature, {}, "192.168.1.1") == homeMAC);
    const KovraLockNet::StoreFacts arpOther { { "ARPResolvedIPAddress", "192.168.1.7" },
        { "ARPResolvedHardwareAddress", otherMAC } };
    check("DECOY: an ARP field for a different address is not the router",
        routerMACFromStore(arpOther, {}, "192.168.1.1").empty());
    const KovraLockNet::StoreFacts signatureOther { { "NetworkSignature",
        "IPv4.Router=192.168.1.254;IPv4.RouterHardwareAddress=" + otherMAC } };
    check("DECOY: a signature naming another router is not this one",
        routerMACFromStore(signatureOther, {}, "192.168.1.1").empty());
    const KovraLockNet::StoreFacts ipv6 { { "NetworkSignature",
        "IPv6.Prefix=2a01:e0a:1f3:5c20::/64;IPv6.RouterHardwareAddress=AE:3C:14:F2:09:71" } };
    check("CONTROL: an IPv6-only hotspot (CLAT router 192.0.0.1) is identified from its IPv6 signature",
        routerMACFromStore({}, ipv6, "192.0.0.1") == phoneMAC);
    check("DECOY: a forged IPv6 router on an ordinary IPv4 network never stands in for the IPv4 router",
        routerMACFromStore({}, ipv6, "192.168.1.1").empty());
    const KovraLockNet::StoreFacts unnamed { { "NetworkSignature",
        "IPv4.RouterHardwareAddress=" + homeMAC } };
    check("DECOY: an IPv4 signature with no router named is not this router's",
        routerMACFromStore(unnamed, {}, "192.168.1.1").empty());
    auto queue = KovraLockNetworkWatch::systemQueue();
    const double first = queue->sleepInclusive();
    const double second = queue->sleepInclusive();
    queue->stop();
    check("the sleep-inclusive clock moves forward", first > 0 && second >= first);
    const auto none = routerMACFromStore({}, {}, "192.168.1.1");
    check("DECOY: no signature anywhere reads empty (and that stays untrusted)",
        none.empty() && !trusted(settled({ wifi("192.168.1.23", "192.168.1.1", none, "Home") })));
}

} // namespace

void networkCases(const Check& check)
{
    trustCases(check);
    modeCases(check);
    helperCases(check);
    changeCases(check);
    graceCases(check);
    routerCases(check);
}

} // namespace kovra::lockselftest
