// LocalMedia: what a media control bar shows and does for this device's own media in a room:
// mirrors of the local participant's microphone, camera and screen share, the audio inputs and
// cameras with the chosen one of each, toggles, device choice and the last failure.
// Main thread only; every value change is announced just before it through objectWillChange().
#pragma once

#include "parlane/audio/audio_manager.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/object_will_change.h"
#include "platform/camera_capture.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

class DeviceManager;
class Room;

class LocalMedia : public std::enable_shared_from_this<LocalMedia> {
public:
    /// The one kind of failure: a media device operation failed with `underlying`.
    struct Error {
        std::exception_ptr underlying;
        /// "Media device error: " + the underlying error's description.
        std::string description() const;
    };

    /// Starts following the participant and the devices. `audioManager` and `deviceManager`
    /// default to the shared ones.
    static std::shared_ptr<LocalMedia> create(std::shared_ptr<LocalParticipant> localParticipant,
        std::shared_ptr<AudioManager> audioManager = nullptr, DeviceManager* deviceManager = nullptr);
    static std::shared_ptr<LocalMedia> create(Room& room);
    /// Clears the audio device callback only when it is still this object's own.
    ~LocalMedia();

    const std::optional<Error>& error() const { return error_; }
    const std::shared_ptr<Track>& microphoneTrack() const { return microphoneTrack_; }
    const std::shared_ptr<Track>& cameraTrack() const { return cameraTrack_; }
    const std::shared_ptr<Track>& screenShareTrack() const { return screenShareTrack_; }
    bool isMicrophoneEnabled() const { return isMicrophoneEnabled_; }
    bool isCameraEnabled() const { return isCameraEnabled_; }
    bool isScreenShareEnabled() const { return isScreenShareEnabled_; }
    const std::vector<AudioManager::Device>& audioDevices() const { return audioDevices_; }
    const std::string& selectedAudioDeviceID() const { return selectedAudioDeviceID_; }
    const std::vector<kovra::platform::CameraDevice>& videoDevices() const { return videoDevices_; }
    const std::optional<std::string>& selectedVideoDeviceID() const { return selectedVideoDeviceID_; }
    bool canSwitchCamera() const { return canSwitchCamera_; }
    ObjectWillChange& objectWillChange() { return objectWillChange_; }

    void dismissError();
    QCoro::Task<void> toggleMicrophone();
    QCoro::Task<void> toggleCamera(bool disableScreenShare);
    QCoro::Task<void> toggleScreenShare(bool disableCamera);
    void select(const AudioManager::Device& audioDevice);
    QCoro::Task<void> select(const kovra::platform::CameraDevice& videoDevice);
    QCoro::Task<void> switchCamera();

private:
    LocalMedia(std::shared_ptr<LocalParticipant> participant, std::shared_ptr<AudioManager> audioManager,
        DeviceManager* deviceManager);
    void observeParticipant();
    void observeDevices();
    void refreshFromParticipant();
    std::shared_ptr<class CameraCapturer> cameraCapturer() const;
    template <typename T> void assign(T& field, T value)
    {
        objectWillChange_.sendNow();
        field = std::move(value);
    }
    void fail(std::exception_ptr error) { assign(error_, std::optional<Error>(Error { error })); }

    std::shared_ptr<LocalParticipant> localParticipant_;
    std::shared_ptr<AudioManager> audioManager_;
    DeviceManager* deviceManager_;
    std::uint64_t participantObservation_ = 0;
    ObjectWillChange objectWillChange_;

    std::optional<Error> error_;
    std::shared_ptr<Track> microphoneTrack_, cameraTrack_, screenShareTrack_;
    bool isMicrophoneEnabled_ = false, isCameraEnabled_ = false, isScreenShareEnabled_ = false;
    std::vector<AudioManager::Device> audioDevices_;
    std::string selectedAudioDeviceID_;
    std::vector<kovra::platform::CameraDevice> videoDevices_;
    std::optional<std::string> selectedVideoDeviceID_;
    bool canSwitchCamera_ = false;
};

} // namespace parlane
