#include "app/feedback/feedback_launch.h"

#include "app/feedback/feedback_client.h"
#include "app/journal/usage_store.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/quit_sequence.h"
#include "platform/defaults.h"

namespace kovra::feedback {

void installFeedbackLaunch(AppShell& shell)
{
    // Until this step a report is not sent; the contact address follows the account session.
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::feedbackKeys), QStringLiteral("feedback keys"),
        []() -> std::optional<int> {
            Feedback::appKey() = "kovra-desktop";
            Feedback::ingestKey() = Feedback::ingestKeySetting(platform::Defaults::standard());
            return std::nullopt;
        });
    auto previous = std::move(shell.onApplicationReady);
    shell.onApplicationReady = [previous](AppShell& app) {
        if (previous)
            previous(app);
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
