#include "app/shell/stall_watch.h"
#include "support/async_wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <thread>

using kovra::StallLedger;
using kovra::StallWatch;
using namespace std::chrono_literals;

namespace {

TEST(StallWatch, ABlockedMainLoopBecomesOneSampleAndOneLine)
{
    StallLedger ledger;
    std::mutex mutex;
    std::vector<std::string> lines;
    StallWatch watch(
        ledger, [] { return std::string("launch-line/launch line"); },
        [&](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        },
        { 20ms, 300ms, 400ms });
    watch.start();
    kovra::test::pumpUntil([] { return false; }, 200ms); // an answering loop: no stall
    EXPECT_TRUE(ledger.samples().empty());

    std::this_thread::sleep_for(700ms); // the main thread blocked
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !ledger.samples().empty(); }, 3s));
    kovra::test::pumpUntil([] { return false; }, 100ms);
    watch.stop();

    // A loaded machine may add short stalls of its own; the long one is there once.
    const auto samples = ledger.samples();
    const auto isBlock = [](const kovra::StallSample& s) { return s.blockedMs >= 650; };
    ASSERT_EQ(std::count_if(samples.begin(), samples.end(), isBlock), 1);
    const auto block = *std::find_if(samples.begin(), samples.end(), isBlock);
    EXPECT_EQ(block.step, "launch-line/launch line");
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "stall: the main thread was blocked for " + std::to_string(block.blockedMs) + "ms"),
        lines.end());
}

TEST(StallWatch, LedgerKeepsTheLastSamplesAndAppendsEachOnceToItsFile)
{
    QTemporaryDir dir;
    const std::filesystem::path file = dir.filePath("Logs/stall-samples.jsonl").toStdString();
    StallLedger ledger;
    for (int i = 0; i < 205; ++i)
        ledger.record({ i, 1000 + i, "running" });
    const auto samples = ledger.samples();
    ASSERT_EQ(samples.size(), StallLedger::kCapacity);
    EXPECT_EQ(samples.front().startedAtMs, 5);

    ASSERT_TRUE(ledger.flush(file, 1 << 20));
    ASSERT_TRUE(ledger.flush(file, 1 << 20)); // nothing new: nothing appended
    ledger.record({ 999, 2000, "launch-line/launch line" });
    ASSERT_TRUE(ledger.flush(file, 100)); // above the limit: the old file moves aside first

    std::ifstream rotated(file.string() + ".1");
    int count = 0;
    for (std::string line; std::getline(rotated, line);)
        ++count;
    EXPECT_EQ(count, 200);
    std::ifstream current(file);
    std::string line;
    ASSERT_TRUE(std::getline(current, line));
    EXPECT_EQ(nlohmann::json::parse(line),
        (nlohmann::json { { "at", 999 }, { "ms", 2000 }, { "step", "launch-line/launch line" } }));
    EXPECT_FALSE(std::getline(current, line));
}

} // namespace
