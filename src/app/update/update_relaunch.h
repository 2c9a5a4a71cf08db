// The relaunch countdown: while something is live (a viewer of this computer, or a session of this
// computer's viewer), a staged build gets a short visible countdown (the relaunch card in every
// session window, the "hostUpdate" announcement to this host's viewers) and is then installed,
// after the open sessions were saved to come back. Main thread; times are steady-clock seconds.
#pragma once

#include "app/shell/notification_center.h"
#include "app/update/update_relaunch_verdict.h"
#include "app/viewer/picture/relaunch_countdown.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

class QTimer;

namespace kovra {

class UpdateRelaunch : public RelaunchCountdown {
    Q_OBJECT
public:
    /// The notice a native session posts (object: the viewed device's name) when its input went deaf.
    static constexpr const char* kovraSeatInputDeaf = "kovra.seatInputDeaf";

    /// What the countdown reads and does; each default (realFacts) is the app's.
    struct Facts {
        std::function<double()> uptime;
        std::function<std::optional<std::pair<std::string, std::optional<std::int64_t>>>()> pendingUpdate;
        std::function<std::string()> runningVersion;
        std::function<bool()> lockOn;
        std::function<bool()> sessionOpen; ///< this computer views a device
        std::function<int()> hostViewers; ///< viewers in this host's rooms
        std::function<double()> idle; ///< the person's idle seconds here (NaN: unreadable)
        std::function<bool()> restartAnytime, testerFastUpdates;
        /// "hostUpdate" with version and seconds to every live leg.
        std::function<void(const std::string& version, int seconds)> announce;
        std::function<void(const std::string& key)> saveReopen;
        std::function<void()> removeReopen;
        std::function<void()> installPendingNow;
        std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
        std::function<void(const std::string&)> log;
    };
    static Facts realFacts();

    /// The app's countdown (made on first use with the real facts).
    static UpdateRelaunch& shared();
    explicit UpdateRelaunch(Facts facts, QObject* parent = nullptr);
    ~UpdateRelaunch() override;

    /// Once: observes kovraSeatInputDeaf and ticks every second (also while a menu is open).
    void start();
    /// One second's step (the timer calls it; tests call it with a manual clock).
    void tick();
    void inputWentDeaf(const std::optional<std::string>& mac);
    /// The relaunch card's buttons.
    void relaunchNow() override;
    void snooze() override;

    /// Whether the person's "Later" (the update card) can hold that build's relaunch off: not while
    /// input went deaf (that countdown cannot wait), not after its two snoozes, not while installing.
    bool canWait(const std::string& version, std::optional<std::int64_t> build) const;
    /// The person's "Later" to installing that build now: a snooze of its countdown, counted with
    /// the card's, that holds also when the countdown has not started yet or the build is still
    /// being staged. False (nothing changes) when it cannot wait.
    bool later(const std::string& version, std::optional<std::int64_t> build);
    /// The update card went without an answer (the app's quit or the window manager closed it):
    /// nothing is held off; the log says so.
    void questionClosed(const std::string& version, std::optional<std::int64_t> build);

    const std::optional<UpdateRelaunchCardState>& card() const override { return card_; }
    bool counting() const { return deadline_.has_value(); }
    bool installing() const { return installing_; }

    /// "kmm.fastUpdatesForTesters" and "kmm.restartAnytime": true unless stored as false.
    static bool testerFastUpdates();
    static bool restartAnytime();

private:
    std::optional<UpdateCandidate> candidate() const;
    void reconcile(const std::optional<UpdateCandidate>& staged);
    void withdrawFromRoom(const std::optional<std::string>& version);
    void announceToRoom(const std::string& version, int seconds, bool force);
    void install(const std::string& version, const std::string& key, const std::string& reason);
    void setCard(std::optional<UpdateRelaunchCardState> card);
    bool deafRecent(double now) const { return lastDeafAt_ && now - *lastDeafAt_ <= 120; }

    Facts f_;
    std::optional<UpdateRelaunchCardState> card_;
    QTimer* timer_ = nullptr;
    viewer::NotificationCenter::Observation deafWatch_;
    std::optional<double> deadline_, snoozedUntil_;
    std::map<std::string, int> snoozes_;
    /// Until when a "Later" holds a build whose countdown was not this one's yet, by hold key.
    std::map<std::string, double> laterUntil_;
    std::optional<double> lastDeafAt_;
    std::optional<std::string> lastDeafMac_;
    std::optional<double> announcedToRoomAt_;
    bool installing_ = false;
    std::optional<std::string> countdownKey_, lastCountdownVersion_;
    std::optional<std::int64_t> lastCountdownBuild_;
    std::set<std::string> refusedBuilds_;
    /// The deadline a pressed Relaunch Now set: the press is the person's word, so their own
    /// input does not withdraw those 5 seconds.
    std::optional<double> pressedDeadline_;
};

} // namespace kovra
