// One-call source switches and republishing of the local participant.
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/capturers/camera_capturer.h"
#include "parlane/track/capturers/macos_screen_capture_source.h"
#include "parlane/track/capturers/macos_screen_capturer.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/local_video_track.h"

namespace parlane {

namespace {
template <typename T> std::optional<T> captureOptionsOf(const std::optional<AnyCaptureOptions>& options)
{
    if (options && std::holds_alternative<T>(*options))
        return std::get<T>(*options);
    return std::nullopt;
}
} // namespace

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::set(Track::Source source, bool enabled,
    std::optional<AnyCaptureOptions> captureOptions, std::optional<AnyTrackPublishOptions> publishOptions)
{
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    auto block = [self, source, enabled, captureOptions, publishOptions](
                     CancelToken token) -> QCoro::Task<std::shared_ptr<LocalTrackPublication>> {
        auto room = self->requireRoom();
        auto existing = std::dynamic_pointer_cast<LocalTrackPublication>(self->getTrackPublication(source));
        if (existing) {
            if (enabled) {
                co_await existing->unmute();
            } else if (source == Track::Source::camera || source == Track::Source::microphone) {
                co_await existing->mute();
            } else {
                co_await self->unpublish(existing, true);
            }
            co_return existing;
        }
        if (!enabled)
            co_return std::shared_ptr<LocalTrackPublication>();

        const auto roomOptions = room->state().copy().roomOptions;
        switch (source) {
        case Track::Source::microphone: {
            const auto options = captureOptionsOf<AudioCaptureOptions>(captureOptions)
                                     .value_or(roomOptions.defaultAudioCaptureOptions);
            auto track = LocalAudioTrack::createTrack(
                Track::microphoneName, options, roomOptions.reportRemoteTrackStatistics);
            co_return co_await self->_publish(track, publishOptions, token);
        }
        case Track::Source::camera:
        case Track::Source::screenShareVideo:
            co_return co_await self->publishCaptured(source, captureOptions, publishOptions, token);
        default:
            co_return std::shared_ptr<LocalTrackPublication>();
        }
    };
    // Bound to locals: g++ 12 may destroy temporaries of a co_await expression twice.
    auto running = publishSerialRunner().run(std::move(block));
    co_return co_await running;
}

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::setCamera(bool enabled,
    std::optional<CameraCaptureOptions> captureOptions, std::optional<VideoPublishOptions> publishOptions)
{
    std::optional<AnyCaptureOptions> capture;
    if (captureOptions)
        capture = *captureOptions;
    std::optional<AnyTrackPublishOptions> publish;
    if (publishOptions)
        publish = *publishOptions;
    return set(Track::Source::camera, enabled, capture, publish);
}

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::setMicrophone(bool enabled,
    std::optional<AudioCaptureOptions> captureOptions, std::optional<AudioPublishOptions> publishOptions)
{
    std::optional<AnyCaptureOptions> capture;
    if (captureOptions)
        capture = *captureOptions;
    std::optional<AnyTrackPublishOptions> publish;
    if (publishOptions)
        publish = *publishOptions;
    return set(Track::Source::microphone, enabled, capture, publish);
}

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::setScreenShare(bool enabled)
{
    return set(Track::Source::screenShareVideo, enabled, std::nullopt, std::nullopt);
}

void LocalParticipant::setMicrophone(bool enabled, std::optional<AudioCaptureOptions> captureOptions,
    std::optional<AudioPublishOptions> publishOptions,
    std::function<void(std::shared_ptr<LocalTrackPublication>, std::exception_ptr)> completionHandler)
{
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    spawn(
        [self, enabled, captureOptions, publishOptions, completionHandler](CancelToken) -> QCoro::Task<void> {
            std::shared_ptr<LocalTrackPublication> publication;
            std::exception_ptr error;
            try {
                publication = co_await self->setMicrophone(enabled, captureOptions, publishOptions);
            } catch (...) {
                error = std::current_exception();
            }
            if (completionHandler)
                completionHandler(error ? nullptr : publication, error);
        });
}

QCoro::Task<void> LocalParticipant::republishAllTracks()
{
    std::vector<std::shared_ptr<Track>> tracks;
    for (const auto& [sid, publication] : trackPublications()) {
        auto track = publication->track();
        if (track && dynamic_cast<LocalTrackProtocol*>(track.get()))
            tracks.push_back(track);
    }
    co_await unpublishAll(true);
    for (const auto& track : tracks) {
        if (track->isMuted())
            continue;
        const auto options = dynamic_cast<LocalTrackProtocol*>(track.get())->publishOptions();
        co_await _publish(track, options);
    }
}

void LocalParticipant::republishAllTracks(std::function<void(std::exception_ptr)> completionHandler)
{
    auto self = std::static_pointer_cast<LocalParticipant>(shared_from_this());
    spawn([self, completionHandler](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            co_await self->republishAllTracks();
        } catch (...) {
            error = std::current_exception();
        }
        if (completionHandler)
            completionHandler(error);
    });
}

} // namespace parlane

namespace parlane {

QCoro::Task<std::shared_ptr<LocalTrackPublication>> LocalParticipant::publishCaptured(Track::Source source,
    std::optional<AnyCaptureOptions> captureOptions, std::optional<AnyTrackPublishOptions> publishOptions,
    CancelToken token)
{
    auto room = requireRoom();
    const auto roomOptions = room->state().copy().roomOptions;
    std::shared_ptr<LocalVideoTrack> track;
    if (source == Track::Source::camera) {
        const auto options = captureOptionsOf<CameraCaptureOptions>(captureOptions)
                                 .value_or(roomOptions.defaultCameraCaptureOptions);
        track = createCameraTrack(
            std::string(Track::cameraName), options, roomOptions.reportRemoteTrackStatistics);
    } else {
        const std::shared_ptr<MacOSDisplay> display = co_await MacOSScreenCaptureListing::mainDisplaySource();
        const auto options = captureOptionsOf<ScreenShareCaptureOptions>(captureOptions)
                                 .value_or(roomOptions.defaultScreenShareCaptureOptions);
        track = createMacOSScreenShareTrack(
            Track::screenShareVideoName, display, options, roomOptions.reportRemoteTrackStatistics);
    }
    co_return co_await _publish(track, publishOptions, token);
}

} // namespace parlane
