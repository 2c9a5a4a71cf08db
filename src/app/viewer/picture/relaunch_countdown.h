// What a session picture's relaunch card follows: this computer's relaunch countdown, as the card
// reads it (its state and change signal) and presses it (Relaunch Now, In 10 Minutes). The
// updater's countdown is the app's; a computer without one never shows the card. Main thread.
#pragma once

#include <QObject>

#include <functional>
#include <optional>
#include <string>

namespace kovra {

/// What the relaunch card shows.
struct UpdateRelaunchCardState {
    std::string version;
    int secondsLeft = 0;
    bool canSnooze = false;
    std::optional<std::string> urgentMac; ///< the device whose input went deaf
    bool operator==(const UpdateRelaunchCardState&) const = default;
};

class RelaunchCountdown : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    /// The card while the countdown runs; none otherwise.
    virtual const std::optional<UpdateRelaunchCardState>& card() const = 0;
    /// The card's buttons.
    virtual void relaunchNow() = 0;
    virtual void snooze() = 0;

    /// The app's countdown: what setApp installed (the updater's launch does), else one that never
    /// counts.
    static RelaunchCountdown& app();
    static void setApp(std::function<RelaunchCountdown&()> source);

signals:
    void cardChanged();
};

} // namespace kovra
