// Screen control's request through the real listener, router and consent panel (offscreen), with a
// short panel time: the refusal of a panel nobody answers is written before the connection
// closes; a lease granted once its agent has gone is withdrawn, and one its agent heard stays; of
// two asks of one requester, the one that gave up leaves the other's lease; an ask whose agent
// went is taken back; an agent that closed only its sending side still hears the answer.
#include "app/agent/agent_listener.h"
#include "app/agent/control_verbs.h"
#include "app/agent/screen_control.h"
#include "engine/agent/agent_verbs.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/loopback_http.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <unistd.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;
const std::string kControlToken(48, 'd');

class ControlVerbsTest : public ::testing::Test {
protected:
    void start(double consentSeconds)
    {
        ScreenControl::Services sc;
        sc.idleSeconds = [] { return std::optional<double>(3); }; // someone is here: ask
        sc.screenLocked = [] { return false; };
        sc.leases = &leases_;
        sc.log = [this](const std::string& line) {
            std::lock_guard guard(lock_);
            logged_.push_back(line);
        };
        sc.canWatch = [] { return true; };
        // The person's click, as tested.
        sc.isPerson = [](PersonOnlyButton*, QWidget*) { return ScreenControlPolicy::ClickVerdict::person; };
        sc.consentSeconds = consentSeconds;
        ScreenControl::shared().configure(std::move(sc));

        AgentVerbs::Services s;
        s.switches = [] { return nlohmann::json { { "enabled", true } }; };
        s.token = [] { return kControlToken; };
        s.leases = &leases_;
        s.log = [](const std::string&) {};
        verbs_ = std::make_unique<AgentVerbs>(std::move(s));
        ControlVerbs::plug(*verbs_);

        AgentListener::Options o;
        o.port = test::freeLoopbackPort();
        // The general limit is the panel's own time, as in the app (60 s and 60 s): only the
        // route's own limit lets the panel's answer through.
        o.replyLimit = std::chrono::milliseconds(std::llround(consentSeconds * 1000));
        o.replyLimitFor = [consentSeconds](const std::string& request) {
            return ControlVerbs::replyLimitFor(request, consentSeconds);
        };
        o.request = [this](std::string bytes, AgentVerbs::ReplyTo reply) {
            verbs_->handle(bytes, std::move(reply));
        };
        listener_ = std::make_unique<AgentListener>(std::move(o));
        ASSERT_TRUE(listener_->start());
    }
    void TearDown() override
    {
        // An ask still open is answered first: its reply goes to the listener before it ends.
        if (ScreenControl::shared().consentPanel())
            ScreenControl::shared().denyClicked();
        listener_.reset();
        ScreenControl::shared().configure({});
    }
    static std::string ask(const std::string& requester, const std::string& version = "HTTP/1.1")
    {
        const std::string body = "{\"requester\":\"" + requester + "\",\"minutes\":5}";
        return "POST /agent/v1/control/request " + version + "\r\nX-Kovra-Agent-Token: " + kControlToken
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // The request from another thread while this one runs the app's loop; its whole reply.
    std::string exchange(const std::string& request, std::chrono::milliseconds within)
    {
        auto reply = std::async(std::launch::async,
            [port = listener_->port(), request] { return test::exchange(port, { request }); });
        EXPECT_TRUE(
            test::pumpUntil([&] { return reply.wait_for(0ms) == std::future_status::ready; }, within));
        return reply.get();
    }
    bool logged(const std::string& start)
    {
        std::lock_guard guard(lock_);
        for (const auto& line : logged_)
            if (line.rfind(start, 0) == 0)
                return true;
        return false;
    }

    ControlLeaseStore leases_;
    std::unique_ptr<AgentVerbs> verbs_;
    std::unique_ptr<AgentListener> listener_;
    std::mutex lock_;
    std::vector<std::string> logged_;
};

// An agent that gives no name is named as what it is, never as one product's session.
TEST(ControlVerbsRequester, TheNameTheAgentGaveOrAnAgent)
{
    const std::pair<nlohmann::json, std::string> cases[] = { { nlohmann::json::object(), "An agent" },
        { { { "requester", 7 } }, "An agent" }, { { { "requester", "Build bot" } }, "Build bot" },
        { { { "requester", std::string(70, 'x') } }, std::string(60, 'x') } };
    for (const auto& [args, name] : cases)
        EXPECT_EQ(ControlVerbs::requesterOf(args), name) << args.dump();
}

TEST_F(ControlVerbsTest, ThePanelsRefusalIsWrittenBeforeTheConnectionCloses)
{
    start(1);
    const auto reply = exchange(ask("A Claude session on kovra"), 15s);
    ASSERT_EQ(test::statusOf(reply), 403) << "the connection closed before the panel's answer: " << reply;
    const auto body = nlohmann::json::parse(test::bodyOf(reply), nullptr, false);
    EXPECT_EQ(body.value("reason", ""), "nobody answered within 1 s");
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_FALSE(ScreenControl::shared().consentPanel());
    EXPECT_TRUE(leases_.quietPeriod().has_value()) << "the person was asked and did not answer";
    EXPECT_EQ(ControlVerbs::replyLimit(60), 75s);
    EXPECT_EQ(ControlVerbs::replyLimitFor("POST /agent/v1/status HTTP/1.1\r\n\r\n", 60), std::nullopt);
}

TEST_F(ControlVerbsTest, AGrantItsAgentNeverHeardOfIsWithdrawn)
{
    start(30);
    auto& control = ScreenControl::shared();

    // The agent is there: it hears of the lease, which stays.
    auto heard = std::async(std::launch::async,
        [port = listener_->port()] { return test::exchange(port, { ask("A Claude session on kovra") }); });
    ASSERT_TRUE(test::pumpUntil([&] { return control.consentPanel() != nullptr; }, 10s));
    control.allowClicked();
    ASSERT_TRUE(test::pumpUntil([&] { return heard.wait_for(0ms) == std::future_status::ready; }, 10s));
    const auto granted = heard.get();
    ASSERT_EQ(test::statusOf(granted), 200) << granted;
    const auto lease = leases_.active(ControlLease::Clock::now());
    ASSERT_TRUE(lease);
    EXPECT_NE(granted.find(lease->id), std::string::npos);
    test::drainEvents();
    EXPECT_TRUE(leases_.active(ControlLease::Clock::now())) << "a lease its agent heard of stays";
    EXPECT_TRUE(control.endByAgent(lease->id));

    // The agent gives up while the person is asked (an HTTP/1.0 agent: nothing may be sent to it
    // before its answer, so its going is learnt only as the answer is written); the person's
    // Allow then comes too late for it.
    const int fd = test::connectLoopback(listener_->port());
    ASSERT_GE(fd, 0);
    test::sendAll(fd, ask("A Claude session on kovra", "HTTP/1.0"));
    ASSERT_TRUE(test::pumpUntil([&] { return control.consentPanel() != nullptr; }, 10s));
    ::close(fd);
    test::drainEvents();
    control.allowClicked();
    EXPECT_TRUE(test::pumpUntil([&] { return !leases_.active(ControlLease::Clock::now()); }, 10s))
        << "a lease nobody knows of stays live";
    EXPECT_EQ(leases_.lastEnd(), "the agent was gone before it heard of the grant");
    EXPECT_TRUE(logged("screen control: withdrew the grant to A Claude session on kovra"));
    EXPECT_FALSE(ScreenControl::barFrameCG().has_value()) << "the control bar went with it";
}

TEST_F(ControlVerbsTest, TwoAsksOfOneRequesterEachGetTheirOwnAnswer)
{
    start(30);
    auto& control = ScreenControl::shared();
    // The first gives up (its own time limit) while the second still waits.
    const int first = test::connectLoopback(listener_->port());
    ASSERT_GE(first, 0);
    test::sendAll(first, ask("A Claude session on kovra"));
    ASSERT_TRUE(test::pumpUntil([&] { return control.consentPanel() != nullptr; }, 10s));
    auto second = std::async(std::launch::async,
        [port = listener_->port()] { return test::exchange(port, { ask("A Claude session on kovra") }); });
    ASSERT_TRUE(test::pumpUntil([&] { return control.waiting() == 2; }, 10s));
    ::close(first);
    ASSERT_TRUE(test::pumpUntil([&] { return control.waiting() == 1; }, 10s)) << "the first still waits";
    EXPECT_TRUE(control.consentPanel()) << "the second still waits for the person";

    control.allowClicked();
    ASSERT_TRUE(test::pumpUntil([&] { return second.wait_for(0ms) == std::future_status::ready; }, 10s));
    const auto granted = second.get();
    ASSERT_EQ(test::statusOf(granted), 200) << granted;
    const auto lease = leases_.active(ControlLease::Clock::now());
    ASSERT_TRUE(lease) << "the lease its agent was told of was withdrawn";
    EXPECT_NE(granted.find(lease->id), std::string::npos);
    test::drainEvents();
    EXPECT_TRUE(leases_.active(ControlLease::Clock::now())) << "the lease its agent was told of was withdrawn";
    EXPECT_FALSE(logged("screen control: withdrew the grant"));
    EXPECT_TRUE(control.endByAgent(lease->id));
}

TEST_F(ControlVerbsTest, AnAskIsTakenBackWhenItsAgentGoesAndAHalfCloseIsAnswered)
{
    start(30);
    auto& control = ScreenControl::shared();
    // The agent closes its connection: nobody is left to answer, so the person is not asked.
    const int gone = test::connectLoopback(listener_->port());
    ASSERT_GE(gone, 0);
    test::sendAll(gone, ask("A Claude session on kovra"));
    ASSERT_TRUE(test::pumpUntil([&] { return control.consentPanel() != nullptr; }, 10s));
    ::close(gone);
    EXPECT_TRUE(test::pumpUntil([&] { return control.consentPanel() == nullptr; }, 10s))
        << "the panel asks the person for an agent that has gone";
    EXPECT_TRUE(logged("screen control: the agent stopped waiting, so the person is no longer asked"));
    EXPECT_FALSE(leases_.quietPeriod().has_value()) << "the person did not decline";
    EXPECT_FALSE(leases_.guarded());

    // An agent that closes only its sending side after its request still reads the answer.
    const int half = test::connectLoopback(listener_->port());
    ASSERT_GE(half, 0);
    test::sendAll(half, ask("A Claude session on kovra"));
    ASSERT_EQ(::shutdown(half, SHUT_WR), 0);
    auto reply = std::async(std::launch::async, [half] { return test::readToEnd(half); });
    ASSERT_TRUE(test::pumpUntil([&] { return control.consentPanel() != nullptr; }, 10s));
    test::drainEvents();
    ASSERT_TRUE(control.consentPanel()) << "the ask of a half-closed agent was taken back";
    control.allowClicked();
    ASSERT_TRUE(test::pumpUntil([&] { return reply.wait_for(0ms) == std::future_status::ready; }, 10s));
    std::string answer = reply.get();
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (answer.rfind(interim, 0) == 0)
        answer.erase(0, interim.size());
    ASSERT_EQ(test::statusOf(answer), 200) << answer;
    test::drainEvents();
    const auto lease = leases_.active(ControlLease::Clock::now());
    ASSERT_TRUE(lease) << "the lease the half-closed agent read was withdrawn";
    EXPECT_NE(answer.find(lease->id), std::string::npos);
    EXPECT_TRUE(control.endByAgent(lease->id));
}

} // namespace
} // namespace kovra
