#include "app/viewer/support/connect_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::viewer {
namespace {

struct TimelineFixture {
    ConnectTimeline timeline;
    std::vector<std::string> lines;
    ConnectTimeline::Clock::time_point at {};
    TimelineFixture()
    {
        timeline.log = [this](const std::string& line) { lines.push_back(line); };
        timeline.now = [this] { return at; };
    }
    void after(int ms) { at += std::chrono::milliseconds(ms); }
};

TEST(ConnectTimelineTest, EachStepOnceWithTheTimeSinceTheAskUntilThePictureIsShown)
{
    TimelineFixture f;
    f.timeline.step("host1", "joined"); // no ask: a rejoin's steps are not a connect
    f.timeline.begin("host1", "open Office");
    f.after(120);
    f.timeline.step("host1", "joined");
    f.after(30);
    f.timeline.step("host1", "first frame decoded");
    f.timeline.step("host1", "first frame decoded"); // every frame passes here
    f.timeline.step("host2", "joined"); // another host's session, never asked
    f.after(5);
    f.timeline.finish("host1", "first frame shown");
    f.timeline.step("host1", "subscribed to the host's screen"); // after the picture: not this connect
    EXPECT_EQ(f.lines,
        (std::vector<std::string> { "connect: host1 asked: open Office (t+0ms)", "connect: host1 joined (t+120ms)",
            "connect: host1 first frame decoded (t+150ms)", "connect: host1 first frame shown (t+155ms)" }));
}

TEST(ConnectTimelineTest, AnAskForAHostNotKnownYetIsTakenOverByTheFirstHostThatSteps)
{
    TimelineFixture f;
    f.timeline.begin("", "--open 10.0.0.7");
    f.after(900); // pairing
    f.timeline.step("", "waiting"); // steps before the host is known count on the same ask
    f.timeline.step("host1", "seat chosen: native (lan leg)");
    f.after(10);
    f.timeline.step("host1", "session window shown");
    f.timeline.step("host2", "joined"); // the ask went to host1
    EXPECT_EQ(f.lines,
        (std::vector<std::string> { "connect: (host not known yet) asked: --open 10.0.0.7 (t+0ms)",
            "connect: (host not known yet) waiting (t+900ms)", "connect: host1 seat chosen: native (lan leg) (t+900ms)",
            "connect: host1 session window shown (t+910ms)" }));
}

} // namespace
} // namespace kovra::viewer
