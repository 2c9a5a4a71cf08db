// The viewer's cable picture client on a manual clock: asks and withdrawals, offers it cannot use,
// the host's refusals and their holds, the holds after short streams and missing first frames,
// the local link to the host, and the offer's key kept out of every line.
#include "app/shell/diag_log.h"
#include "app/viewer/cable/cable_display_client.h"
#include "app/viewer/cable/cable_display_rules.h"
#include "app/viewer/support/viewer_clock.h"
#include "cable/cable_sealing.h"
#include "support/cable_sysfs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra::viewer {
namespace {

using cablerules::NetAddress;

class CableClientTest : public ::testing::Test {
protected:
    kovra::test::CableSysfs cableSysfs { { "bridge0" } }; // the cable by its driver
    CableClientTest()
    {
        client.setClock(&clock);
        client.settings = platform::Defaults(dir.filePath("d.ini").toStdString());
        client.deviceName = "Studio";
        client.log = [this](const std::string& l) { lines.push_back(l); };
        client.addresses = [] {
            return std::vector<NetAddress> { { "bridge0", 0xA9FE0A02, 0xFFFFFF00, true } };
        };
    }
    CableDisplayClient::Send send()
    {
        return [this](const nlohmann::json& m) { sent.push_back(m); };
    }
    void tick(bool eligible)
    {
        client.tick({ eligible, std::string("169.254.10.1"), true, clock.uptime() }, send());
    }
    bool said(const std::string& text) const
    {
        return std::find(lines.begin(), lines.end(), "cable display (Studio): " + text) != lines.end();
    }

    QTemporaryDir dir;
    ManualClock clock { 1000 };
    CableDisplayClient client;
    std::vector<nlohmann::json> sent;
    std::vector<std::string> lines;
};

TEST_F(CableClientTest, AsksEveryTwoSecondsWhileEligibleAndWithdrawsOnce)
{
    const nlohmann::json ask { { "t", "cableDisplay" }, { "on", true }, { "v", 1 },
        { "via", "169.254.10.1" } };
    for (int i = 0; i < 5; ++i) {
        tick(true);
        clock.advance(1);
    }
    EXPECT_EQ(sent, std::vector<nlohmann::json>(3, ask)) << "at 0, 2 and 4 s";
    EXPECT_TRUE(client.asked());
    tick(false);
    tick(false);
    const nlohmann::json withdrawal { { "t", "cableDisplay" }, { "on", false } };
    EXPECT_EQ(sent.back(), withdrawal);
    EXPECT_EQ(sent.size(), 4u) << "one withdrawal";
    EXPECT_FALSE(client.asked());
}

TEST_F(CableClientTest, RefusalsHoldOrGiveUpByTheirReason)
{
    struct Case {
        nlohmann::json message;
        const char* line;
        double hold;
        bool gaveUp;
    };
    const Case cases[] = {
        { { { "t", "cableDisplay" }, { "on", false }, { "reason", "leg" }, { "message", "not the cable" } },
            "the host said no or ended it: leg (not the cable)", 30, false },
        { { { "on", false }, { "reason", "ended" } }, "the host said no or ended it: ended ()", 1, false },
        { { { "on", false }, { "reason", "busy" } }, "the host said no or ended it: busy ()", 5, false },
        { { { "on", false } }, "the host said no or ended it: unknown ()", 5, false },
        { { { "on", false }, { "reason", 7 } }, "the host said no or ended it: unknown ()", 5, false },
        { { { "on", false }, { "reason", "os" } }, "the host said no or ended it: os ()", 0, true },
        { { { "on", false }, { "reason", "version" } }, "the host said no or ended it: version ()", 0, true },
    };
    for (const auto& c : cases) {
        CableDisplayClient fresh;
        fresh.setClock(&clock);
        fresh.deviceName = "Studio";
        fresh.log = client.log;
        lines.clear();
        fresh.handle(c.message, std::string("169.254.10.1"), clock.uptime());
        EXPECT_TRUE(said(c.line)) << c.line;
        EXPECT_EQ(fresh.gaveUp(), c.gaveUp) << c.line;
        EXPECT_DOUBLE_EQ(fresh.holdUntil(), c.gaveUp ? 0 : clock.uptime() + c.hold) << c.line;
    }
    // A hold never shortens: "ended" after "leg" keeps the 30 s.
    client.handle({ { "on", false }, { "reason", "leg" } }, std::string("169.254.10.1"), clock.uptime());
    client.handle({ { "on", false }, { "reason", "ended" } }, std::string("169.254.10.1"), clock.uptime());
    EXPECT_DOUBLE_EQ(client.holdUntil(), clock.uptime() + 30);
    // While held, and once given up, no ask goes out.
    tick(true);
    EXPECT_TRUE(sent.empty());
    clock.advance(30);
    client.handle({ { "on", false }, { "reason", "os" } }, std::string("169.254.10.1"), clock.uptime());
    tick(true);
    EXPECT_TRUE(sent.empty());
    client.clearAskState(true);
    tick(true);
    EXPECT_EQ(sent.size(), 1u) << "a rejoin asks again";
}

TEST_F(CableClientTest, OffersItCannotUseAreIgnored)
{
    const std::string key = cable::CableKeys::hex(cable::CableKeys::freshSecret());
    const nlohmann::json good { { "t", "cableDisplay" }, { "on", true }, { "port", 47000 }, { "key", key },
        { "v", 1 } };
    struct Case {
        const char* what;
        nlohmann::json message;
        bool asked, cable;
    };
    auto with = [&](const char* field, const nlohmann::json& value) {
        auto m = good;
        m[field] = value;
        return m;
    };
    const Case cases[] = {
        { "before any ask", good, false, true },
        { "not on the cable", good, true, false },
        { "port 0", with("port", 0), true, true },
        { "port 65536", with("port", 65536), true, true },
        { "port as text", with("port", "47000"), true, true },
        { "short key", with("key", key.substr(2)), true, true },
        { "version 2", with("v", 2), true, true },
    };
    for (const auto& c : cases) {
        CableDisplayClient fresh;
        fresh.setClock(&clock);
        fresh.deviceName = "Studio";
        fresh.log = client.log;
        if (c.asked)
            fresh.tick({ true, std::string("169.254.10.1"), true, clock.uptime() }, send());
        lines.clear();
        fresh.handle(
            c.message, c.cable ? std::optional<std::string>("169.254.10.1") : std::nullopt, clock.uptime());
        EXPECT_TRUE(said("an offer this session cannot use; ignored")) << c.what;
        EXPECT_FALSE(fresh.connecting()) << c.what;
    }
    // A good offer with no local interface on the host's subnet: held for 30 s.
    tick(true);
    client.addresses = [] { return std::vector<NetAddress> { { "eth0", 0xC0A80102, 0xFFFFFF00, true } }; };
    client.handle(good, std::string("169.254.10.1"), clock.uptime());
    EXPECT_TRUE(
        said("no interface on this computer shares a link with 169.254.10.1; the encoded picture stays"));
    EXPECT_DOUBLE_EQ(client.holdUntil(), clock.uptime() + 30);
    EXPECT_FALSE(client.connecting());
}

TEST(CableRules, HoldsAfterShortStreamsAndMissingFirstFrames)
{
    // The count is taken after the ending was counted.
    EXPECT_EQ(cablerules::holdAfterStreamEnd(0), 1) << "a long stream reset the count";
    EXPECT_EQ(cablerules::holdAfterStreamEnd(1), 1);
    EXPECT_EQ(cablerules::holdAfterStreamEnd(2), 5);
    EXPECT_EQ(cablerules::holdAfterStreamEnd(3), 30);
    EXPECT_EQ(cablerules::holdAfterNoFrame(1), 2);
    EXPECT_EQ(cablerules::holdAfterNoFrame(2), 30);
    using F = cablerules::FirstFrame;
    EXPECT_EQ(cablerules::firstFrameStep(0, 4.99), F::wait);
    EXPECT_EQ(cablerules::firstFrameStep(0, 5.0), F::wait);
    EXPECT_EQ(cablerules::firstFrameStep(0, 5.02), F::timedOut);
    EXPECT_EQ(cablerules::firstFrameStep(1, 5.02), F::live);
}

TEST(CableRules, TheLocalLinkPrefersTheCableInTheHostsSubnet)
{
    kovra::test::CableSysfs cableSysfs({ "bridge0", "bridge1", "bridge2" }); // cables by their driver
    const NetAddress en0 { "en0", 0x0A000007, 0xFFFFFF00, true },
        bridge0 { "bridge0", 0x0A000009, 0xFFFFFF00, true },
        down { "bridge1", 0x0A000008, 0xFFFFFF00, false }, same { "bridge2", 0x0A000005, 0xFFFFFF00, true },
        lo { "lo", 0x7F000001, 0xFF000000, true };
    struct Case {
        const char* host;
        std::vector<NetAddress> list;
        std::optional<std::string> address, interface;
    };
    const Case cases[] = {
        { "10.0.0.5", { en0, bridge0 }, "10.0.0.9", "bridge0" },
        { "10.0.0.5", { en0 }, "10.0.0.7", "en0" },
        { "10.0.0.5", { down, same, en0 }, "10.0.0.7", "en0" },
        { "10.0.1.5", { en0, bridge0 }, std::nullopt, std::nullopt },
        { "studio.local", { en0, bridge0 }, std::nullopt, std::nullopt },
        // A host on this machine, over loopback: lo's own address is the link.
        { "127.0.0.1", { en0, lo }, "127.0.0.1", "lo" },
        { "127.0.0.2", { en0, lo }, "127.0.0.1", "lo" },
    };
    for (const auto& c : cases) {
        const auto link = cablerules::localLink(c.host, c.list);
        EXPECT_EQ(link ? std::optional(link->address) : std::nullopt, c.address) << c.host;
        EXPECT_EQ(link ? std::optional(link->interface) : std::nullopt, c.interface) << c.host;
    }
}

TEST(CableRules, TheSwitchesReadTheirDefaults)
{
    QTemporaryDir dir;
    platform::Defaults d(dir.filePath("s.ini").toStdString());
    auto s = cablerules::Switches::read(d);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.drawables, 2);
    d.setInteger("cable_display_drawables", 4);
    d.setBool("cable_display_trace_sweep", true);
    s = cablerules::Switches::read(d);
    EXPECT_EQ(s.drawables, 2);
    EXPECT_FALSE(s.traceSweep) << "the sweep needs the trace on too";
    d.setInteger("cable_display_drawables", 3);
    d.setBool("cable_display_trace", true);
    s = cablerules::Switches::read(d);
    EXPECT_EQ(s.drawables, 3);
    EXPECT_TRUE(s.traceSweep);
}

TEST(CableRules, TheOffersKeyNeverReachesTheRing)
{
    const std::string key = cable::CableKeys::hex(cable::CableKeys::freshSecret());
    const nlohmann::json offer { { "t", "cableDisplay" }, { "on", true }, { "port", 47000 }, { "key", key },
        { "v", 1 } };
    DiagLog::shared().log("control: got " + offer.dump());
    const auto ring = DiagLog::shared().lines();
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(ring.back().find(key), std::string::npos) << ring.back();
    EXPECT_NE(ring.back().find("<redacted>"), std::string::npos);
}

} // namespace
} // namespace kovra::viewer
