// Lending this machine's microphone to the driven host: the setting ("driversSeat" publishes the
// microphone into the session's room, "farMacsOwn", the default, does not) and the source that
// carries it out for one session, holding the process-wide audio seat while it publishes. A
// session the app opened by itself keeps the microphone off until the person takes control.
// Main thread only.
#pragma once

#include "platform/defaults.h"
#include "platform/permissions.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlane {
class Room;
}

namespace kovra {

enum class KovraMicSource { driversSeat, farMacsOwn };

namespace KovraMicSources {
/// "kovra_microphone_source": "driversSeat", anything else (or nothing) farMacsOwn.
KovraMicSource stored(const platform::Defaults& defaults = platform::Defaults::standard());
/// Stores the setting and tells every live source.
void store(KovraMicSource source, const platform::Defaults& defaults = platform::Defaults::standard());
/// Emits `changed` whenever the setting is written and `seatChanged` (on the main thread)
/// whenever the audio seat changes hands.
class Notifier : public QObject {
    Q_OBJECT
public:
    static Notifier& shared();
signals:
    void changed();
    void seatChanged();
};
/// Why this machine's microphone cannot go to the host now: the audio seat's refusal; none when it can.
std::optional<std::string> refusal();
} // namespace KovraMicSources

struct KovraMicState {
    enum class Kind { blocked, failed, off, starting, active };
    Kind kind = Kind::off;
    std::string text;
    bool operator==(const KovraMicState&) const = default;
};

class KovraMicrophoneSource : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        platform::Defaults defaults = platform::Defaults::standard();
        std::function<void(const std::string&)> log;
        /// The room's local participant's microphone switch; none once the room is gone.
        std::function<std::optional<std::function<QCoro::Task<void>(bool)>>()> microphone;
        /// Whether the microphone may be used (asks the person while undecided).
        std::function<QCoro::Task<bool>()> access;
        /// The app opened this session by itself, and whether the person now controls it.
        bool automaticOpen = false;
        std::function<bool()> controlOn;
    };

    /// The usual wiring onto a room of the client package.
    static Dependencies roomDependencies(std::weak_ptr<parlane::Room> room);

    KovraMicrophoneSource(std::string deviceName, Dependencies deps, QObject* parent = nullptr);
    ~KovraMicrophoneSource() override;
    const KovraMicState& state() const { return state_; }
    /// Applies the stored setting (also on every change of it, and when control turns on).
    void applyStoredSetting();
    void sessionEnded();

signals:
    void stateChanged();

private:
    QCoro::Task<void> startPublishing();
    QCoro::Task<void> stopPublishing(bool becauseOfSetting);
    void setState(KovraMicState state);
    void run(std::function<QCoro::Task<void>()> work);

    std::string deviceName_;
    Dependencies deps_;
    KovraMicState state_;
    bool keptOffLogged_ = false;
    /// False once the source is gone: a task waiting on the room then stops where it wakes.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kovra
