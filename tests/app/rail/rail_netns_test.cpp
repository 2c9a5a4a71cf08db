// The helper engine end to end: the controller over the real socket to kovra-fake-privd, which
// puts the tunnel's address on a veth pair named like the tunnel, and the real interface list.
// Each case runs again in a private user and network namespace it makes (unshare -rn), so the
// interfaces it adds exist nowhere else; where namespaces are not allowed the cases are skipped.
#include "app/rail/rail_daemon_gate.h"
#include "app/rail/rail_tunnel.h"
#include "kovra_build_paths.h"
#include "netns_case.h"
#include "platform/process_runner.h"
#include "platform/thread_handover.h"
#include "support/async_wait.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kovra::rail {
namespace {

using namespace std::chrono_literals;
using kovra::test::pumpUntil;

constexpr int kEnabled = static_cast<int>(DaemonStatus::enabled);
constexpr int kApproval = static_cast<int>(DaemonStatus::requiresApproval);

struct NetnsRig {
    explicit NetnsRig(const std::string& mode, std::vector<std::optional<int>> statuses = { kEnabled })
        : defaults(std::filesystem::path(dir.path().toStdString()) / "settings.ini")
        , socket(dir.path().toStdString() + "/rail.sock")
        , record(dir.path().toStdString() + "/calls.txt")
    {
        gate->setStatuses(std::move(statuses));
        helper = platform::ChildProcess::start({ .program = KOVRA_FAKE_PRIVD_PATH,
            .arguments = { "--socket", socket, "--mode", mode, "--record", record },
            .outputFile = dir.path().toStdString() + "/fake-privd.log" });
        EXPECT_TRUE(kovra::test::waitForFile(QString::fromStdString(socket), 10s))
            << "the fake helper did not listen";
    }

    RailTunnel& make(std::shared_ptr<RailClock> clock = RailClock::system())
    {
        RailParts p;
        p.defaults = defaults;
        p.log = [this](const std::string& line) { lines.push_back(line); };
        p.clock = std::move(clock);
        p.interfaces = [] { return ipv4Interfaces(); };
        p.gate = gate;
        p.helper = makeSocketHelperLink(socket);
        p.offMain = [](std::function<void()> work) {
            QThreadPool::globalInstance()->start(platform::handedOver(std::move(work)));
        };
        p.pushDeviceState = [] {};
        tunnel = std::make_unique<RailTunnel>(p);
        return *tunnel;
    }

    int linesWith(const std::string& text) const
    {
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }
    std::string allLines() const
    {
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
    std::string calls() const
    {
        std::ifstream in(record);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    QTemporaryDir dir;
    platform::Defaults defaults;
    std::string socket;
    std::string record;
    std::shared_ptr<SimRailDaemonGate> gate = std::make_shared<SimRailDaemonGate>();
    std::unique_ptr<platform::ChildProcess> helper;
    std::vector<std::string> lines;
    std::unique_ptr<RailTunnel> tunnel;
};

bool holds(const std::string& name, const std::string& address)
{
    const auto all = ipv4Interfaces();
    return all && std::any_of(all->begin(), all->end(), [&](const auto& i) {
        return i.interface == name && i.address == address;
    });
}

TEST(RailHelperNetns, UpWithItsAddressThenDown)
{
    RAIL_IN_NAMESPACE();
    NetnsRig rig("normal");
    auto& tunnel = rig.make();
    tunnel.toggle();
    ASSERT_TRUE(pumpUntil([&] { return tunnel.phase() == RailPhase::upAt("10.77.0.3"); }, 15s))
        << rig.allLines();
    EXPECT_TRUE(holds("wg0", "10.77.0.3"));
    EXPECT_EQ(rig.linesWith("anywhere: rail UP at 10.77.0.3 (engine=helper, [#] ip link add wg0"), 1)
        << rig.allLines();
    EXPECT_TRUE(
        pumpUntil([&] { return rig.linesWith("rail: home route added — home route via wg0") == 1; }, 10s))
        << rig.allLines();
    EXPECT_TRUE(tunnel.onPrivateRail() || (tunnel.refresh(), tunnel.onPrivateRail()));

    // A second start while up: "already up" is verified like any success.
    tunnel.start();
    ASSERT_TRUE(pumpUntil([&] { return rig.linesWith("(engine=helper, already up)") == 1; }, 15s))
        << rig.allLines();

    tunnel.toggle();
    ASSERT_TRUE(pumpUntil(
        [&] {
            return tunnel.phase() == RailPhase { RailPhase::off, {} };
        },
        15s))
        << rig.allLines();
    EXPECT_FALSE(holds("wg0", "10.77.0.3"));
    EXPECT_EQ(rig.linesWith("anywhere: rail DOWN (verified: no 10.77.0.x interface)"), 1);
    EXPECT_EQ(rig.calls(), "railUp\nrailAddHomeRoute\nrailUp\nrailAddHomeRoute\nrailDown\n");
    EXPECT_FALSE(rig.defaults.boolValue(kIntentKey));
}

TEST(RailHelperNetns, SuccessWithoutTheAddressSettlesAsAMismatch)
{
    RAIL_IN_NAMESPACE();
    NetnsRig rig("no-address");
    auto& tunnel = rig.make();
    tunnel.toggle();
    ASSERT_TRUE(pumpUntil([&] { return rig.linesWith("SETTLE MISMATCH") == 1; }, 20s)) << rig.allLines();
    EXPECT_EQ(tunnel.phase(), (RailPhase { RailPhase::off, {} }));
    EXPECT_EQ(tunnel.lastError(), "engine reported up, but no rail interface appeared");
    EXPECT_EQ(rig.linesWith("anywhere: SETTLE MISMATCH expectUp=true addr=none"), 1);
}

TEST(RailHelperNetns, ApprovalThenTheRailStartsByItself)
{
    RAIL_IN_NAMESPACE();
    // Not enabled until the third poll.
    NetnsRig rig("normal", { kApproval, kApproval, kApproval, kApproval, kEnabled });
    auto clock = std::make_shared<ManualRailClock>();
    auto& tunnel = rig.make(clock);
    tunnel.toggle();
    ASSERT_TRUE(pumpUntil([&] { return tunnel.needsApproval(); }, 10s));
    EXPECT_EQ(tunnel.phase(), (RailPhase { RailPhase::off, {} }));
    EXPECT_EQ(rig.gate->registrations(), 1);
    EXPECT_EQ(rig.gate->loginItemOpens(), 1);
    for (int poll = 0; poll < 3; ++poll) {
        const int reads = rig.gate->reads();
        ASSERT_TRUE(pumpUntil([&] { return clock->pending() == 1; }, 10s)) << "the poll's wait is armed";
        clock->advance(2.0);
        ASSERT_TRUE(pumpUntil([&] { return rig.gate->reads() > reads; }, 10s));
    }
    ASSERT_TRUE(pumpUntil([&] { return tunnel.phase() == RailPhase::upAt("10.77.0.3"); }, 15s))
        << rig.allLines();
    EXPECT_FALSE(tunnel.needsApproval());
    EXPECT_FALSE(tunnel.approvalPollRunning());
    EXPECT_EQ(rig.linesWith("anywhere: rail UP at 10.77.0.3 (engine=helper"), 1);
}

TEST(RailHelperNetns, ASilentHelperSettlesAtTheLimit)
{
    RAIL_IN_NAMESPACE();
    NetnsRig rig("silent");
    auto clock = std::make_shared<ManualRailClock>();
    auto& tunnel = rig.make(clock);
    tunnel.toggle();
    ASSERT_TRUE(pumpUntil([&] { return rig.calls() == "railUp\n"; }, 10s)) << "the call reached the helper";
    clock->advance(kHelperReplyLimit - 0.5);
    kovra::test::drainEvents();
    EXPECT_EQ(tunnel.phase(), (RailPhase { RailPhase::starting, {} }));
    clock->advance(0.5);
    kovra::test::drainEvents();
    EXPECT_EQ(tunnel.phase(), (RailPhase { RailPhase::off, {} }));
    EXPECT_EQ(tunnel.lastError(), "helper did not answer within 60 s");
    EXPECT_EQ(rig.linesWith("anywhere: engine call failed: helper did not answer within 60 s"), 1);
}

} // namespace
} // namespace kovra::rail
