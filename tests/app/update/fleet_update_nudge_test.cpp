// The fleet update nudge end to end: a private session bus started by the test, the request emitted
// by gdbus and dbus-send as a local program would, the app's listener, the cloud stand-in's device
// listing and nudge queue; its refusal rules, its filter and its two lines. Also the pure rules and
// the program's self-test switch.
#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "app/update/fleet_update_nudge.h"
#include "app/viewer/connect/viewer_services.h"
#include "host/cloud_fixture.h"
#include "kovra_build_paths.h"
#include "support/async_wait.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kovra {
namespace {

using namespace kovra::test::update;
using kovra::test::pumpUntil;
namespace F = FleetUpdateNudge;

TEST(FleetUpdateNudge, rulesAndFilter)
{
    const double now = 1'800'000'000;
    EXPECT_EQ(F::decide(true, false, std::nullopt, now).reason,
        "the request carried parameters, and this action takes none");
    EXPECT_EQ(F::decide(false, false, std::nullopt, now).reason,
        "not signed in on this computer, so there is no account to push to; nothing was queued");
    EXPECT_EQ(F::decide(false, true, now - 60, now).reason,
        "a push already went out 60s ago; one per 180s, nothing was queued");
    EXPECT_EQ(F::decide(false, true, now + 600, now).reason,
        "a push already went out 0s ago; one per 180s, nothing was queued");
    EXPECT_EQ(F::decide(false, true, now - 179.5, now).kind, F::Verdict::Kind::refuse);
    EXPECT_EQ(F::decide(false, true, now - 180, now).kind, F::Verdict::Kind::accept);

    const auto devices = nlohmann::json::parse(R"([
        {"deviceId":"a","name":"Air","platform":"mac"},
        {"deviceId":"b","platform":"mac"},
        {"deviceId":"c","name":"Big","platform":"Mac"},
        {"deviceId":"d","name":"Box","platform":"macOS"},
        {"deviceId":"","name":"blank","platform":"mac"},
        {"deviceId":7,"platform":"mac"},
        {"deviceId":"e","name":5,"platform":"mac"}])");
    EXPECT_EQ(F::macs(devices), (std::vector<F::Mac> { { "a", "Air" }, { "b", "b" }, { "e", "e" } }));
    EXPECT_EQ(F::macsFromReply(200, R"({"devices":[]})"), std::vector<F::Mac> {});
    for (const auto& [status, body] : std::vector<std::pair<int, QByteArray>> { { 500, R"({"devices":[]})" },
             { 200, "not json" }, { 200, "[]" }, { 200, R"({"other":1})" }, { 200, R"({"devices":[1]})" } })
        EXPECT_FALSE(F::macsFromReply(status, body)) << status << " " << body.toStdString();
}

TEST(FleetUpdateNudge, theProgramsSelfTestPasses)
{
    const auto result = run(KOVRA_DESKTOP_PATH, { "--fleet-nudge-selftest" });
    EXPECT_TRUE(result.status.succeeded()) << result.standardOutput;
    EXPECT_NE(
        result.standardOutput.find("fleet-nudge selftest: PASS (5 decoys, 1 control)\n"), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find(
                  "PASS  control: queued exactly the two computers, skipped iOS, Windows, blank id, this computer "
                  "(got [\"air\", \"rig\"])\n"),
        std::string::npos)
        << result.standardOutput;
}

class FleetOverTheBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto bus = run("dbus-daemon", { "--session", "--fork", "--print-address=1", "--print-pid=1" });
        ASSERT_TRUE(bus.status.succeeded()) << bus.standardOutput;
        address_ = bus.standardOutput.substr(0, bus.standardOutput.find('\n'));
        busPid_ = std::stoi(bus.standardOutput.substr(bus.standardOutput.find('\n') + 1));
        // This process's session bus is the test's own (each case runs in a process of its own).
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address_));
        environment_ = platform::currentEnvironment();
        environment_["DBUS_SESSION_BUS_ADDRESS"] = address_;

        for (const auto& [id, name, platform] : std::vector<std::array<const char*, 3>> {
                 { "air0000000aa", "MacBook Air", "mac" }, { "rig0000000bb", "Studio Rig", "mac" },
                 { "iph0000000cc", "iPhone", "ios" }, { "pc00000000dd", "Dell", "windows" },
                 { "own0000000ee", "This Laptop", "mac" } }) {
            cloud::DeviceRecord r;
            r.deviceId = id;
            r.name = name;
            r.platform = platform;
            r.installKey = std::string("key-of-") + id;
            ASSERT_TRUE(cloud.server->state().registerDevice(r));
        }
        cloud.server->state().addAccountToken("account-token-1");
        viewerConnectServices().accountToken = [this] { return token; };
        // This computer is one of the account's listed Macs.
        ownCredentials_ = deviceCredentialsSource();
        deviceCredentialsSource() = [] { return DeviceCredentials { "own0000000ee", "key-of-own0000000ee" }; };
        platform::Defaults::standard().remove(F::kStampKey);
        F::startListening();
    }
    void TearDown() override
    {
        viewerConnectServices().accountToken = [] { return std::optional<std::string> {}; };
        deviceCredentialsSource() = ownCredentials_;
        if (busPid_ > 0)
            ::kill(busPid_, SIGTERM);
    }

    // Lines of the ring that begin with the feature's prefix, in order.
    static std::vector<std::string> fleetLines()
    {
        std::vector<std::string> out;
        for (const auto& line : DiagLog::shared().lines())
            if (const auto at = line.find("fleet-update-now: "); at != std::string::npos)
                out.push_back(line.substr(at));
        return out;
    }
    // Emits the request (gdbus with `extra` arguments, or dbus-send) until its two lines arrive.
    std::vector<std::string> request(const std::vector<std::string>& extra = {}, bool dbusSend = false)
    {
        const std::size_t before = fleetLines().size();
        std::vector<std::string> args = dbusSend
            ? std::vector<std::string> { "--session", "--type=signal", "/com/kovradesktop",
                  "com.kovradesktop.fleet_update_now" }
            : std::vector<std::string> { "emit", "--session", "--object-path", "/com/kovradesktop",
                  "--signal", "com.kovradesktop.fleet_update_now" };
        args.insert(args.end(), extra.begin(), extra.end());
        const auto sent = run(dbusSend ? "dbus-send" : "gdbus", args, environment_);
        EXPECT_TRUE(sent.status.succeeded()) << sent.standardOutput;
        EXPECT_TRUE(pumpUntil([&] { return fleetLines().size() >= before + 2; }, std::chrono::seconds(20)));
        auto lines = fleetLines();
        return { lines.begin() + std::ptrdiff_t(std::min(before, lines.size())), lines.end() };
    }

    test::CloudFixture cloud;
    std::optional<std::string> token;
    std::string address_;
    pid_t busPid_ = 0;
    platform::Environment environment_;
    std::function<DeviceCredentials()> ownCredentials_;
};

TEST_F(FleetOverTheBus, refusesThenNudgesTheAccountsComputersOncePerWindow)
{
    const std::string received
        = "fleet-update-now: RECEIVED a local request to push the published build to this account's computers";
    // Signed out: refused, nothing listed, no stamp.
    EXPECT_EQ(request(),
        (std::vector<std::string> { received,
            "fleet-update-now: REFUSED: not signed in on this computer, so there is no account to push "
            "to; nothing was queued" }));
    EXPECT_FALSE(platform::Defaults::standard().contains(F::kStampKey));

    // Any argument refuses, signed in or not.
    token = "account-token-1";
    EXPECT_EQ(request({ "'{\"force\":true}'" }).back(),
        "fleet-update-now: REFUSED: the request carried parameters, and this action takes none");
    EXPECT_EQ(request({ "42" }).back(),
        "fleet-update-now: REFUSED: the request carried parameters, and this action takes none");
    EXPECT_TRUE(cloud.server->state().nudgesFor("air0000000aa").empty());

    // Accepted: the two other Macs of the listing get "update-now"; the phone, the PC and this
    // computer itself do not.
    const auto done = request({}, true);
    ASSERT_EQ(done.size(), 2u);
    const auto air = cloud.server->state().nudgesFor("air0000000aa");
    const auto rig = cloud.server->state().nudgesFor("rig0000000bb");
    ASSERT_EQ(air.size(), 1u);
    ASSERT_EQ(rig.size(), 1u);
    EXPECT_EQ(air[0].action, "update-now");
    EXPECT_TRUE(cloud.server->state().nudgesFor("iph0000000cc").empty());
    EXPECT_TRUE(cloud.server->state().nudgesFor("pc00000000dd").empty());
    EXPECT_TRUE(cloud.server->state().nudgesFor("own0000000ee").empty());
    EXPECT_EQ(done[1],
        "fleet-update-now: DONE queued=2 listed=3; queued: MacBook Air as " + air[0].id + ", Studio Rig as "
            + rig[0].id + "; not nudged: This Laptop (this computer)");
    EXPECT_TRUE(platform::Defaults::standard().contains(F::kStampKey));

    // Inside the window: refused, nothing more queued.
    EXPECT_TRUE(request().back().starts_with("fleet-update-now: REFUSED: a push already went out "));
    EXPECT_EQ(cloud.server->state().nudgesFor("air0000000aa").size(), 1u);

    // The window over and the service gone: the listing is unreadable, and the stamp still closes
    // the window for the next request.
    platform::Defaults::standard().setDouble(F::kStampKey, 1000);
    platform::Defaults::standard().setString("cloud.pairingBase", "https://127.0.0.1:1");
    EXPECT_EQ(request().back(),
        "fleet-update-now: DONE queued=0 listed=unreadable: the device listing did not answer, so nothing "
        "was "
        "queued (the six-hour poll still covers every computer)");
    EXPECT_TRUE(request().back().starts_with("fleet-update-now: REFUSED: a push already went out "));
}

} // namespace
} // namespace kovra
