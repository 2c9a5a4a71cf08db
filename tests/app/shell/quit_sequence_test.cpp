#include "app/shell/quit_sequence.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace kovra {
namespace {

TEST(QuitSequence, RunsInOrderAndAStuckStepHitsItsBound)
{
    QStringList log;
    QuitSequence quit([&](const QString& line) { log << line; });
    QStringList ran;
    QuitDone stuckDone;
    // Filled out of order; each fake records itself and finishes in its own way.
    quit.fill(QuitAnchor::mediaServer, "stop media server", 1s, [&](QuitDone done) {
        ran << "media-server";
        done();
    });
    quit.fill(QuitAnchor::hostLeave, "leave rooms", 150ms, [&](QuitDone done) {
        ran << "host-leave";
        stuckDone = done; // never called in time: the room does not answer
    });
    quit.fill(QuitAnchor::stallLedger, "flush", 1s, [&](QuitDone done) {
        ran << "stall-ledger";
        done();
    });
    quit.fill(QuitAnchor::usageJournal, "flush", 750ms, [&](QuitDone done) {
        ran << "usage-journal";
        QTimer::singleShot(20ms, [done] { done(); }); // finishes on the loop, within its bound
    });
    quit.fill(QuitAnchor::tarnwellLeave, "leave", 1s, [&](QuitDone done) {
        ran << "tarnwell-leave";
        std::thread([done] {
            std::this_thread::sleep_for(10ms);
            done(); // from a worker thread
        }).detach();
    });
    quit.fill(QuitAnchor::updateInstall, "install", 1s, [&](QuitDone done) {
        ran << "update-install";
        done();
    });

    QElapsedTimer clock;
    clock.start();
    const auto outcomes = quit.run();
    const auto took = clock.elapsed();

    EXPECT_EQ(ran,
        (QStringList { "stall-ledger", "usage-journal", "tarnwell-leave", "host-leave", "media-server",
            "update-install" }));
    ASSERT_EQ(outcomes.size(), 6u);
    for (const auto& outcome : outcomes) {
        const bool stuck = outcome.name == QStringLiteral("host-leave/leave rooms");
        EXPECT_EQ(outcome.finished, !stuck) << outcome.name.toStdString();
    }
    EXPECT_GE(outcomes[3].took, 150ms);
    // The stuck step cost its bound, not more (generous slack for a loaded machine).
    EXPECT_LT(took, 150 + 2000);
    EXPECT_TRUE(
        log.contains(QStringLiteral("quit: host-leave/leave rooms did not finish within 150 ms; going on")))
        << log.join('\n').toStdString();

    // A step that finishes after its bound, or a second quit, changes nothing.
    ASSERT_TRUE(stuckDone);
    stuckDone();
    EXPECT_TRUE(quit.run().empty());
    EXPECT_EQ(ran.size(), 6);
}

TEST(QuitSequence, AFailingStepIsLoggedAndTheQuitGoesOn)
{
    QStringList log;
    QuitSequence quit([&](const QString& line) { log << line; });
    bool later = false;
    quit.fill(QuitAnchor::keyTap, "end tap", 1s, [](QuitDone) { throw std::runtime_error("tap gone"); });
    quit.fill(QuitAnchor::displaysRestore, "restore", 1s, [&](QuitDone done) {
        later = true;
        done();
    });
    const auto outcomes = quit.run();
    EXPECT_TRUE(later);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(log.contains(QStringLiteral("quit: key-tap/end tap failed: tap gone")));
}

TEST(QuitGate, FirstRefusalWins)
{
    QuitGate gate;
    EXPECT_EQ(gate.refusal(), std::nullopt);
    bool locked = false;
    int asked = 0;
    gate.add([&]() -> std::optional<QString> {
        ++asked;
        return locked ? std::optional<QString>("the host lock is on") : std::nullopt;
    });
    gate.add([]() -> std::optional<QString> { return std::nullopt; });
    EXPECT_EQ(gate.refusal(), std::nullopt);
    locked = true;
    EXPECT_EQ(gate.refusal(), QString("the host lock is on"));
    EXPECT_EQ(asked, 2);
}

TEST(QuitSequence, AnchorOrderSnapshot)
{
    const QStringList expected { "stall-ledger", "notification-hush", "quit-intent", "usage-journal",
        "key-tap", "tarnwell-leave", "host-leave", "displays-restore", "media-server", "update-install" };
    EXPECT_EQ(QuitSequence::anchors(), expected);
    QuitSequence quit({});
    EXPECT_THROW(quit.fill("nowhere", "x", 1s, [](QuitDone) {}), std::invalid_argument);
}

} // namespace
} // namespace kovra
