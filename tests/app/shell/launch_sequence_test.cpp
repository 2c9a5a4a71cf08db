#include "app/shell/launch_sequence.h"
#include "app/shell/launch_switches.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(LaunchSequence, StepsRunInAnchorOrderWhateverOrderTheyWereAdded)
{
    LaunchSequence sequence;
    QStringList ran;
    auto step = [&](const char* name) {
        return [&ran, name]() -> std::optional<int> {
            ran << QString::fromLatin1(name);
            return std::nullopt;
        };
    };
    // Filled the way the app's parts register: not in launch order.
    sequence.fill(LaunchAnchor::presence, "presence", step("presence"));
    sequence.fill(LaunchAnchor::updater, "updater", step("updater"));
    sequence.fill(LaunchAnchor::launchLine, "launch line", step("launch line"));
    sequence.fill(LaunchAnchor::stallWatch, "stall watch", step("stall watch"));
    sequence.fill(LaunchAnchor::stallWatch, "tarnwell command watch", step("tarnwell command watch"));
    sequence.fill(LaunchAnchor::quitIntentClear, "quit intent", step("quit intent"));
    sequence.fill(LaunchAnchor::feedbackKeys, "feedback keys", step("feedback keys"));
    sequence.fill(LaunchAnchor::roadDisplaysHeal, "display heal", step("display heal"));
    sequence.fill(LaunchAnchor::hostLock, "host lock", step("host lock"));
    sequence.fill(LaunchAnchor::notificationCenterResume, "resume", step("resume"));
    sequence.fill(LaunchAnchor::launchSwitches, "switches", step("switches"));
    sequence.fill(LaunchAnchor::developerHooks, "developer hooks", step("developer hooks"));

    const QStringList expected { "resume", "switches", "launch line", "quit intent", "stall watch",
        "tarnwell command watch", "display heal", "feedback keys", "updater", "host lock", "presence",
        "developer hooks" };
    EXPECT_EQ(sequence.currentStep(), QString());
    EXPECT_EQ(sequence.run(), std::nullopt);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(sequence.plan().first(), QStringLiteral("notification-center-resume/resume"));
    EXPECT_EQ(sequence.currentStep(), QStringLiteral("running"));
}

TEST(LaunchSequence, AnchorOrderSnapshot)
{
    // Several parts rely on this order; a change here must be deliberate.
    const QStringList expected { "notification-center-resume", "launch-switches", "permission-kit",
        "launch-line", "quit-intent-clear", "stall-watch", "menu-bar-panel", "fleet-update-nudge",
        "plug-in-screen", "idle-session-closer", "road-displays-heal", "feedback-keys", "updater",
        "host-lock", "roster-watch", "presence", "lease-cold-open", "host-autostart", "present-viewer",
        "open-links", "developer-hooks" };
    EXPECT_EQ(LaunchSequence::anchors(), expected);
}

TEST(LaunchSequence, ASwitchStatusEndsTheLaunchWork)
{
    LaunchSequence sequence;
    QStringList ran;
    sequence.fill(LaunchAnchor::launchSwitches, "switches", [&]() -> std::optional<int> {
        ran << "switches";
        return 3;
    });
    sequence.fill(LaunchAnchor::launchLine, "launch line", [&]() -> std::optional<int> {
        ran << "launch line";
        return std::nullopt;
    });
    EXPECT_EQ(sequence.run(), 3);
    EXPECT_EQ(ran, QStringList { "switches" });
    EXPECT_EQ(sequence.currentStep(), QStringLiteral("launch-switches/switches"));

    LaunchSequence keepsRunning;
    keepsRunning.fill(LaunchAnchor::launchSwitches, "menubar self-test",
        []() -> std::optional<int> { return LaunchExit::keepRunning; });
    EXPECT_EQ(keepsRunning.run(), LaunchExit::keepRunning);
}

TEST(LaunchSequence, UnknownAnchorIsRefused)
{
    LaunchSequence sequence;
    EXPECT_THROW(
        sequence.fill("no-such-anchor", "x", [] { return std::optional<int>(); }), std::invalid_argument);
}

} // namespace
} // namespace kovra
