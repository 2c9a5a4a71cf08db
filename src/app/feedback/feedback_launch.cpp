#include "app/feedback/feedback_launch.h"

#include "app/feedback/feedback_client.h"
#include "app/journal/usage_store.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/launch_switches.h"
#include "app/shell/quit_sequence.h"
#include "platform/defaults.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

namespace kovra::feedback {

namespace {

// The journal's summary as one JSON line on standard output (what the usage pane would show).
int printUsageSummary()
{
    std::unique_ptr<QCoreApplication> own;
    static int argc = 1;
    static char name[] = "kovra-desktop";
    static char* argv[] = { name, nullptr };
    if (!QCoreApplication::instance())
        own = std::make_unique<QCoreApplication>(argc, argv);
    QEventLoop loop;
    nlohmann::json out;
    UsageStore::shared().summaryAsync(std::nullopt, [&](const UsageSummary& s) {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& row : s.rows)
            rows.push_back(
                { { "id", row.id }, { "week", row.week }, { "month", row.month }, { "year", row.year } });
        out = { { "recording", s.recording }, { "coverageDays", s.coverageDays },
            { "sessionsWeek", s.sessionsWeek }, { "sessionsMonth", s.sessionsMonth },
            { "sessionsYear", s.sessionsYear },
            { "medianFirstPictureMs",
                s.medianFirstPictureMs ? nlohmann::json(*s.medianFirstPictureMs) : nullptr },
            { "rows", rows }, { "unused", s.unused.size() } };
        loop.quit();
    });
    loop.exec();
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    return 0;
}

void setFeedbackKeys()
{
    Feedback::appKey() = "kovra-desktop";
    Feedback::ingestKey() = Feedback::ingestKeySetting(platform::Defaults::standard());
}

} // namespace

void installFeedbackLaunch(AppShell& shell)
{
    shell.switches().add(LaunchSwitch { QStringLiteral("--usage-summary"), LaunchPhase::afterLaunch, 160,
        QStringLiteral("print the usage journal's summary as JSON and exit"),
        [](const QStringList&) { return printUsageSummary(); }, false });
    // Until this step a report is not sent; the contact address follows the account session.
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::feedbackKeys), QStringLiteral("feedback keys"),
        []() -> std::optional<int> {
            setFeedbackKeys();
            return std::nullopt;
        });
    auto previous = std::move(shell.onApplicationReady);
    shell.onApplicationReady = [previous](AppShell& app) {
        if (previous)
            previous(app);
        // A viewer run (--open, --devices) ends the launch steps at its switch, before the
        // feedback keys' anchor: they are set here as well.
        setFeedbackKeys();
        // Open sessions and attempts are finished and the journal written; 0.75 s at most.
        if (auto* quit = app.quit())
            quit->fill(QString::fromLatin1(QuitAnchor::usageJournal), QStringLiteral("usage journal"),
                std::chrono::milliseconds(1000), [](QuitDone done) {
                    UsageStore::shared().flushForTerminate(0.75);
                    done();
                });
    };
}

} // namespace kovra::feedback
