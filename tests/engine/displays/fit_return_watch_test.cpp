// The welcome back: the rules on the person's own input, and the fit return watch's passes on a
// manual clock (one pass a second).
#include "engine/displays/fit_return_watch.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Kind = ReturnByHand::Verdict::Kind;
using Act = FitReturnWatch::Step::Act;
constexpr double never = 1e9;

TEST(ReturnByHand, KeysAndClicksPutBackMovesAskAndScreenSharingIsRemote)
{
    struct Case {
        const char* what;
        std::vector<double> idles; // moved, left, right, key, scroll
        bool clock;
        bool sharing;
        ReturnByHand::Verdict verdict;
    };
    for (const Case& c : std::vector<Case> {
             { "Screen Sharing live", { 0, 0, 0, 0, 0 }, true, true, { Kind::nothing, {} } },
             { "four entries", { 0, 0, 0, 0 }, true, false, { Kind::ask, {} } },
             { "no clock, recent input", { 1, never, never, never, never }, false, false, { Kind::ask, {} } },
             { "no clock, nothing recent", { 9, 9, 9, 9, 9 }, false, false, { Kind::nothing, {} } },
             { "nothing recent", { 9, 9, 9, 9, 9 }, true, false, { Kind::nothing, {} } },
             { "a key 2.7 s ago", { 9, 9, 9, 2.7, 9 }, true, false, { Kind::putBack, "key 2s ago" } },
             { "a right click 1.2 s ago", { 9, 9, 1.2, 4, 9 }, true, false,
                 { Kind::putBack, "click 1s ago" } },
             { "only the pointer moved", { 0.5, 9, 9, 9, 9 }, true, false, { Kind::ask, {} } },
             { "only a scroll", { 9, 9, 9, 9, 0.2 }, true, false, { Kind::ask, {} } },
         })
        EXPECT_EQ(ReturnByHand::decide(c.idles, c.clock, c.sharing, 3), c.verdict) << c.what;

    EXPECT_TRUE(ReturnByHand::steadyMove({ true, true, false, true }, 30));
    EXPECT_FALSE(ReturnByHand::steadyMove({ true, true, false, true }, 29.9));
    EXPECT_FALSE(ReturnByHand::steadyMove({ true, true }, 60));
    EXPECT_TRUE(ReturnByHand::steadyMove({ false, false, true, true, true }, 60)) << "the last four count";
}

std::string deviceOf(const std::string& id)
{
    return id.substr(0, id.rfind('-'));
}

FitReturnWatch::Facts upFor(const std::string& owner)
{
    FitReturnWatch::Facts f;
    f.fitActive = true;
    f.owner = owner;
    f.fitViewers = { owner };
    f.fitDevices = 1;
    f.hardwareClock = true;
    f.idles = { never, never, never, never, never };
    f.presenceDetail = "move 0s";
    return f;
}

// The person at the machine, pass by pass: nothing in the first 10 s, then a move asks once, a
// key after the question puts the screen back; kept, nothing puts it back.
TEST(FitReturnWatch, TheFirstTenSecondsDoNotCountAMoveAsksOnceAndAKeyPutsBack)
{
    FitReturnWatch watch(100, deviceOf);
    auto f = upFor("mac-viewer-a-1");
    f.physicallyActiveWithin3 = true;
    f.sinceRemoteInput = 5; // the viewer is at work: moves alone never put back
    f.idles = { 0.5, never, never, 0.5, never };
    EXPECT_EQ(watch.pass(f, 105).act, Act::watch) << "a key right after the build";

    f.idles = { 0.5, never, never, never, never };
    auto step = watch.pass(f, 110);
    EXPECT_EQ(step.act, Act::offer);
    ASSERT_EQ(step.lines.size(), 1u);
    EXPECT_NE(step.lines[0].find("offering to put the screen back"), std::string::npos);
    EXPECT_NE(step.lines[0].find("(a move alone, or no hardware clock; move 0s)"), std::string::npos)
        << step.lines[0];
    EXPECT_EQ(watch.pass(f, 111), FitReturnWatch::Step {}) << "offered once";

    f.idles = { 0.5, never, never, 2.2, never };
    step = watch.pass(f, 112);
    EXPECT_EQ(step.act, Act::putBack);
    EXPECT_EQ(step.how, "key 2s ago");
    EXPECT_EQ(step.reason, "he came back to this computer (key 2s ago, after the question)");

    FitReturnWatch kept(100, deviceOf);
    f.idles = { 0.5, never, never, never, never };
    EXPECT_EQ(kept.pass(f, 110).act, Act::offer);
    f.kept = true;
    f.sinceRemoteInput = 60;
    f.idles = { 0.2, 0.5, never, 0.3, never };
    for (double now = 111; now < 120; ++now)
        EXPECT_EQ(kept.pass(f, now).act, Act::watch) << "kept at " << now;

    FitReturnWatch straight(100, deviceOf);
    f.kept = false;
    f.idles = { 9, 1.4, never, never, never };
    step = straight.pass(f, 130);
    EXPECT_EQ(step.reason, "he came back to this computer (click 1s ago)") << "no question was asked";
    f.returnedByHandCallback = false;
    FitReturnWatch noCallback(100, deviceOf);
    EXPECT_EQ(noCallback.pass(f, 130).act, Act::offer) << "without the notice, a click only asks";
}

TEST(FitReturnWatch, ASteadyTrackpadMoveWithTheViewerIdlePutsBack)
{
    FitReturnWatch watch(0, deviceOf);
    auto f = upFor("mac-viewer-a-1");
    f.sinceRemoteInput = 45;
    const std::vector<double> moved { 0.4, never, never, never, never };
    const std::vector<double> still { 5, never, never, never, never };
    const std::vector<std::vector<double>> seconds { moved, still, moved, moved };
    std::vector<Act> acts;
    for (size_t i = 0; i < seconds.size(); ++i) {
        f.idles = seconds[i];
        acts.push_back(watch.pass(f, 10 + double(i)).act);
    }
    EXPECT_EQ(acts, (std::vector<Act> { Act::watch, Act::watch, Act::watch, Act::putBack }));
    f.idles = moved;
    f.sinceRemoteInput = 20;
    FitReturnWatch busy(0, deviceOf);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(busy.pass(f, 10 + i).act, Act::watch) << "the viewer is using it";
}

TEST(FitReturnWatch, AnotherMacAndAHiddenOwnerUnderScreenSharingEndTheFit)
{
    struct Case {
        const char* what;
        std::function<void(FitReturnWatch::Facts&)> set;
        double now;
        Act act;
    };
    for (const Case& c : std::vector<Case> {
             { "another Mac joins", [](auto& f) { f.fitViewers.push_back("lan-viewer-b-1"); }, 1,
                 Act::releaseOtherViewer },
             { "a phone joins a computer's fit", [](auto& f) { f.fitDevices = 2; }, 1, Act::releaseOtherViewer },
             { "another seat of the same Mac", [](auto& f) { f.fitViewers.push_back("mac-viewer-a-2"); }, 1,
                 Act::watch },
             { "another Mac during a seat move",
                 [](auto& f) {
                     f.fitViewers.push_back("lan-viewer-b-1");
                     f.inTransit = true;
                 },
                 1, Act::watch },
             { "hidden 30 s under Screen Sharing",
                 [](auto& f) {
                     f.hiddenFor = 30.0;
                     f.screenSharingLive = true;
                 },
                 40, Act::releaseHiddenOwner },
             { "hidden 30 s, but the watch started 20 s ago",
                 [](auto& f) {
                     f.hiddenFor = 30.0;
                     f.screenSharingLive = true;
                 },
                 20, Act::watch },
             { "hidden, Screen Sharing reported in front",
                 [](auto& f) {
                     f.hiddenFor = 1.0;
                     f.screenSharingInFront = true;
                     f.screenSharingLive = true;
                 },
                 2, Act::releaseHiddenOwner },
             { "hidden long, reported not in front",
                 [](auto& f) {
                     f.hiddenFor = 300.0;
                     f.screenSharingInFront = false;
                     f.screenSharingLive = true;
                 },
                 400, Act::watch },
             { "hidden long, no Screen Sharing session", [](auto& f) { f.hiddenFor = 300.0; }, 400,
                 Act::watch },
             { "a permanent own screen",
                 [](auto& f) {
                     f.hiddenFor = 300.0;
                     f.screenSharingLive = true;
                     f.permanent = true;
                 },
                 400, Act::watch },
             { "the fit is gone", [](auto& f) { f.fitActive = false; }, 1, Act::end },
         }) {
        FitReturnWatch watch(0, deviceOf);
        auto f = upFor("mac-viewer-a-1");
        c.set(f);
        EXPECT_EQ(watch.pass(f, c.now).act, c.act) << c.what;
    }
    // Input while a Screen Sharing session is live is the remote side's: noted once, never offered.
    FitReturnWatch watch(0, deviceOf);
    auto f = upFor("mac-viewer-a-1");
    f.screenSharingLive = true;
    f.physicallyActiveWithin3 = true;
    f.idles = { 0.1, 0.1, never, 0.1, never };
    EXPECT_EQ(watch.pass(f, 20).lines.size(), 1u);
    EXPECT_EQ(watch.pass(f, 21), FitReturnWatch::Step {});
    EXPECT_FALSE(watch.offered());

    auto back = upFor("mac-viewer-a-1");
    EXPECT_FALSE(FitReturnWatch::hiddenOwnerStillReleases(back, "mac-viewer-a-1"))
        << "shown again, no report";
    back.screenSharingInFront = true;
    EXPECT_TRUE(FitReturnWatch::hiddenOwnerStillReleases(back, "mac-viewer-a-1"));
    EXPECT_FALSE(FitReturnWatch::hiddenOwnerStillReleases(back, "mac-viewer-b-1")) << "no longer the owner";
}

} // namespace
} // namespace kovra
