#include "engine/control/fit_screen_verb.h"

#include "engine/control/viewer_text.h"

#include <chrono>

namespace kovra {

std::shared_ptr<FitScreenVerb> FitScreenVerb::create(Hooks hooks)
{
    return std::shared_ptr<FitScreenVerb>(new FitScreenVerb(std::move(hooks)));
}

FitScreenVerb::FitScreenVerb(Hooks hooks)
    : hooks_(std::move(hooks))
{
}

FitState::Policy& FitScreenVerb::shared() const
{
    return (hooks_.state ? *hooks_.state : FitState::shared()).policy;
}

void FitScreenVerb::refuse(const std::string& asker, const std::string& reason) const
{
    hooks_.link.refuse(asker, "fitScreen", reason, FitAdmission::message(reason));
}

void FitScreenVerb::recordSeen(const std::optional<FitDisplayAsk>& ask) const
{
    if (ask && !FitProfiles::seen(*ask, hooks_.wallClock(), hooks_.profilesFile))
        hooks_.link.plog("fitScreen: could not remember the size of display '" + ask->display + "'");
}

std::optional<std::string> FitScreenVerb::namedAsker(const std::string& verb,
    const std::optional<std::string>& sender, const std::optional<std::string>& who,
    const ResponderLink& link)
{
    if (sender && !sender->empty())
        return sender;
    static ViewerLineThrottle unnamedLines;
    const double now
        = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const auto verdict = unnamedLines.admit(verb, now);
    if (verdict.log)
        link.plog(verb + ": ignored — the server named no sender (it calls itself '"
            + ViewerText::clean(who.value_or("")) + "'); an unnamed device reshapes nothing"
            + (verdict.heldBack ? " (" + std::to_string(verdict.heldBack) + " more held back)"
                                : std::string()));
    return std::nullopt;
}

void FitScreenVerb::handle(
    const Message& m, const std::optional<std::string>& sender, const std::optional<std::string>& who)
{
    if (const auto asker = namedAsker("fitScreen", sender, who, hooks_.link))
        handle(m, *asker);
}

void FitScreenVerb::handle(const Message& m, const std::string& asker)
{
    const auto& link = hooks_.link;
    int64_t seq = 0;
    {
        std::lock_guard guard(shared().fitPolicyLock);
        seq = ++shared().askSeq;
    }
    const double askedAt = hooks_.uptime();
    if (hooks_.forgetEarlyAsk)
        hooks_.forgetEarlyAsk(asker);
    std::weak_ptr<FitScreenVerb> weak = weak_from_this();

    if (m.on == false) {
        hooks_.displayOp([weak, asker] { return offBody(weak, asker); });
        return;
    }

    // Size and remembered display.
    auto pxW = m.pxW, pxH = m.pxH;
    auto scale = m.scale;
    auto hz = m.hz;
    const auto display = FitProfiles::cleanDisplay(m.disp);
    const std::string device = FitProfiles::deviceKey(asker, m.dev);
    if ((!pxW || !pxH) && display) {
        const double now = hooks_.wallClock();
        auto profile = FitProfiles::saved(FitProfiles::load(now, hooks_.profilesFile), device, *display, now);
        if (!profile) {
            link.plog("fitScreen: " + asker
                + " named a display that is not on file here (new, or not seen for 30 days); it measures its "
                  "window "
                  "and asks with a size");
            refuse(asker, "unknownDisplay");
            return;
        }
        pxW = profile->pxW;
        pxH = profile->pxH;
        scale = profile->scale;
        if (profile->hz)
            hz = profile->hz;
        link.plog("fitScreen: " + asker + " named a saved display (" + profile->displayName.value_or(*display)
            + ", last seen " + FitProfiles::ago(now - profile->lastUsed) + "); using its saved "
            + std::to_string(*pxW) + "x" + std::to_string(*pxH) + " at once, nothing is measured");
    }
    std::optional<FitDisplayAsk> ask;
    if (display && pxW && pxH)
        ask = FitDisplayAsk { device, *display, m.dispName, *pxW, *pxH, scale.value_or(2.0), hz };

    // A screen kept for this viewer's seat move.
    if (pxW && pxH && hooks_.claimKeptScreen) {
        if (auto keptFor = hooks_.claimKeptScreen(asker, *pxW, *pxH, scale, hz)) {
            link.plog("fitScreen: " + asker + " claimed the " + std::to_string(*pxW) + "x"
                + std::to_string(*pxH) + " display kept for " + *keptFor + " — nothing is rebuilt");
            recordSeen(ask);
            return;
        }
    }

    // The leg's facts are read knowing who asks for what.
    FitAskFacts facts;
    facts.asker = asker;
    facts.pxW = pxW;
    facts.pxH = pxH;
    if (pxW && pxH && hooks_.fitPlan)
        facts.plan = hooks_.fitPlan(*pxW, *pxH, scale, hz, asker);
    if (hooks_.gatherFacts)
        hooks_.gatherFacts(facts);
    facts.asker = asker;
    facts.pxW = pxW;
    facts.pxH = pxH;
    facts.now = hooks_.uptime();
    {
        std::lock_guard guard(shared().fitPolicyLock);
        shared().builds = FitAskPolicy::prune(shared().builds, facts.now);
        facts.builds = shared().builds;
        facts.returnHoldSince = shared().returnHoldSince;
    }
    const auto verdict = FitAdmission::decide(facts);
    for (const auto& line : verdict.lines)
        link.plog(line);
    {
        std::lock_guard guard(shared().fitPolicyLock);
        if (verdict.clearReturnHold)
            shared().returnHoldSince.reset();
        if (verdict.recordBuild)
            shared().builds.push_back(facts.now);
    }
    switch (verdict.kind) {
    case FitVerdict::Kind::refuse:
        refuse(asker, verdict.reason);
        return;
    case FitVerdict::Kind::ignore:
        return;
    case FitVerdict::Kind::handled:
        if (facts.alreadyShowing)
            recordSeen(ask);
        return;
    case FitVerdict::Kind::queue:
        break;
    }
    const int w = *pxW, h = *pxH;
    const auto plan = *facts.plan;
    auto build = [weak, seq, asker, w, h, plan, ask, askedAt] {
        return queuedFitBody(weak, seq, asker, w, h, plan, ask, askedAt);
    };
    if (hooks_.buildOp)
        hooks_.buildOp(std::move(build));
    else
        hooks_.displayOp(std::move(build));
}

QCoro::Task<void> FitScreenVerb::offBody(std::weak_ptr<FitScreenVerb> weak, std::string asker)
{
    auto self = weak.lock();
    if (!self)
        co_return;
    if (self->hooks_.hasHolder && self->hooks_.hasHolder(asker))
        co_await self->hooks_.releaseHolder(asker, "the viewer turned More Space off");
    else
        self->hooks_.link.plog("fitScreen: off asked with no fit screen up");
}

QCoro::Task<void> FitScreenVerb::queuedFitBody(std::weak_ptr<FitScreenVerb> weak, int64_t seq,
    std::string asker, int pxW, int pxH, ViewerDisplay::Plan plan, std::optional<FitDisplayAsk> ask,
    double askedAt)
{
    if (auto self = weak.lock())
        co_await self->fitBody(seq, asker, pxW, pxH, plan, ask, askedAt);
}

QCoro::Task<void> FitScreenVerb::fitBody(int64_t seq, std::string asker, int pxW, int pxH,
    ViewerDisplay::Plan plan, std::optional<FitDisplayAsk> ask, double askedAt)
{
    auto self = shared_from_this();
    const auto& link = hooks_.link;
    const std::string size = std::to_string(pxW) + "x" + std::to_string(pxH);
    if (auto reason = hooks_.skipReason ? hooks_.skipReason(seq, asker) : std::nullopt) {
        link.plog("fitScreen: skipped a queued " + size + " — " + *reason);
        co_return;
    }
    const bool holder = hooks_.hasHolder && hooks_.hasHolder(asker);
    if (holder && hooks_.holderSatisfies && hooks_.holderSatisfies(plan)) {
        link.plog("fitScreen: already showing " + plan.sizeText() + " — nothing to rebuild");
        recordSeen(ask);
        co_return;
    }
    const double now = hooks_.uptime();
    bool braked = false;
    std::vector<double> builds;
    {
        std::lock_guard guard(shared().fitPolicyLock);
        shared().builds = FitAskPolicy::prune(shared().builds, now);
        builds = shared().builds;
        builds.push_back(now);
        braked = FitAskPolicy::braked(builds, now);
        if (braked)
            shared().builds.push_back(now);
    }
    if (braked) {
        link.plog("fitScreen: brake — 6 fit screens inside 60s; keeping this computer's own screen for 120s");
        if (holder)
            co_await hooks_.releaseHolder(asker, "More Space paused: the size kept changing");
        refuse(asker, "tooManyChanges");
        co_return;
    }
    if (holder)
        co_await hooks_.releaseHolder(asker, "a new fit size was asked for");
    if (auto reason = hooks_.skipReason ? hooks_.skipReason(seq, asker) : std::nullopt) {
        link.plog("fitScreen: skipped a queued " + size + " after putting the screen back — " + *reason);
        co_return;
    }
    {
        std::lock_guard guard(shared().fitPolicyLock);
        shared().builds.push_back(hooks_.uptime());
    }
    if (hooks_.adopt)
        co_await hooks_.adopt(plan, asker, askedAt, ask);
}

} // namespace kovra
