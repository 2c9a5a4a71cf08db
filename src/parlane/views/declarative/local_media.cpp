#include "parlane/views/declarative/local_media.h"

#include "parlane/core/room.h"
#include "parlane/publications/track_publication.h"
#include "parlane/support/device_manager.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/capturers/camera_capturer.h"
#include "parlane/track/local_video_track.h"

#include <QCoreApplication>
#include <QTimer>

namespace parlane {

namespace {

constexpr const char* kLocalMediaLog = "LocalMedia";

// The audio device callback, named so a LocalMedia can tell its own from a newer one's.
struct DeviceUpdateCallback {
    const LocalMedia* owner = nullptr;
    std::function<void()> onMain;
    void operator()(AudioManager&) const
    {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, onMain, Qt::QueuedConnection);
    }
};

CameraCaptureOptions optionsFor(const std::optional<kovra::platform::CameraDevice>& camera)
{
    CameraCaptureOptions options;
    if (camera)
        options.device = camera->uniqueId;
    return options;
}

} // namespace

std::string LocalMedia::Error::description() const
{
    return "Media device error: " + errorText(underlying);
}

LocalMedia::LocalMedia(std::shared_ptr<LocalParticipant> participant,
    std::shared_ptr<AudioManager> audioManager, DeviceManager* deviceManager)
    : localParticipant_(std::move(participant))
    , audioManager_(audioManager ? std::move(audioManager) : AudioManager::sharedPointer())
    , deviceManager_(deviceManager)
{
    audioDevices_ = audioManager_->inputDevices();
    if (auto input = audioManager_->inputDevice())
        selectedAudioDeviceID_ = input->id;
}

std::shared_ptr<LocalMedia> LocalMedia::create(std::shared_ptr<LocalParticipant> localParticipant,
    std::shared_ptr<AudioManager> audioManager, DeviceManager* deviceManager)
{
    std::shared_ptr<LocalMedia> media(
        new LocalMedia(std::move(localParticipant), std::move(audioManager), deviceManager));
    media->observeParticipant();
    media->observeDevices();
    return media;
}

std::shared_ptr<LocalMedia> LocalMedia::create(Room& room)
{
    return create(room.localParticipant());
}

LocalMedia::~LocalMedia()
{
    // Only this object's own callback goes; one a newer LocalMedia installed stays.
    const auto current = audioManager_->onDeviceUpdate();
    if (auto* callback = current.target<DeviceUpdateCallback>(); callback && callback->owner == this)
        audioManager_->setOnDeviceUpdate({});
    if (participantObservation_)
        localParticipant_->objectWillChange().disconnect(participantObservation_);
}

void LocalMedia::observeParticipant()
{
    participantObservation_ = localParticipant_->objectWillChange().connect([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->refreshFromParticipant();
    });
}

void LocalMedia::refreshFromParticipant()
{
    auto enabled = [&](Track::Source source) {
        auto publication = localParticipant_->getTrackPublication(source);
        return publication && !publication->isMuted();
    };
    assign(microphoneTrack_, localParticipant_->firstAudioTrack());
    assign(cameraTrack_, localParticipant_->firstCameraVideoTrack());
    assign(screenShareTrack_, localParticipant_->firstScreenShareVideoTrack());
    assign(isMicrophoneEnabled_, localParticipant_->isMicrophoneEnabled());
    assign(isCameraEnabled_, enabled(Track::Source::camera));
    assign(isScreenShareEnabled_, enabled(Track::Source::screenShareVideo));
}

void LocalMedia::observeDevices()
{
    try {
        audioManager_->set(MicrophoneMuteMode::inputMixer);
    } catch (...) {
    }
    QTimer::singleShot(0, QCoreApplication::instance(), [manager = audioManager_] {
        try {
            manager->setRecordingAlwaysPreparedMode(true);
        } catch (...) {
            PARLANE_LOG_ERROR(kLocalMediaLog,
                "Failed to setRecordingAlwaysPreparedMode: " + errorText(std::current_exception()));
        }
    });
    std::weak_ptr<LocalMedia> weak = weak_from_this();
    audioManager_->setOnDeviceUpdate(DeviceUpdateCallback {
        this, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            self->assign(self->audioDevices_, self->audioManager_->inputDevices());
            self->assign(self->selectedAudioDeviceID_, self->audioManager_->defaultInputDevice().id);
        } });
    // Camera discovery holds this object until it ends.
    detachedDiscarding([self = shared_from_this()](CancelToken) -> QCoro::Task<void> {
        try {
            const bool canSwitch = co_await CameraCapturer::canSwitchPosition(self->deviceManager_);
            self->assign(self->canSwitchCamera_, canSwitch);
            auto cameras = co_await CameraCapturer::captureDevices(self->deviceManager_);
            self->assign(self->videoDevices_, cameras);
            self->assign(self->selectedVideoDeviceID_,
                cameras.empty() ? std::nullopt : std::optional<std::string>(cameras.front().uniqueId));
        } catch (...) {
            PARLANE_LOG_ERROR(
                kLocalMediaLog, "Failed to configure camera devices: " + errorText(std::current_exception()));
        }
    });
}

void LocalMedia::dismissError()
{
    assign(error_, std::optional<Error>());
}

QCoro::Task<void> LocalMedia::toggleMicrophone()
{
    auto self = shared_from_this();
    try {
        co_await localParticipant_->setMicrophone(!isMicrophoneEnabled_);
    } catch (...) {
        fail(std::current_exception());
    }
}

QCoro::Task<void> LocalMedia::toggleCamera(bool disableScreenShare)
{
    auto self = shared_from_this();
    const bool wasOn = isCameraEnabled_;
    try {
        if (!wasOn && disableScreenShare && isScreenShareEnabled_)
            co_await localParticipant_->setScreenShare(false);
        const auto cameras = co_await CameraCapturer::captureDevices(deviceManager_);
        std::optional<kovra::platform::CameraDevice> camera;
        for (const auto& c : cameras)
            if (selectedVideoDeviceID_ && c.uniqueId == *selectedVideoDeviceID_) {
                camera = c;
                break;
            }
        co_await localParticipant_->setCamera(!wasOn, optionsFor(camera));
    } catch (...) {
        fail(std::current_exception());
    }
}

QCoro::Task<void> LocalMedia::toggleScreenShare(bool disableCamera)
{
    auto self = shared_from_this();
    const bool wasOn = isScreenShareEnabled_;
    try {
        if (!wasOn && disableCamera && isCameraEnabled_)
            co_await localParticipant_->setCamera(false);
        co_await localParticipant_->setScreenShare(!wasOn);
    } catch (...) {
        fail(std::current_exception());
    }
}

void LocalMedia::select(const AudioManager::Device& audioDevice)
{
    assign(selectedAudioDeviceID_, audioDevice.id);
    for (const auto& device : audioManager_->inputDevices())
        if (device.id == selectedAudioDeviceID_) {
            audioManager_->setInputDevice(device);
            return;
        }
    audioManager_->setInputDevice(audioManager_->defaultInputDevice());
}

std::shared_ptr<CameraCapturer> LocalMedia::cameraCapturer() const
{
    auto track = std::dynamic_pointer_cast<LocalVideoTrack>(localParticipant_->firstCameraVideoTrack());
    return track ? std::dynamic_pointer_cast<CameraCapturer>(track->capturer()) : nullptr;
}

QCoro::Task<void> LocalMedia::select(const kovra::platform::CameraDevice& videoDevice)
{
    auto self = shared_from_this();
    auto capturer = cameraCapturer();
    if (!capturer)
        co_return;
    try {
        co_await capturer->setOptions(optionsFor(videoDevice));
        assign(selectedVideoDeviceID_, std::optional<std::string>(videoDevice.uniqueId));
    } catch (...) {
        fail(std::current_exception());
    }
}

QCoro::Task<void> LocalMedia::switchCamera()
{
    auto self = shared_from_this();
    auto capturer = cameraCapturer();
    if (!capturer)
        co_return;
    try {
        co_await capturer->switchCameraPosition();
    } catch (...) {
    }
}

} // namespace parlane
