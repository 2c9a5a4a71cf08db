// A usage store on a manual clock in a temporary folder, with helpers to move the clock, wait for
// the store's thread and read the journal file back.
#pragma once

#include "app/journal/usage_store.h"
#include "support/async_wait.h"
#include "support/journal_lines.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kovra::test {

class JournalTest : public ::testing::Test {
protected:
    static constexpr double kStart = 1798000000; // 2026-12-23

    JournalTest() { now = kStart; }
    ~JournalTest() override { store.reset(); }

    UsageStore::Settings settings()
    {
        UsageStore::Settings s;
        s.home = home();
        s.pid = static_cast<int32_t>(::getpid());
        s.benchGuardDir = folder.path().toStdString() + "/bench-guard";
        s.clock = [this] { return now.load(); };
        return s;
    }
    UsageStore& open(std::function<void(UsageStore::Settings&)> adjust = {})
    {
        auto s = settings();
        if (adjust)
            adjust(s);
        store = std::make_unique<UsageStore>(std::move(s));
        return *store;
    }
    std::filesystem::path home() const
    {
        return std::filesystem::path(folder.path().toStdString()) / "support";
    }
    std::filesystem::path file() const { return home() / "usage-events.jsonl"; }

    /// Lets the queued work run at the present time, moves the clock and runs every timer that
    /// came due.
    void advance(double seconds)
    {
        settle();
        now = now.load() + seconds;
        store->poke();
        settle();
    }
    void settle() { ASSERT_TRUE(store->waitIdle(std::chrono::seconds(10))); }

    void writeJournal(const std::string& bytes)
    {
        std::filesystem::create_directories(home());
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    std::string readJournal() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> ids() const
    {
        std::vector<std::string> out;
        for (const auto& line : journalLines(file()))
            if (line.contains("id"))
                out.push_back(line["id"].get<std::string>());
        return out;
    }
    static std::string header() { return "{\"kind\":\"kovra-usage-events\",\"schema\":1}\n"; }
    static std::string eventLine(const std::string& id, double ts)
    {
        return "{\"id\":\"" + id + "\",\"ts\":" + std::to_string(ts) + "}\n";
    }
    std::vector<std::filesystem::path> filesNamed(const std::string& prefix) const
    {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(home()))
            if (entry.path().filename().string().starts_with(prefix))
                out.push_back(entry.path());
        return out;
    }
    /// The summary at the store's clock, waited for on this (the main) thread.
    UsageSummary summary()
    {
        std::optional<UsageSummary> got;
        store->summaryAsync(std::nullopt, [&got](const UsageSummary& s) { got = s; });
        EXPECT_TRUE(pumpUntil([&] { return got.has_value(); }));
        return got.value_or(UsageSummary {});
    }

    QTemporaryDir folder;
    std::atomic<double> now;
    std::unique_ptr<UsageStore> store;
};

} // namespace kovra::test
