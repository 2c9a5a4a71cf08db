#include "app/update/update_relaunch.h"

#include "app/host/host_controller.h"
#include "app/lock/lock_controller.h"
#include "app/shell/diag_log.h"
#include "app/update/update_reopen.h"
#include "app/update/vq_update.h"
#include "app/viewer/seams/session_telemetry.h"
#include "engine/input/input_clocks.h"
#include "platform/defaults.h"

#include <QCoreApplication>
#include <QTimer>

#include <cmath>
#include <limits>

namespace kovra {

namespace {

// A switch that is on unless it is stored as false (INI files keep booleans as text).
bool onUnlessFalse(const char* key)
{
    const auto value = platform::Defaults::standard().value(key);
    if (!value)
        return true;
    if (value->typeId() == QMetaType::Bool)
        return value->toBool();
    const QString text = value->toString();
    if (text == QLatin1String("false"))
        return false;
    return true;
}

} // namespace

UpdateRelaunch::Facts UpdateRelaunch::realFacts()
{
    Facts f;
    f.uptime = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    f.pendingUpdate = []() -> std::optional<std::pair<std::string, std::optional<std::int64_t>>> {
        auto* updater = VQUpdate::shared();
        return updater ? updater->pendingUpdate() : std::nullopt;
    };
    f.runningVersion = [] {
        auto* updater = VQUpdate::shared();
        return updater ? updater->currentVersion().version
                       : QCoreApplication::applicationVersion().toStdString();
    };
    f.lockOn = [] { return KovraLockController::engagedNow(); };
    f.sessionOpen = [] { return SessionTelemetry::shared().sessionName.has_value(); };
    f.hostViewers = [] { return HostController::shared().viewers(); };
    f.idle = [] {
        HardwareInputClock::start();
        return HardwareInputClock::sinceHandsNow().value_or(std::numeric_limits<double>::quiet_NaN());
    };
    f.restartAnytime = &UpdateRelaunch::restartAnytime;
    f.testerFastUpdates = &UpdateRelaunch::testerFastUpdates;
    f.announce = [](const std::string& version, int seconds) {
        for (const auto& leg : HostController::shared().allPublishers())
            leg->announceHostUpdate(version, seconds);
    };
    f.saveReopen = [](const std::string& key) { UpdateReopen::save(key); };
    f.removeReopen = [] { platform::Defaults::standard().remove(UpdateReopen::kKey); };
    f.installPendingNow = [] {
        if (auto* updater = VQUpdate::shared())
            updater->installPendingNow();
    };
    f.later = [](std::chrono::milliseconds wait, std::function<void()> work) {
        QTimer::singleShot(wait, QCoreApplication::instance(), std::move(work));
    };
    f.log = [](const std::string& line) { DiagLog::shared().log(line); };
    return f;
}

UpdateRelaunch& UpdateRelaunch::shared()
{
    static auto* relaunch = new UpdateRelaunch(realFacts());
    return *relaunch;
}

UpdateRelaunch::UpdateRelaunch(Facts facts, QObject* parent)
    : RelaunchCountdown(parent)
    , f_(std::move(facts))
{
}

UpdateRelaunch::~UpdateRelaunch() = default;

bool UpdateRelaunch::testerFastUpdates()
{
    return onUnlessFalse("kmm.fastUpdatesForTesters");
}

bool UpdateRelaunch::restartAnytime()
{
    return onUnlessFalse("kmm.restartAnytime");
}

void UpdateRelaunch::start()
{
    if (timer_)
        return;
    deafWatch_ = viewer::NotificationCenter::shared().observe(
        kovraSeatInputDeaf, std::nullopt, [this](const viewer::Notification& n) { inputWentDeaf(n.object); });
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    timer_->setTimerType(Qt::CoarseTimer);
    connect(timer_, &QTimer::timeout, this, &UpdateRelaunch::tick);
    timer_->start();
}

std::optional<UpdateCandidate> UpdateRelaunch::candidate() const
{
    const auto pending = f_.pendingUpdate();
    if (!pending)
        return std::nullopt;
    UpdateCandidate c { pending->first, pending->second,
        UpdateRelaunchVerdict::holdKey(pending->first, pending->second) };
    if (!UpdateRelaunchVerdict::stagedCounts(c.version, f_.runningVersion()) || refusedBuilds_.count(c.key))
        return std::nullopt;
    return c;
}

void UpdateRelaunch::setCard(std::optional<UpdateRelaunchCardState> card)
{
    if (card == card_)
        return;
    card_ = std::move(card);
    emit cardChanged();
}

void UpdateRelaunch::reconcile(const std::optional<UpdateCandidate>& staged)
{
    const UpdateRelaunchVerdict::Countdown now { countdownKey_, lastCountdownVersion_, lastCountdownBuild_,
        deadline_, snoozedUntil_ };
    const auto r = UpdateRelaunchVerdict::reconcile(now, staged);
    switch (r.change) {
    case UpdateRelaunchVerdict::KeyChange::same:
        return;
    case UpdateRelaunchVerdict::KeyChange::carry:
        f_.log("update: v" + countdownKey_.value_or("?") + " replaced by v" + r.state.key.value_or("?")
            + " while held; the countdown and any snooze carry over");
        break;
    case UpdateRelaunchVerdict::KeyChange::reset:
        if (r.withdraw)
            withdrawFromRoom(r.withdraw);
        setCard(std::nullopt);
        pressedDeadline_.reset();
        break;
    }
    countdownKey_ = r.state.key;
    lastCountdownVersion_ = r.state.version;
    lastCountdownBuild_ = r.state.build;
    deadline_ = r.state.deadline;
    snoozedUntil_ = r.state.snoozedUntil;
}

void UpdateRelaunch::tick()
{
    if (installing_)
        return;
    const double now = f_.uptime();
    const auto staged = candidate();
    reconcile(staged);
    if (staged) {
        // A "Later" given before this build's countdown was this one's holds it from now on.
        if (const auto held = laterUntil_.find(staged->key); held != laterUntil_.end()) {
            if (!snoozedUntil_ || *snoozedUntil_ < held->second)
                snoozedUntil_ = held->second;
            laterUntil_.erase(held);
        }
    }

    const bool open = f_.sessionOpen();
    const bool deaf = deafRecent(now);
    UpdateRelaunchVerdict::Inputs in;
    in.now = now;
    in.staged = staged.has_value();
    in.lockOn = f_.lockOn();
    in.restartAnytime = f_.restartAnytime();
    in.testerFastUpdates = f_.testerFastUpdates();
    in.sessionOpen = open;
    in.hostViewers = f_.hostViewers() > 0;
    in.deafRecent = deaf;
    in.idle = f_.idle();
    if (pressedDeadline_ && deadline_ == pressedDeadline_)
        in.idle = std::max(std::isfinite(in.idle) ? in.idle : 0.0, 300.0);
    in.deadline = deadline_;
    in.snoozedUntil = snoozedUntil_;
    if (staged)
        if (const auto found = snoozes_.find(staged->key); found != snoozes_.end())
            in.snoozeCount = found->second;
    const auto verdict = UpdateRelaunchVerdict::decide(in);
    const std::optional<std::string> urgent = deaf ? lastDeafMac_ : std::nullopt;

    switch (verdict.kind) {
    case UpdateRelaunchVerdict::Kind::none:
        if (deadline_) {
            f_.log(std::string("update: relaunch countdown withdrawn (")
                + (in.lockOn ? "Kovra Lock is on" : "nothing live") + ")");
            withdrawFromRoom(staged ? std::optional<std::string>(staged->version) : lastCountdownVersion_);
        }
        deadline_.reset();
        pressedDeadline_.reset();
        setCard(std::nullopt);
        return;
    case UpdateRelaunchVerdict::Kind::start: {
        deadline_ = now + verdict.seconds;
        std::string line = "update: v" + staged->key + " is held behind live work; relaunching in "
            + std::to_string(verdict.seconds) + "s to install it";
        if (deaf)
            line += " (input just went deaf)";
        if (!open)
            line += " (a viewer is in this host's room)";
        f_.log(line);
        announceToRoom(staged->version, verdict.seconds, true);
        const bool canSnooze = !deaf && in.snoozeCount < 2;
        setCard(open ? std::optional<UpdateRelaunchCardState>(
                    UpdateRelaunchCardState { staged->version, verdict.seconds, canSnooze, urgent })
                     : std::nullopt);
        return;
    }
    case UpdateRelaunchVerdict::Kind::counting:
        announceToRoom(staged->version, verdict.secondsLeft, false);
        setCard(open ? std::optional<UpdateRelaunchCardState>(UpdateRelaunchCardState {
                    staged->version, verdict.secondsLeft, verdict.canSnooze, urgent })
                     : std::nullopt);
        return;
    case UpdateRelaunchVerdict::Kind::install:
        install(staged->version, staged->key, "the countdown ended");
        return;
    }
}

void UpdateRelaunch::inputWentDeaf(const std::optional<std::string>& mac)
{
    const double now = f_.uptime();
    lastDeafAt_ = now;
    lastDeafMac_ = mac;
    if (deadline_ && *deadline_ - now > 10) {
        deadline_ = now + 10;
        announcedToRoomAt_.reset();
        f_.log("update: input went deaf during the countdown; relaunching in 10s");
    }
}

void UpdateRelaunch::announceToRoom(const std::string& version, int seconds, bool force)
{
    if (f_.hostViewers() < 1)
        return;
    const double now = f_.uptime();
    if (!force && announcedToRoomAt_ && now - *announcedToRoomAt_ < 5)
        return;
    announcedToRoomAt_ = now;
    f_.announce(version, seconds);
}

void UpdateRelaunch::withdrawFromRoom(const std::optional<std::string>& version)
{
    if (!announcedToRoomAt_)
        return;
    announcedToRoomAt_.reset();
    f_.announce(version.value_or(""), 0);
}

void UpdateRelaunch::install(const std::string& version, const std::string& key, const std::string& reason)
{
    if (installing_)
        return;
    installing_ = true;
    setCard(std::nullopt);
    f_.saveReopen(key);
    f_.log("update: relaunching now to install v" + key + " (" + reason
        + "); open sessions reopen after launch");
    f_.installPendingNow();
    f_.later(std::chrono::seconds(30), [this, version, key] {
        if (!installing_)
            return;
        refusedBuilds_.insert(key);
        installing_ = false;
        deadline_.reset();
        pressedDeadline_.reset();
        f_.removeReopen();
        withdrawFromRoom(version);
        f_.log("update: v" + key
            + " did not install within 30s of the relaunch; no more countdowns for that build this launch (a "
              "later build still counts down; the idle path and the next launch still apply it)");
    });
}

void UpdateRelaunch::relaunchNow()
{
    const auto staged = installing_ ? std::nullopt : candidate();
    if (!staged) {
        setCard(std::nullopt);
        return;
    }
    reconcile(staged);
    if (f_.hostViewers() < 1) {
        install(staged->version, staged->key, "Relaunch Now");
        return;
    }
    const double now = f_.uptime();
    deadline_ = now + 5;
    pressedDeadline_ = deadline_;
    announcedToRoomAt_.reset();
    announceToRoom(staged->version, 5, true);
    f_.log("update: Relaunch Now pressed; telling this host's viewers first");
}

void UpdateRelaunch::snooze()
{
    const auto staged = candidate();
    if (!staged)
        return;
    reconcile(staged);
    if (!card_ || !card_->canSnooze || card_->urgentMac)
        return;
    int& count = snoozes_[staged->key];
    if (count >= 2)
        return;
    ++count;
    snoozedUntil_ = f_.uptime() + 600;
    deadline_.reset();
    pressedDeadline_.reset();
    setCard(std::nullopt);
    withdrawFromRoom(staged->version);
    f_.log("update: v" + staged->key + " relaunch snoozed 10 min (" + std::to_string(count) + " of 2)");
}

bool UpdateRelaunch::canWait(const std::string& version, std::optional<std::int64_t> build) const
{
    if (installing_ || deafRecent(f_.uptime()))
        return false;
    const auto found = snoozes_.find(UpdateRelaunchVerdict::holdKey(version, build));
    return found == snoozes_.end() || found->second < 2;
}

bool UpdateRelaunch::later(const std::string& version, std::optional<std::int64_t> build)
{
    if (!canWait(version, build))
        return false;
    const std::string key = UpdateRelaunchVerdict::holdKey(version, build);
    const int count = ++snoozes_[key];
    const double until = f_.uptime() + 600;
    if (countdownKey_ == key) {
        snoozedUntil_ = until;
        if (deadline_)
            withdrawFromRoom(version);
        deadline_.reset();
        pressedDeadline_.reset();
        setCard(std::nullopt);
    } else {
        laterUntil_[key] = until;
    }
    f_.log("update: v" + key + " relaunch snoozed 10 min (" + std::to_string(count)
        + " of 2): Later on the update card");
    return true;
}

void UpdateRelaunch::questionClosed(const std::string& version, std::optional<std::int64_t> build)
{
    f_.log("update: the question to install v" + UpdateRelaunchVerdict::holdKey(version, build)
        + " closed unanswered; its relaunch is not held off");
}

} // namespace kovra
