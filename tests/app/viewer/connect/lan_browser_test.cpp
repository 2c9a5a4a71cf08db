// The LAN browser's tables on the simulated browser, and one smoke run through Avahi where its
// daemon runs: the host's advert found and resolved on this machine.
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/connect/leg_failover.h"
#include "platform/bonjour.h"
#include "support/async_wait.h"
#include "support/private_avahi.h"

#include <QUrl>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

ViewerDevice lanDevice(std::string id, std::string name)
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    return d;
}

platform::BonjourService service(std::string name, std::string host, std::string id)
{
    platform::BonjourService s;
    s.name = std::move(name);
    s.hostName = std::move(host);
    if (!id.empty())
        s.txt["id"] = std::move(id);
    return s;
}

class LanBrowserTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<platform::SimBonjourBrowser>();
        sim = owned.get();
        // The shared browser as a fresh process has it: no case's pin or tables reach another.
        browser.reset(std::move(owned));
        browser.thisMacName = [] { return std::string("My Laptop"); };
        browser.start();
    }
    void TearDown() override { browser.reset(std::make_unique<platform::SimBonjourBrowser>()); }

    LANBrowser& browser = LANBrowser::shared();
    platform::SimBonjourBrowser* sim = nullptr;
};

TEST_F(LanBrowserTables, WhatIsSeenRemovedAndStopped)
{
    EXPECT_EQ(sim->type, "_kovramymac._tcp.");
    EXPECT_EQ(sim->domain, "local.");
    sim->announce(service("  Studio\t", "studio.local.", " A1B2 \n"));
    sim->announce(service("Attic", "192.168.1.30", ""));
    sim->announce(service("", "10.0.0.7", "ff01"));
    EXPECT_EQ(browser.namesOnLAN.get(), (std::set<std::string> { "studio", "attic" }));
    EXPECT_EQ(browser.idsOnLAN.get(), (std::set<std::string> { "a1b2", "ff01" }));
    EXPECT_EQ(browser.discoveredNames.get(), (std::vector<std::string> { "Attic", "Studio" }));
    EXPECT_EQ(browser.idByName.get(), (std::map<std::string, std::string> { { "studio", "a1b2" } }));

    struct Case {
        const char* what;
        ViewerDevice device;
        bool onLAN;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        { "by id, whatever its listed name", lanDevice("A1B2", "Other name"), true, "studio.local" },
        { "by name, host without a trailing dot unchanged", lanDevice("zz", " ATTIC "), true, "192.168.1.30" },
        { "an advert without a name, by id", lanDevice("FF01", ""), true, "10.0.0.7" },
        { "an empty name and an unseen id", lanDevice("9999", ""), false, std::nullopt },
        { "neither", lanDevice("9999", "Kitchen"), false, std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(browser.isOnLAN(c.device), c.onLAN) << c.what;
        EXPECT_EQ(browser.lanHostname(c.device), c.host) << c.what;
    }

    // Found again in other capitals: to the front with the capitals it has now.
    sim->announce(service("STUDIO", "studio.local.", "a1b2"));
    EXPECT_EQ(browser.discoveredNames.get(), (std::vector<std::string> { "STUDIO", "Attic" }));

    // Withdrawn: out of the sets and host tables; its id-by-name entry stays.
    sim->withdraw("STUDIO");
    EXPECT_FALSE(browser.namesOnLAN->contains("studio"));
    EXPECT_FALSE(browser.idsOnLAN->contains("a1b2"));
    EXPECT_FALSE(browser.lanHostname(lanDevice("a1b2", "Studio")));
    EXPECT_EQ(browser.idByName->at("studio"), "a1b2");
    EXPECT_EQ(browser.discoveredNames.get(), (std::vector<std::string> { "Attic" }));

    // Stopped: the live tables empty, a host name learned before still answers.
    browser.stop();
    EXPECT_FALSE(browser.started());
    EXPECT_TRUE(browser.namesOnLAN->empty());
    EXPECT_TRUE(browser.idsOnLAN->empty());
    EXPECT_TRUE(browser.discoveredNames->empty());
    EXPECT_TRUE(browser.idByName->empty());
    EXPECT_FALSE(browser.isOnLAN(lanDevice("zz", "Attic")));
    EXPECT_EQ(browser.lanHostname(lanDevice("zz", "Attic")), "192.168.1.30");
}

TEST_F(LanBrowserTables, TwelveRecentNamesAndTheNearbyOnes)
{
    for (int i = 1; i <= 13; ++i)
        sim->announce(service("Mac " + std::to_string(i), "", ""));
    EXPECT_EQ(browser.discoveredNames->size(), LANBrowser::kDiscoveredNames);
    EXPECT_EQ(browser.discoveredNames->front(), "Mac 13");
    EXPECT_EQ(browser.discoveredNames->back(), "Mac 2");
    EXPECT_TRUE(browser.namesOnLAN->contains("mac 1"));

    auto fresh = std::make_unique<platform::SimBonjourBrowser>();
    sim = fresh.get();
    browser.setBrowser(std::move(fresh));
    sim->announce(service("Kitchen", "kitchen.local.", "k1"));
    sim->announce(service("Renamed Studio", "studio.local.", "s1"));
    sim->announce(service(" my laptop ", "me.local.", "me"));
    sim->announce(service("Stranger", "s.local.", "x9"));
    // Listed: Kitchen by name (in other capitals), the studio by its advert's id under another
    // name; this computer's own advert is never a nearby Mac.
    const std::vector<ViewerDevice> listed { lanDevice("other", "KITCHEN"), lanDevice("S1", "Studio") };
    EXPECT_EQ(browser.unmatchedNames(listed), (std::vector<std::string> { "Stranger" }));
    browser.thisMacName = [] { return std::string(); };
    sim->announce(service("Mac", "", ""));
    EXPECT_EQ(browser.unmatchedNames(listed), (std::vector<std::string> { "Stranger", "my laptop" }));
}

TEST_F(LanBrowserTables, APinnedBrowserKeepsRunning)
{
    sim->announce(service("Studio", "studio.local.", "a1b2"));
    browser.pinForSessions();
    browser.stop();
    EXPECT_TRUE(browser.started());
    EXPECT_TRUE(sim->browsing());
    EXPECT_TRUE(browser.isOnLAN(lanDevice("a1b2", "")));
}

TEST(LanReturnLegs, OnlyExactItemNamesCount)
{
    struct Case {
        const char* url;
        bool local;
        bool cable;
    };
    const Case cases[] = {
        { "https://v/connect?url=x&lan=1", true, false },
        { "https://v/connect?lan", true, false },
        { "https://v/connect?cable=192.168.2.1", true, true },
        { "https://v/connect?LAN=1", false, false },
        { "https://v/connect?url=x&lanx=1", false, false },
        { "https://v/connect", false, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LANReturn::isLocalLeg(QUrl(c.url)), c.local) << c.url;
        EXPECT_EQ(LANReturn::isCableLeg(QUrl(c.url)), c.cable) << c.url;
    }
}

// Through a real Avahi daemon (the test's own, on a private system bus): an advert of this process
// is found, resolved, and its TXT id read, as a viewer finds a host on its network. A process of its
// own: the system bus is opened once per process.
TEST(LanBrowserAvahi, FindsAnAdvertOfThisMachine)
{
    test::PrivateAvahi avahi;
    const std::string why = avahi.start();
    if (!why.empty())
        GTEST_SKIP() << "no Avahi daemon of the test's own: " << why;
    auto advert = platform::createBonjourAdvert();
    ASSERT_EQ(advert->backend(), "avahi");
    advert->txt = { { "id", "smoke-7f3a" }, { "name", "Kovra smoke" } };
    ASSERT_TRUE(advert->publish("Kovra smoke 7f3a", "_kovramymac._tcp.", "local.", 7883));
    LANBrowser& browser = LANBrowser::shared();
    browser.setBrowser(platform::createBonjourBrowser());
    browser.start();
    EXPECT_TRUE(test::pumpUntil([&] { return browser.idsOnLAN->contains("smoke-7f3a"); }, 10s));
    EXPECT_TRUE(browser.lanHostname(lanDevice("smoke-7f3a", "")).has_value());
    advert->stop();
    browser.stop();
}

} // namespace
} // namespace kovra
