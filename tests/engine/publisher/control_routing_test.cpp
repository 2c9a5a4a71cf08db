// The data handler's classifiers, the look-again and wake decision, the clock reply (on the
// stand-in server: lossy, to the requester alone) and the display-operation chain.
#include "engine/publisher/control_routing.h"
#include "publisher_test_support.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(ControlRoutingFilter, ControlWordsDecideCandidates)
{
    struct Case {
        const char* packet;
        bool candidate;
    };
    const Case cases[] = {
        { R"({"t":"floor","a":"take"})", false },
        { R"({"t":"move","note":"turn the audio up"})", true },
        { R"({"t":"cal"})", true },
        { R"({"t":"calendar"})", false },
        { R"({"t":"watching","on":false})", true },
        { R"({"t":"notwatching"})", false },
        { R"({"t":"coh.open"})", true },
        { R"({"t":"x","v":"ecoh."})", false },
        { R"({"t":"unlock"})", true },
        { R"({"t":"unlocked"})", false },
        { R"({"t":"listDisplays"})", true },
        { R"({"t":"Display"})", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlRouting::isControlCandidate(c.packet), c.candidate) << c.packet;
}

TEST(ControlRoutingFilter, VerbPeekStopsAt511Bytes)
{
    auto padded = [](size_t total) {
        std::string head = R"({"t":"watching","pad":")";
        std::string packet = head + std::string(total - head.size() - 2, 'x') + "\"}";
        return QByteArray::fromStdString(packet);
    };
    ASSERT_EQ(padded(511).size(), 511);
    EXPECT_TRUE(ControlRouting::isWatchingVerb(padded(511)));
    EXPECT_FALSE(ControlRouting::isWatchingVerb(padded(512)));
    EXPECT_EQ(ControlRouting::verbOf(padded(512)), std::nullopt);

    struct Case {
        const char* packet;
        std::optional<std::string> verb;
    };
    const Case cases[] = {
        { R"({"t":"click","x":1})", "click" },
        { R"({"t":7})", std::nullopt },
        { R"(["t","click"])", std::nullopt },
        { R"({"t":"click")", std::nullopt },
        { R"({"x":1})", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlRouting::verbOf(QByteArray(c.packet)), c.verb) << c.packet;
}

TEST(ControlRoutingFilter, RoutingNeedsTextCandidateAndObject)
{
    using Route = ControlRouting::Route;
    struct Case {
        QByteArray packet;
        std::optional<Route> route;
    };
    const Case cases[] = {
        { R"({"t":"display","id":2,"vid":"w7"})", Route { "display", "w7" } },
        { R"({"t":"fitScreen"})", Route { "fitScreen", std::nullopt } },
        { R"({"t":"move","x":1})", std::nullopt },
        { R"({"t":"display","vid":3})", std::nullopt },
        { QByteArray(R"({"t":"display","n":")") + QByteArray("\xc3\x28") + QByteArray("\"}"), std::nullopt },
        { R"("display")", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlRouting::controlRouting(c.packet), c.route) << c.packet.toStdString();
}

TEST(ControlRoutingWake, HiddenViewerLooksAgainOnlyByDriving)
{
    using Wake = ControlRouting::PacketWake;
    const std::optional<std::string> viewer = "mac-viewer-a";
    struct Case {
        const char* name;
        std::optional<std::string> sender;
        bool hidden;
        const char* packet;
        bool standby;
        bool parked;
        Wake wake;
    };
    const Case cases[] = {
        { "hidden viewer clicks", viewer, true, R"({"t":"click","x":1})", true, false, { true, false } },
        { "hidden viewer moves", viewer, true, R"({"t":"move"})", true, false, { false, false } },
        { "viewer packet in standby", viewer, false, R"({"t":"move"})", true, false, { false, true } },
        { "unnamed sender in standby", std::nullopt, false, R"({"t":"move"})", true, false, { false, true } },
        { "host leg in standby", "mac-host-relay", false, R"({"t":"move"})", true, false, { false, false } },
        { "watching verb in standby", viewer, false, R"({"t":"watching","on":false})", true, false,
            { false, false } },
        { "parked for the cable", viewer, false, R"({"t":"move"})", true, true, { false, false } },
        { "capture running", viewer, false, R"({"t":"move"})", false, false, { false, false } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            ControlRouting::packetWake(c.sender, c.hidden, QByteArray(c.packet), c.standby, c.parked), c.wake)
            << c.name;
}

TEST(ControlRoutingClock, ReplyCopiesNonceAndDataUnchanged)
{
    EXPECT_TRUE(ControlRouting::isClockRequest(R"({"t":"clk","n":1})"));
    EXPECT_FALSE(ControlRouting::isClockRequest(R"( {"t":"clk"})"));
    EXPECT_FALSE(ControlRouting::isClockRequest(R"({"t": "clk"})"));
    EXPECT_FALSE(
        ControlRouting::isClockRequest(QByteArray(R"({"t":"clk","p":")") + QByteArray(4090, 'x') + "\"}"));

    const auto reply = ControlRouting::clockReply(R"({"t":"clk","n":"abc","d":{"k":[1,2]}})", 12.5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, nlohmann::json::parse(R"({"t":"clk","h1":12.5,"n":"abc","d":{"k":[1,2]}})"));
    EXPECT_EQ(ControlRouting::clockReply(R"([1])", 1), std::nullopt);
    EXPECT_FALSE(ControlRouting::clockReply(R"({"t":"clk"})", 1)->contains("n"));
}

TEST(ControlRoutingClock, ReplyGoesToTheRequesterAloneOnTheLossyChannel)
{
    test::HostOnServer host;
    host.join();
    auto [a, aInbox] = host.viewer("mac-viewer-AAAA0001-00000001");
    auto [b, bInbox] = host.viewer("web-viewer");
    const double h1 = ControlRouting::mediaClockMs();
    ControlRouting::sendClockReply(
        host.room, "mac-viewer-AAAA0001-00000001", *ControlRouting::clockReply(R"({"t":"clk","n":7})", h1));
    ASSERT_TRUE(test::pumpUntil([&] { return !aInbox->withVerb("clk").empty(); }, 10s)) << aInbox->printed();
    const auto reply = aInbox->withVerb("clk").front();
    EXPECT_EQ(reply.at("n"), 7);
    EXPECT_LE(reply.at("h1").get<double>(), reply.at("h2").get<double>());
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(bInbox->withVerb("clk").empty());
}

TEST(DisplayOpsChain, EachOperationStartsAfterThePreviousReturned)
{
    std::vector<std::string> events;
    bool done = false;
    DisplayOps::displayOp([&]() -> QCoro::Task<void> {
        events.push_back("first starts");
        co_await parlane::taskSleep(0.05);
        events.push_back("first ends");
    });
    DisplayOps::displayOp([&]() -> QCoro::Task<void> {
        events.push_back("second starts");
        throw std::runtime_error("a failing operation");
        co_return;
    });
    DisplayOps::displayOp([&]() -> QCoro::Task<void> {
        events.push_back("third runs");
        done = true;
        co_return;
    });
    ASSERT_TRUE(test::pumpUntil([&] { return done; }, 5s));
    EXPECT_EQ(
        events, (std::vector<std::string> { "first starts", "first ends", "second starts", "third runs" }));
}

} // namespace
} // namespace kovra
