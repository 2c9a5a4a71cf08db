// The usage journal's costs where a person could feel them: the first load of a journal at its cap
// (20,000 events and a year of rollups), a burst of recorded uses (what the caller's thread pays, and
// the batched write behind it), and the summary over the full journal. Prints medians of 9 runs.
#include "app/journal/usage_store.h"
#include "app/journal/usage_summary_rules.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kovra;

constexpr double kNow = 1798000000;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void writeFullJournal(const std::filesystem::path& file)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << UsageCodec::headerLine();
    UsageRollup rollup;
    const auto& table = UsageVocabulary::vocabulary();
    for (long long day = UsageCodec::dayIndex(kNow) - 399; day < UsageCodec::dayIndex(kNow) - 90; ++day)
        for (std::size_t i = 0; i < table.size(); i += 3)
            rollup[table[i].id][day] = 1 + day % 7;
    out << *UsageCodec::rollupLine(rollup);
    for (int i = 0; i < 20000; ++i) {
        UsageEvent e { table[i % 50].id, UsageCodec::timestamp(kNow - 80 * 86400 + i * 300.0), std::nullopt,
            std::nullopt, std::nullopt };
        if (i % 97 == 0)
            e = { "session.firstFrame", e.ts, 600 + i % 900, UsageLeg::relay, "0123abcd" };
        out << *UsageCodec::encodeLine(e);
    }
}

UsageStore::Settings settingsIn(const std::filesystem::path& home, double* now)
{
    UsageStore::Settings s;
    s.home = home;
    s.benchGuardDir = home / "no-guard";
    s.clock = [now] { return *now; };
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<double> load, burstCaller, burstWrite, summaryMs;
    constexpr int kBurst = 1000;
    for (int run = 0; run < 9; ++run) {
        QTemporaryDir dir;
        const std::filesystem::path home = dir.path().toStdString();
        writeFullJournal(home / UsageCodec::kFileName);
        double now = kNow;
        UsageStore store(settingsIn(home, &now));
        auto started = Clock::now();
        store.record("ribbon.search"); // the first operation loads the journal
        store.waitIdle(std::chrono::seconds(30));
        load.push_back(ms(Clock::now() - started));

        started = Clock::now();
        for (int i = 0; i < kBurst; ++i)
            store.record(i % 2 ? "menu.quality" : "ribbon.keys");
        burstCaller.push_back(ms(Clock::now() - started) * 1000.0 / kBurst); // µs per call
        store.waitIdle(std::chrono::seconds(30));
        now += 5;
        store.poke();
        started = Clock::now();
        store.waitIdle(std::chrono::seconds(30));
        store.waitIdle(std::chrono::seconds(30));
        burstWrite.push_back(ms(Clock::now() - started));
    }
    // The summary's computation over a journal at the cap, as the store's thread runs it.
    {
        std::vector<UsageEvent> events;
        const auto& table = UsageVocabulary::vocabulary();
        for (int i = 0; i < 20000; ++i)
            events.push_back({ table[i % 59].id, kNow - 80 * 86400 + i * 300.0,
                i % 59 == 57 ? std::optional<long long>(900) : std::nullopt, std::nullopt, std::nullopt });
        UsageRollup rollup;
        for (long long day = UsageCodec::dayIndex(kNow) - 399; day < UsageCodec::dayIndex(kNow) - 90; ++day)
            for (const auto& def : table)
                rollup[def.id][day] = 3;
        for (int run = 0; run < 9; ++run) {
            const auto started = Clock::now();
            const UsageSummary s = UsageSummaryRules::summarize(events, rollup, kNow);
            summaryMs.push_back(ms(Clock::now() - started));
            if (s.rows.empty())
                return 1;
        }
    }
    std::printf("load of a journal at the cap (20000 events, 310 days of rollups): %.1f ms\n", median(load));
    std::printf(
        "record() on the caller's thread, burst of %d: %.2f us per call\n", kBurst, median(burstCaller));
    std::printf("batched append of the burst on the store's thread: %.2f ms\n", median(burstWrite));
    std::printf("summary over 20000 events and 310 x 59 rollup days: %.2f ms\n", median(summaryMs));
    return 0;
}
