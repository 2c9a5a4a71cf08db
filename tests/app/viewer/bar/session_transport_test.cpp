#include "app/viewer/connect/session_transport.h"
#include "support/cable_sysfs.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

std::optional<QUrl> url(const char* text)
{
    return QUrl(QString::fromUtf8(text));
}

TEST(SessionTransportTest, RoomIDs)
{
    const struct {
        const char* url;
        std::optional<std::string> room;
    } cases[] = {
        { "https://view.test/connect?room&cable=r1", "r1" },
        { "https://view.test/connect?room=&cable=r1", "" },
        { "https://view.test/connect?rail=r2&lan=r3", "r2" },
        { "https://view.test/connect?room=a&room=b", "a" },
        { "https://view.test/connect?lan=kovra-x%2Dy", "kovra-x-y" },
        { "https://view.test/connect?url=wss://h", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionTransport::roomID(url(c.url)), c.room) << c.url;
    EXPECT_EQ(SessionTransport::roomID(std::nullopt), std::nullopt);
}

class TransportTest : public testing::Test {
protected:
    SessionTransport make()
    {
        SessionTransport::Dependencies deps;
        deps.relayDomain = "kovra.example";
        deps.now = [this] { return clock; };
        deps.monitoredPath = [this](const std::string&) {
            ++monitorAsks;
            return monitored;
        };
        deps.knownPath = [this](const std::string&) { return known; };
        deps.routedLink = [this](const std::string&) -> std::optional<DirectLink> {
            ++interfaceLookups;
            if (!medium)
                return std::nullopt;
            return DirectLink { via, *medium, "Ethernet 9" };
        };
        return SessionTransport(std::move(deps));
    }

    double clock = 0;
    std::optional<PeerPathChoice> monitored, known;
    int monitorAsks = 0;
    std::optional<PathMedium> medium = PathMedium::unknown;
    std::string via = "eth9";
    int interfaceLookups = 0;
};

// The chip names a direct link by the interface it runs on, as the desktop's network indicator
// does: only the cable link is "Cable", a wireless one "Wi-Fi", any other "Wired" (a wired home
// network was once called "Cable" in one seat and "Wi-Fi" in the other).
TEST(DirectLinkWordTest, NamesTheInterfaceTheRouteTakes)
{
    kovra::test::TempHome home;
    kovra::test::CableSysfs sysfs({ "thunderbolt0" });
    sysfs.addDriven("eth0", "e1000e");
    const struct {
        std::optional<DirectLink> link;
        const char* word;
    } cases[] = {
        { DirectLink { "eth0", PathMedium::wired, "eth0" }, "Wired" },
        { DirectLink { "veth0", PathMedium::wired, "veth0" }, "Wired" },
        { DirectLink { "thunderbolt0", PathMedium::wired, "Ethernet" }, "Cable" },
        { DirectLink { "wlan0", PathMedium::wifi, "Wi-Fi" }, "Wi-Fi" },
        { DirectLink { "", PathMedium::wifi, "Wi-Fi" }, "Wi-Fi" },
        { DirectLink { "", PathMedium::wired, "Ethernet" }, "Wired" },
        { DirectLink { "eth0", PathMedium::unknown, "eth0" }, "Wired" },
        { DirectLink { "", PathMedium::unknown, "" }, "Network" },
        { std::nullopt, "Network" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(directLinkWord(c.link), c.word) << (c.link ? c.link->interface : "(none)");
}

TEST_F(TransportTest, LegsFromTheSessionURL)
{
    kovra::test::TempHome home;
    kovra::test::CableSysfs sysfs({ "thunderbolt0" });
    struct Case {
        const char* url;
        std::optional<PathMedium> medium;
        const char* via;
        std::optional<std::string> word;
        std::string detail;
    };
    const Case cases[] = {
        { "https://v/c?url=wss://10.77.0.9:7880", PathMedium::wired, "eth9", "Rozeruva",
            "Through your Kovra Rozeruva tunnel (10.77.0.9) to the host's own server." },
        { "https://v/c?url=wss://10.77.1.9:7880", PathMedium::wired, "thunderbolt0", "Cable",
            "Directly to 10.77.1.9 over Ethernet 9: the fast path, no relay and no radio." },
        { "https://v/c?url=wss://10.77.1.9:7880", PathMedium::wired, "eth9", "Wired",
            "Directly to 10.77.1.9 over a wired network (eth9), with no relay and no radio in the path." },
        { "https://v/c?url=wss://RELAY.Kovra.Example", std::nullopt, "", "Relay",
            "Through RELAY.Kovra.Example in the cloud. Works from anywhere; the longest path." },
        { "https://v/c?url=wss://relay-eu.kovra.example", std::nullopt, "", "Relay",
            "Through relay-eu.kovra.example in the cloud. Works from anywhere; the longest path." },
        { "https://v/c?url=wss://relay2.kovra.example", PathMedium::unknown, "", "Network",
            "Directly to relay2.kovra.example on your own network, with no relay in the path." },
        { "https://v/c?url=wss://192.168.1.4", PathMedium::wifi, "wlan0", "Wi-Fi",
            "Directly to 192.168.1.4 over Wi-Fi, with no relay in the path. A cable between the two computers is "
            "much "
            "faster." },
        { "https://v/c?url=wss://192.168.1.4", std::nullopt, "", "Network",
            "Directly to 192.168.1.4 on your own network, with no relay in the path." },
        // A host on this computer's loopback is neither radio nor cable, whatever the interface says.
        { "https://v/c?url=ws://127.0.0.1:7880", PathMedium::wifi, "wlan0", "Local",
            "Directly to 127.0.0.1 on this computer itself, with no network in the path." },
        { "https://v/c?url=ws://localhost:7880", std::nullopt, "", "Local",
            "Directly to localhost on this computer itself, with no network in the path." },
        { "https://v/c?room=r", PathMedium::wired, "eth9", std::nullopt, "" },
        { "https://v/c?url=", PathMedium::wired, "eth9", std::nullopt, "" },
    };
    for (const auto& c : cases) {
        auto transport = make();
        medium = c.medium;
        via = c.via;
        const auto leg = transport.leg(url(c.url));
        EXPECT_EQ(leg ? std::optional<std::string>(leg->word) : std::nullopt, c.word)
            << c.url << " via " << c.via;
        if (leg) {
            EXPECT_EQ(leg->detail, c.detail) << c.url;
        }
    }
}

TEST_F(TransportTest, RecordsWinAndTheMemoLastsFiveSeconds)
{
    auto transport = make();
    transport.set("r1", { "Cable", "On the cable.", SessionTransport::Tone::best });
    EXPECT_EQ(transport.leg(url("https://v/c?room=r1&url=wss://relay.kovra.example"))->word, "Cable");

    // The monitor's known medium is used without touching the memo.
    monitored = PeerPathChoice { "10.0.0.2", PathMedium::wifi, "Wi-Fi", "", 3 };
    EXPECT_EQ(transport.localLink("h")->medium, PathMedium::wifi);
    EXPECT_EQ(interfaceLookups, 0);
    monitored.reset();
    medium = PathMedium::wired;
    EXPECT_EQ(transport.localLink("h")->medium, PathMedium::wired);
    clock += 4;
    medium = PathMedium::wifi;
    EXPECT_EQ(transport.localLink("h")->medium, PathMedium::wired); // memo
    EXPECT_EQ(interfaceLookups, 1);
    clock += 1;
    EXPECT_EQ(transport.localLink("h")->medium, PathMedium::wifi);
    EXPECT_EQ(interfaceLookups, 2);
    EXPECT_EQ(transport.localLink("h")->pathName, "Ethernet 9");
}

// This computer's own link going down leaves no route to the host: that names no other road, so
// the chip keeps the link it last read until a route is there again.
TEST_F(TransportTest, NoRouteAtAllKeepsTheLinkLastRead)
{
    auto transport = make();
    const auto lan = url("https://v/c?lan=r&url=wss://192.168.77.10:7880");
    medium = PathMedium::wired;
    via = "eth0";
    EXPECT_EQ(transport.leg(lan)->word, "Wired");
    clock += 30;
    medium.reset(); // the link is down: no route
    const auto down = transport.leg(lan);
    EXPECT_EQ(down->word, "Wired");
    EXPECT_EQ(down->detail.find("on your own network"), std::string::npos) << down->detail;
    clock += 30;
    medium = PathMedium::wifi;
    via = "wlan0";
    EXPECT_EQ(transport.leg(lan)->word, "Wi-Fi") << "a route again is read afresh";
    auto fresh = make();
    medium.reset();
    EXPECT_EQ(fresh.leg(lan)->word, "Network") << "nothing read before: nothing to keep";
}

// The known leg is named the same way from what is already known of the host (the monitor's
// stored path, else the memo at any age), and never asks the monitor or the interfaces.
TEST_F(TransportTest, TheKnownLegLooksNothingUp)
{
    auto transport = make();
    const auto lan = url("https://v/c?lan=r&url=wss://192.168.1.4:7880");
    medium = PathMedium::wired;
    EXPECT_EQ(transport.knownLeg(lan)->word, "Network") << "nothing known yet";
    EXPECT_EQ(transport.knownLeg(url("https://v/c?lan=r&url=ws://127.0.0.1:7880"))->word, "Local");
    EXPECT_EQ(monitorAsks + interfaceLookups, 0);
    EXPECT_EQ(transport.leg(lan)->word, "Wired");
    const int asked = monitorAsks + interfaceLookups;
    clock += 60;
    EXPECT_EQ(transport.knownLeg(lan)->word, "Wired") << "the memo's link, however old";
    known = PeerPathChoice { "192.168.1.4", PathMedium::wifi, "Wi-Fi", "", 3 };
    EXPECT_EQ(transport.knownLeg(lan)->word, "Wi-Fi") << "the monitor's stored path first";
    EXPECT_EQ(monitorAsks + interfaceLookups, asked);
}

TransportChipFacts facts(SessionTransport::Leg leg, std::optional<std::string> room)
{
    TransportChipFacts f;
    f.leg = std::move(leg);
    f.room = std::move(room);
    return f;
}

TEST(TransportChipTest, Views)
{
    using Row = TransportChipView::ActionRow;
    TransportChipFacts relay
        = facts({ "Relay", "Through the cloud.", SessionTransport::Tone::far }, std::nullopt);
    auto v = TransportChip::view(relay, false);
    EXPECT_EQ(v.symbol, "cloud");
    EXPECT_EQ(v.label, "Relay");
    EXPECT_EQ(v.action, Row::none);
    EXPECT_EQ(v.menuTexts, std::vector<std::string> { "Through the cloud." });
    EXPECT_EQ(v.help, "Through the cloud.");
    EXPECT_EQ(v.accessibility, "Connection path: Relay");

    relay.room = "r1";
    relay.canOfferCable = true;
    relay.wiredAnswering = true;
    relay.rebuildSummary = "Rebuilt 1 time: 1 link trouble";
    relay.statsRtt = "12";
    relay.statsFull = "rtt 12 ms";
    relay.statsGlance = "12 ms";
    v = TransportChip::view(relay, true);
    EXPECT_EQ(v.label, "");
    EXPECT_EQ(v.action, Row::button);
    EXPECT_EQ(v.buttonTitle, "Switch to cable now (a cable is answering)");
    EXPECT_TRUE(v.buttonEnabled);
    EXPECT_EQ(
        v.menuTexts, (std::vector<std::string> { "Rebuilt 1 time: 1 link trouble", "Through the cloud." }));
    EXPECT_EQ(v.help,
        "Through the cloud.\nLive (most recent session tick):\nrtt 12 ms\nClick to switch this session onto "
        "a cable.");
    EXPECT_EQ(v.accessibility, "Connection path: Relay, 12 ms. Click for the switch-to-cable menu.");

    relay.switching = true;
    v = TransportChip::view(relay, false);
    EXPECT_EQ(v.symbol, "arrow.triangle.2.circlepath");
    EXPECT_EQ(v.label, "Switching…");
    EXPECT_EQ(v.action, Row::switching);

    TransportChipFacts cable = facts({ "Cable", "Direct.", SessionTransport::Tone::best }, "r2");
    v = TransportChip::view(cable, false);
    EXPECT_EQ(v.symbol, "cable.connector");
    EXPECT_EQ(v.action, Row::onCable);
    EXPECT_EQ(v.buttonTitle, "On the cable");
    EXPECT_EQ(v.help, "Direct.") << "the cable leg offers no switch onto a cable";

    // A network with no cable answering: the tip offers none.
    TransportChipFacts lan
        = facts({ "Wired", "Straight across this network.", SessionTransport::Tone::best }, "r3");
    lan.canOfferCable = true;
    v = TransportChip::view(lan, false);
    EXPECT_EQ(v.help, "Straight across this network.");
    EXPECT_EQ(v.buttonTitle, "Switch to cable now");
    EXPECT_FALSE(v.buttonEnabled) << "the switch is open with no cable to switch to";
    lan.wiredAnswering = true;
    v = TransportChip::view(lan, false);
    EXPECT_EQ(v.help, "Straight across this network.\nClick to switch this session onto a cable.");
    EXPECT_TRUE(v.buttonEnabled);
}

TEST(TransportChipTest, FactsOfALiveSessionGiveTheFailoverAndRebuildsOnlyWithARoom)
{
    const SessionTransport::Leg wifi { "Wi-Fi", "Directly to studio.", SessionTransport::Tone::good };
    const LegSwitchFacts legs { true, "Moved to the cable at 10:02", true, true };
    viewer::SessionStats::Figures stats;
    stats.rtt = "12 ms";
    stats.fps = "60";
    EXPECT_FALSE(
        TransportChip::facts(std::nullopt, "kovra-a", legs, "Rebuilt 1 time: 1 link trouble", stats));

    const auto withRoom
        = TransportChip::facts(wifi, "kovra-a", legs, "Rebuilt 1 time: 1 link trouble", stats);
    ASSERT_TRUE(withRoom);
    EXPECT_TRUE(withRoom->switching);
    EXPECT_EQ(withRoom->lastSwitchNote, "Moved to the cable at 10:02");
    EXPECT_EQ(withRoom->rebuildSummary, "Rebuilt 1 time: 1 link trouble");
    EXPECT_EQ(withRoom->statsRtt, "12 ms");
    EXPECT_EQ(withRoom->statsGlance, "12 ms · 60 fps");
    EXPECT_EQ(TransportChip::view(*withRoom, false).label, "Switching…");

    const auto noRoom
        = TransportChip::facts(wifi, std::nullopt, legs, "Rebuilt 1 time: 1 link trouble", stats);
    ASSERT_TRUE(noRoom);
    EXPECT_FALSE(noRoom->switching);
    EXPECT_FALSE(noRoom->lastSwitchNote);
    EXPECT_FALSE(noRoom->rebuildSummary);
    EXPECT_EQ(TransportChip::view(*noRoom, false).label, "Wi-Fi");
}

TEST(TransportChipTest, RecordArrivesOnTheMainThread)
{
    SessionTransport::record("kovra-q", "Wi-Fi", "Direct.", SessionTransport::Tone::good);
    EXPECT_TRUE(
        QTest::qWaitFor([] { return SessionTransport::shared().byRoom->count("kovra-q") == 1; }, 5000));
    EXPECT_EQ(SessionTransport::shared().leg(url("https://v/p?lan=kovra-q"))->word, "Wi-Fi");
}

} // namespace
} // namespace kovra
