#include "app/viewer/bar/microphone_source.h"

#include "app/shell/diag_log.h"
#include "engine/control/audio_seat.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "platform/thread_handover.h"

#include <qcoro/qcorotask.h>

namespace kovra {

namespace KovraMicSources {

KovraMicSource stored(const platform::Defaults& defaults)
{
    return defaults.string("kovra_microphone_source") == std::optional<std::string>("driversSeat")
        ? KovraMicSource::driversSeat
        : KovraMicSource::farMacsOwn;
}

void store(KovraMicSource source, const platform::Defaults& defaults)
{
    defaults.setString(
        "kovra_microphone_source", source == KovraMicSource::driversSeat ? "driversSeat" : "farMacsOwn");
    emit Notifier::shared().changed();
}

Notifier& Notifier::shared()
{
    static Notifier* notifier = [] {
        auto* made = new Notifier();
        // The seat changes on whichever thread took or freed it; the signal goes out on the main one.
        KovraAudioSeat::shared().observe([made](std::optional<KovraAudioClaim>) {
            QMetaObject::invokeMethod(
                made, platform::handedOver([made] { emit made->seatChanged(); }), Qt::QueuedConnection);
        });
        return made;
    }();
    return *notifier;
}

std::optional<std::string> refusal()
{
    if (const auto refused = KovraAudioSeat::shared().refusalFor(KovraAudioClaim::microphoneToHost))
        return refused->reason();
    return std::nullopt;
}

} // namespace KovraMicSources

KovraMicrophoneSource::Dependencies KovraMicrophoneSource::roomDependencies(
    std::weak_ptr<parlane::Room> weakRoom)
{
    Dependencies deps;
    deps.microphone = [weakRoom]() -> std::optional<std::function<QCoro::Task<void>(bool)>> {
        if (weakRoom.expired())
            return std::nullopt;
        return [weakRoom](bool enabled) -> QCoro::Task<void> {
            auto room = weakRoom.lock();
            if (!room)
                throw std::runtime_error("the session's room is gone");
            auto participant = room->localParticipant();
            auto task = participant->setMicrophone(enabled);
            co_await task;
        };
    };
    return deps;
}

KovraMicrophoneSource::KovraMicrophoneSource(std::string deviceName, Dependencies deps, QObject* parent)
    : QObject(parent)
    , deviceName_(std::move(deviceName))
    , deps_(std::move(deps))
{
    if (!deps_.log)
        deps_.log = [](const std::string& line) { DiagLog::shared().log(line); };
    if (!deps_.microphone)
        deps_.microphone = [] { return std::optional<std::function<QCoro::Task<void>(bool)>>(); };
    if (!deps_.access)
        deps_.access = []() -> QCoro::Task<bool> {
            auto permissions = platform::systemPermissions();
            const auto status = permissions->authorizationStatus(platform::CaptureMediaType::audio);
            co_return status == platform::AuthorizationStatus::authorized;
        };
    connect(&KovraMicSources::Notifier::shared(), &KovraMicSources::Notifier::changed, this,
        &KovraMicrophoneSource::applyStoredSetting);
}

KovraMicrophoneSource::~KovraMicrophoneSource()
{
    *alive_ = false;
}

void KovraMicrophoneSource::setState(KovraMicState state)
{
    if (state == state_)
        return;
    state_ = std::move(state);
    emit stateChanged();
}

void KovraMicrophoneSource::run(std::function<QCoro::Task<void>()> work)
{
    // The task keeps itself alive through the lambda's copy; a stray failure is logged, never thrown.
    [](std::function<QCoro::Task<void>()> w,
        std::function<void(const std::string&)> log) -> QCoro::Task<void> {
        try {
            auto task = w();
            co_await task;
        } catch (const std::exception& e) {
            log(std::string("mic source: ") + e.what());
        }
    }(std::move(work), deps_.log);
}

void KovraMicrophoneSource::applyStoredSetting()
{
    if (KovraMicSources::stored(deps_.defaults) == KovraMicSource::farMacsOwn) {
        run([this] { return stopPublishing(true); });
        return;
    }
    if (deps_.automaticOpen && !(deps_.controlOn && deps_.controlOn())) {
        if (!keptOffLogged_)
            deps_.log("mic source: kept off for " + deviceName_ + " (automatic open)");
        keptOffLogged_ = true;
        return;
    }
    run([this] { return startPublishing(); });
}

void KovraMicrophoneSource::sessionEnded()
{
    run([this] { return stopPublishing(false); });
}

QCoro::Task<void> KovraMicrophoneSource::startPublishing()
{
    auto microphone = deps_.microphone();
    if (!microphone)
        co_return;
    if (const auto refused = KovraMicSources::refusal()) {
        setState({ KovraMicState::Kind::blocked, *refused });
        deps_.log("mic source: blocked -- " + *refused);
        co_return;
    }
    const auto alive = alive_;
    auto access = deps_.access();
    const bool granted = co_await access;
    if (!*alive)
        co_return;
    if (!granted) {
        setState({ KovraMicState::Kind::blocked,
            "Kovra was refused this computer's microphone. Check that a microphone is connected and that the "
            "desktop's sound settings let programs use it." });
        deps_.log("mic source: blocked -- microphone permission not granted");
        co_return;
    }
    try {
        KovraAudioSeat::shared().acquire(KovraAudioClaim::microphoneToHost);
    } catch (const KovraAudioSeatRefusal& refusal) {
        setState({ KovraMicState::Kind::blocked, refusal.reason() });
        co_return;
    } catch (...) {
        setState({ KovraMicState::Kind::failed, "Could not start the microphone." });
        co_return;
    }
    setState({ KovraMicState::Kind::starting, "" });
    std::string error;
    try {
        auto task = (*microphone)(true);
        co_await task;
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty())
            error = "unknown error";
    }
    if (!*alive) {
        if (!error.empty())
            KovraAudioSeat::shared().release(KovraAudioClaim::microphoneToHost);
        co_return;
    }
    if (error.empty()) {
        setState({ KovraMicState::Kind::active, "" });
        deps_.log("mic source: publishing this computer's microphone to " + deviceName_);
        co_return;
    }
    KovraAudioSeat::shared().release(KovraAudioClaim::microphoneToHost);
    setState({ KovraMicState::Kind::failed, "Could not start the microphone: " + error });
    deps_.log("mic source: FAILED to publish: " + error);
}

QCoro::Task<void> KovraMicrophoneSource::stopPublishing(bool becauseOfSetting)
{
    auto microphone = deps_.microphone();
    if (!microphone) {
        KovraAudioSeat::shared().release(KovraAudioClaim::microphoneToHost);
        setState({ KovraMicState::Kind::off, "" });
        co_return;
    }
    // Off, nothing is published: a setting change has nothing to undo, and an ending session
    // does not reach into a room that is closing.
    if (state_.kind == KovraMicState::Kind::off) {
        if (!becauseOfSetting)
            KovraAudioSeat::shared().release(KovraAudioClaim::microphoneToHost);
        co_return;
    }
    const auto alive = alive_;
    try {
        auto task = (*microphone)(false);
        co_await task;
    } catch (...) {
        // An unpublish error is dropped: the source ends off and the seat is free either way.
    }
    KovraAudioSeat::shared().release(KovraAudioClaim::microphoneToHost);
    if (!*alive)
        co_return;
    setState({ KovraMicState::Kind::off, "" });
    deps_.log("mic source: stopped publishing to " + deviceName_);
}

} // namespace kovra
