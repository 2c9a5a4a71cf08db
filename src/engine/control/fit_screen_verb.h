// "fitScreen" (More Space): a viewer asks for the host's desktop reshaped to its window. The
// admission checks are FitAdmission's over the facts the leg gathers; accepted asks build on
// FitState's display-operation chain, newest ask only, with a brake against sizes that keep
// changing. Remembered sizes of named viewer displays are FitProfiles'.
#pragma once

#include "engine/control/responder_link.h"
#include "engine/displays/fit_ask_policy.h"
#include "engine/displays/fit_profiles.h"
#include "engine/displays/fit_state.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// The verb on one leg: gathers the facts through its hooks, answers refusals through the
/// outbox and queues the build or release on the display-operation chain.
class FitScreenVerb : public std::enable_shared_from_this<FitScreenVerb> {
public:
    struct Message {
        std::optional<bool> on;
        std::optional<int> pxW, pxH;
        std::optional<double> scale;
        std::optional<int> hz;
        std::optional<std::string> disp, dispName, dev;
    };
    struct Hooks {
        ResponderLink link;
        FitState* state = nullptr; // default: the process's
        std::function<double()> uptime;
        std::function<double()> wallClock; // seconds since 1970
        std::filesystem::path profilesFile;
        std::function<void(const std::string& asker)> forgetEarlyAsk;
        /// The kept-screen claim for a seat move; the identity it was kept for when claimed.
        std::function<std::optional<std::string>(
            const std::string& asker, int pxW, int pxH, std::optional<double> scale, std::optional<int> hz)>
            claimKeptScreen;
        /// Fills the facts the leg knows (everything but builds, now and hold); asker, size and plan
        /// are set when it runs.
        std::function<void(FitAskFacts&)> gatherFacts;
        std::function<std::optional<ViewerDisplay::Plan>(
            int pxW, int pxH, std::optional<double> scale, std::optional<int> hz, const std::string& asker)>
            fitPlan;
        /// Queues work on the display-operation chain (after departing viewers left).
        std::function<void(std::function<QCoro::Task<void>()>)> displayOp;
        /// Queues a build there once viewers this host removes have left (default: displayOp).
        std::function<void(std::function<QCoro::Task<void>()>)> buildOp;
        // The bodies:
        std::function<std::optional<std::string>(int64_t askSeq, const std::string& asker)> skipReason;
        /// The leg holding a fit screen for the asker (this or another), released with a reason;
        /// false when none holds one.
        std::function<bool(const std::string& asker)> hasHolder;
        std::function<bool(const ViewerDisplay::Plan&)> holderSatisfies;
        std::function<QCoro::Task<void>(std::string asker, std::string reason)> releaseHolder;
        std::function<QCoro::Task<void>(
            ViewerDisplay::Plan plan, std::string asker, double askedAt, std::optional<FitDisplayAsk> ask)>
            adopt;
    };

    static std::shared_ptr<FitScreenVerb> create(Hooks hooks);
    /// One message from `asker`, the identity the server stamped on the packet.
    void handle(const Message& message, const std::string& asker);
    /// One message as it arrived: a packet the server named no sender for reshapes nothing.
    void handle(const Message& message, const std::optional<std::string>& sender,
        const std::optional<std::string>& who);

    /// The asker of a screen-shaping verb: the sender's identity. A packet without one (or with an
    /// empty one) gets nothing: its own "who" names no one and is only shown, cleaned and
    /// throttled, in the log.
    static std::optional<std::string> namedAsker(const std::string& verb,
        const std::optional<std::string>& sender, const std::optional<std::string>& who,
        const ResponderLink& link);

private:
    explicit FitScreenVerb(Hooks hooks);
    static QCoro::Task<void> offBody(std::weak_ptr<FitScreenVerb> weak, std::string asker);
    static QCoro::Task<void> queuedFitBody(std::weak_ptr<FitScreenVerb> weak, int64_t seq, std::string asker,
        int pxW, int pxH, ViewerDisplay::Plan plan, std::optional<FitDisplayAsk> ask, double askedAt);
    QCoro::Task<void> fitBody(int64_t seq, std::string asker, int pxW, int pxH, ViewerDisplay::Plan plan,
        std::optional<FitDisplayAsk> ask, double askedAt);
    FitState::Policy& shared() const;
    void refuse(const std::string& asker, const std::string& reason) const;
    void recordSeen(const std::optional<FitDisplayAsk>& ask) const;

    Hooks hooks_;
};

} // namespace kovra
