// Host legs on the stand-in media server (a child process on loopback) under a private Xvfb drawn by
// kovra-test-pattern: a leg joins, publishes the shared capture, closes its feed gate while nobody
// watches and opens it for a scripted viewer that decodes pictures following the screen; two legs
// share the capture until the last one shuts down; quit returns in time when the server is frozen.
#include "engine/input/input_injector.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "leg_fixture.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;
using kovra::test::ScriptedViewer;

namespace kovra {
namespace {

using test::PublisherLegTest;

TEST_F(PublisherLegTest, ALegPublishesIdlesItsEncoderAloneAndAViewerWatchesTheScreen)
{
    auto lan = leg("lan");
    const std::string url = server_.url();
    await(lan->run(url, server_.token("mac-host-lan")), 30s);
    EXPECT_EQ(lan->connectedURL(), url);
    EXPECT_EQ(lan->legDefaultBudget(), 60'000'000);

    // With nobody watching the leg still publishes once, then keeps frames from its encoder.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").has("feed gate: closed (no viewers on this leg — encoder idles)")
                && lines("lan").hasPrefix("PUBLISHED screen track sid=");
        },
        30s))
        << lines("lan").dump();
    EXPECT_TRUE(lan->published());
    EXPECT_TRUE(lan->feedGateClosed());
    EXPECT_TRUE(lines("lan").inOrder({ "connecting to " + url + " ...",
        "ice: gathering policy once per ICE generation", "connected to room 'desk' as 'mac-host-lan'",
        "feed gate: closed (no viewers on this leg — encoder idles)" }))
        << lines("lan").dump();
    // The first frames may reach the gate while run still finishes its own steps.
    EXPECT_TRUE(lines("lan").inOrder({ "connected to room 'desk' as 'mac-host-lan'",
        "screen capture started; feeding BufferCapturer; input channel ready" }))
        << lines("lan").dump();

    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("feed gate: open (viewer present)"); }, 10s));
    EXPECT_FALSE(lan->feedGateClosed());
    EXPECT_EQ(lan->viewerIDs(), std::vector<std::string> { "viewer-1" });
    EXPECT_TRUE(test::picturesFollowTheScreen(*watcher, 15, 5, 45s))
        << "frames " << watcher->pictures().frames << ", subscriptions " << watcher->subscriptions();
    EXPECT_EQ(lines("lan").count("feed gate: closed (no viewers on this leg — encoder idles)"), 1);
    EXPECT_FALSE(lan->publishStalled());

    // A consent prompt the injector clicked: every viewer hears that only the keyboard works there;
    // with nobody holding the floor the hint names no one.
    lan->injector()->onConsentPromptClick("Privacy Prompt");
    std::optional<nlohmann::json> hint;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& m : watcher->messages()) {
                if (m.type == "hint")
                    hint = nlohmann::json::parse(m.data);
            }
            return hint.has_value();
        },
        10s));
    EXPECT_EQ((*hint)["kind"], "keyboardOnlyPrompt");
    EXPECT_EQ((*hint)["app"], "Privacy Prompt");
    EXPECT_FALSE(hint->contains("to"));
}

TEST_F(PublisherLegTest, TwoLegsShareTheCaptureUntilTheLastOneShutsDown)
{
    auto lan = leg("lan");
    auto relay = leg("relay");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    await(relay->run(server_.url(), server_.token("mac-host-relay")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published() && relay->published(); }, 30s));
    // Host legs are not viewers of each other.
    EXPECT_TRUE(lan->viewerIDs().empty());

    await(lan->shutdown(), 15s);
    EXPECT_TRUE(lines("lan").has("capture: released, 1 leg(s) still watching — capture stays up"))
        << lines("lan").dump();
    EXPECT_EQ(lan->room()->connectionState(), parlane::ConnectionState::disconnected);
    await(lan->shutdown(), 15s); // a second shutdown gives nothing back again
    EXPECT_EQ(lines("lan").count("capture: released, 1 leg(s) still watching — capture stays up"), 1);
    const auto before = streamer_->frameCount();
    EXPECT_TRUE(pumpUntil([&] { return streamer_->frameCount() > before + 3; }, 10s))
        << "the capture stays up";

    await(relay->shutdown(), 15s);
    EXPECT_FALSE(streamer_->wantCapture()) << "the last leg stops the capture";
    const auto stoppedAt = streamer_->frameCount();
    pumpUntil([] { return false; }, 1s); // the pattern draws 30 frames a second meanwhile
    EXPECT_LE(streamer_->frameCount(), stoppedAt + 1);
}

TEST_F(PublisherLegTest, QuitReturnsInTimeWhenTheServerIsFrozen)
{
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s));
    auto watcher = viewer("viewer-1");

    ASSERT_EQ(::kill(pid_t(server_.pid()), SIGSTOP), 0);
    frozen_ = true;
    QElapsedTimer timer;
    timer.start();
    await(lan->leaveRoomForQuit(), 10s);
    // The host controller waits at most 2.5 s for its legs to quit.
    EXPECT_LT(timer.elapsed(), 2500);
    EXPECT_TRUE(lan->stopped());
}

TEST_F(PublisherLegTest, AScriptedViewerRecordsSenderChannelAndTopic)
{
    auto a = viewer("viewer-a");
    auto b = viewer("viewer-b");
    for (const bool reliable : { true, false }) {
        const std::string tag = reliable ? "reliable" : "lossy";
        // Lossy packets may be lost: a few tries, each waited for briefly.
        bool arrived = false;
        for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
            await(a->sendJson({ { "t", "note" }, { "tag", tag } }, reliable, { "viewer-b" }, "control"), 10s);
            arrived = pumpUntil(
                [&] {
                    const auto m = b->messages();
                    return std::any_of(
                        m.begin(), m.end(), [&](const auto& x) { return x.data.find(tag) != x.data.npos; });
                },
                reliable ? 10s : 2s);
        }
        ASSERT_TRUE(arrived) << tag;
        for (const auto& m : b->messages()) {
            if (m.data.find(tag) == std::string::npos)
                continue;
            EXPECT_EQ(m.from, "viewer-a");
            EXPECT_EQ(m.reliable, reliable);
            EXPECT_EQ(m.topic, "control");
            EXPECT_EQ(m.type, "note");
        }
    }
    EXPECT_TRUE(a->messages().empty()) << "sent only to viewer-b";
}

} // namespace
} // namespace kovra
