#include "app/shell/host_deaf_heal.h"

#include "app/shell/app_relaunch.h"
#include "app/shell/diag_log.h"
#include "platform/main_hop.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <ctime>

namespace kovra {

namespace {

std::string wholeSeconds(double seconds)
{
    return std::to_string(static_cast<long long>(seconds));
}

double uptimeNow()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wallSecondsNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs `work` on the main thread unless `limit` passes first (then it never runs); true once the
// main thread took it, also when it is still running at the limit.
bool runOnMainWithin(std::function<void()> work, std::chrono::milliseconds limit)
{
    return platform::MainHop::run(limit, std::move(work)).kind
        != platform::HopOutcome<std::monostate>::Kind::notRun;
}

} // namespace

DeafAction deafAction(const HostDeafWatch::Verdict& verdict, double now, double wallNow,
    std::optional<double> lastRebuild, std::optional<double> lastRelaunchAsk,
    std::optional<double> activityAgo)
{
    using Kind = HostDeafWatch::Verdict::Kind;
    std::string reason = verdict.text;
    switch (verdict.kind) {
    case Kind::healthy:
        return {};
    case Kind::deaf:
        if (!lastRebuild || now - *lastRebuild >= 600)
            return { DeafAction::Kind::rebuildLeg, verdict.text };
        if (now - *lastRebuild < 20)
            return {};
        reason += "; it wedged again " + wholeSeconds(now - *lastRebuild) + "s after this leg was rebuilt";
        break;
    case Kind::mainStuck:
        break;
    }
    if (activityAgo && *activityAgo < 10)
        return { DeafAction::Kind::hold,
            reason + "; someone used this computer " + wholeSeconds(*activityAgo)
                + "s ago, so no relaunch under them" };
    if (lastRelaunchAsk && wallNow - *lastRelaunchAsk < 1800)
        return { DeafAction::Kind::hold,
            reason + "; a relaunch was already asked for " + wholeSeconds((wallNow - *lastRelaunchAsk) / 60)
                + "m ago" };
    return { DeafAction::Kind::relaunch, reason };
}

HostDeafHeal& HostDeafHeal::shared()
{
    static HostDeafHeal* heal = [] {
        Services s { platform::Defaults::standard() };
        s.log = [](const std::string& line) { DiagLog::shared().log(line); };
        s.now = uptimeNow;
        s.wallNow = wallSecondsNow;
        s.activityAgo = [] { return InputHeard::inputHeardAgo(); };
        s.relaunch = AppRelaunch::relaunch;
        s.onMain = runOnMainWithin;
        s.every = [](std::chrono::milliseconds period, std::function<bool()> check) {
            QMetaObject::invokeMethod(QCoreApplication::instance(),
                platform::handedOver([period, check = std::move(check)] {
                    auto* timer = new QTimer(QCoreApplication::instance());
                    QObject::connect(timer, &QTimer::timeout, timer, [timer, check] {
                        if (!check())
                            timer->deleteLater();
                    });
                    timer->start(period);
                }),
                Qt::QueuedConnection);
        };
        return new HostDeafHeal(std::move(s));
    }();
    return *heal;
}

HostDeafHeal::HostDeafHeal(Services services)
    : services_(std::move(services))
{
    if (!services_.log)
        services_.log = [](const std::string&) {};
}

std::optional<double> HostDeafHeal::lastRelaunchAsk() const
{
    const double stored = services_.defaults.doubleValue(kLastAskKey);
    if (stored > 0)
        return stored;
    return std::nullopt;
}

void HostDeafHeal::noteRelaunchAsk()
{
    services_.defaults.setDouble(kLastAskKey, services_.wallNow());
}

void HostDeafHeal::handle(const std::string& leg, const HostDeafWatch::Verdict& verdict,
    const std::function<void(const std::string&)>& rebuild)
{
    DeafAction action;
    {
        std::lock_guard guard(lock_);
        const double now = services_.now();
        const auto rebuilt = lastRebuild_.find(leg);
        action = deafAction(verdict, now, services_.wallNow(),
            rebuilt == lastRebuild_.end() ? std::nullopt : std::optional<double>(rebuilt->second),
            lastRelaunchAsk(), services_.activityAgo ? services_.activityAgo() : std::nullopt);
        switch (action.kind) {
        case DeafAction::Kind::none:
            return;
        case DeafAction::Kind::hold:
            if (!lastHoldLine_ || now - *lastHoldLine_ >= 60) {
                lastHoldLine_ = now;
                services_.log("host input deaf: holding (" + action.reason + ")");
            }
            return;
        case DeafAction::Kind::relaunch:
            noteRelaunchAsk();
            break;
        case DeafAction::Kind::rebuildLeg:
            lastRebuild_[leg] = now;
            services_.log("host input deaf: rebuilding the " + leg + " leg (" + action.reason + ")");
            break;
        }
    }
    if (action.kind == DeafAction::Kind::relaunch) {
        services_.log("host input deaf: relaunching the app (" + action.reason + ")");
        if (services_.relaunch)
            services_.relaunch("host input deaf: " + action.reason);
        return;
    }
    const bool taken
        = services_.onMain && services_.onMain([rebuild, leg] { rebuild(leg); }, services_.rebuildWait);
    if (!taken) {
        // A main thread that cannot take a rebuild in time is itself stuck: weighed as such, so
        // the answer is a relaunch (or a hold), never an endless string of rebuild attempts.
        handle(leg,
            { HostDeafWatch::Verdict::Kind::mainStuck,
                action.reason + "; the main thread did not take the rebuild in 5 s" },
            rebuild);
    }
}

void HostDeafHeal::keysNotLanding(const std::string& why, std::function<bool()> stillFailing)
{
    {
        std::lock_guard guard(lock_);
        if (waitingForPause_)
            return;
        if (const auto asked = lastRelaunchAsk(); asked && services_.wallNow() - *asked < 1800) {
            services_.log("keys not landing: NOT relaunching (" + why + "); a relaunch was already asked for "
                + wholeSeconds((services_.wallNow() - *asked) / 60) + "m ago");
            return;
        }
        waitingForPause_ = true;
    }
    services_.log("keys not landing: restarting the app at the first 10 s pause in use (" + why + ")");
    if (!services_.every)
        return;
    services_.every(std::chrono::seconds(1), [this, why, stillFailing] {
        const auto ago = services_.activityAgo ? services_.activityAgo() : std::nullopt;
        if (ago && *ago < 10)
            return true; // still in use: look again
        if (!stillFailing()) {
            services_.log("typed keys are landing again");
        } else {
            noteRelaunchAsk();
            if (services_.relaunch)
                services_.relaunch("keys not landing: " + why);
        }
        std::lock_guard guard(lock_);
        waitingForPause_ = false;
        return false;
    });
}

} // namespace kovra
