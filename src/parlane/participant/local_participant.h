#pragma once

// This client as a room member: publishing and unpublishing its tracks, data packets,
// metadata and subscription permissions, source toggles and republishing.

#include "parlane/datastream/outgoing_stream_manager.h"
#include "parlane/participant/participant.h"
#include "parlane/rpc/rpc_server.h"
#include "parlane/support/cancel_token.h"
#include "parlane/support/completion_form.h"
#include "parlane/types/audio_options.h"
#include "parlane/types/audio_types.h"
#include "parlane/types/data_publish_options.h"
#include "parlane/types/video_options.h"
#include "zadivur_rtc.pb.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parlane {

class LocalTrackPublication;
class LocalAudioTrack;
class LocalVideoTrack;

/// Capture options of any source.
using AnyCaptureOptions = std::variant<AudioCaptureOptions, CameraCaptureOptions, ScreenShareCaptureOptions>;

class LocalParticipant : public Participant {
public:
    /// The room's own member: no sid and no identity until the server's first description.
    static std::shared_ptr<LocalParticipant> create(std::weak_ptr<Room> room);
    ~LocalParticipant() override;

    using Participant::set;
    /// Applies the description, then tells the server the local mute state where it disagrees.
    void set(const zadivur::ParticipantInfo& info, ConnectionState connectionState) override;
    /// Also tells the delegates of a change; false (nothing applied) once the room is gone.
    bool set(const ParticipantPermissions& permissions) override;
    /// Also true while the room's pre-connect buffer records.
    bool isMicrophoneEnabled() const override;

    std::vector<std::shared_ptr<LocalTrackPublication>> localAudioTracks() const;
    std::vector<std::shared_ptr<LocalTrackPublication>> localVideoTracks() const;
    /// The server announced its publishable codecs at join.
    bool isFastPublishMode() const;

    // Publishing (one at a time per participant).
    virtual QCoro::Task<std::shared_ptr<LocalTrackPublication>> publish(
        std::shared_ptr<LocalAudioTrack> audioTrack, std::optional<AudioPublishOptions> options = {},
        CancelToken token = {});
    virtual QCoro::Task<std::shared_ptr<LocalTrackPublication>> publish(
        std::shared_ptr<LocalVideoTrack> videoTrack, std::optional<VideoPublishOptions> options = {},
        CancelToken token = {});
    /// The publish path itself, outside the serial runner.
    QCoro::Task<std::shared_ptr<LocalTrackPublication>> _publish(
        std::shared_ptr<Track> track, std::optional<AnyTrackPublishOptions> options, CancelToken token = {});

    virtual QCoro::Task<void> unpublish(std::shared_ptr<TrackPublication> publication, bool notify = true);
    QCoro::Task<void> unpublishAll(bool notify) override;

    // Data packets.
    virtual QCoro::Task<void> publish(QByteArray data, std::optional<DataPublishOptions> options = {});
    virtual QCoro::Task<void> publishDtmf(std::uint32_t code, std::string digit);
    void publish(QByteArray data, std::optional<DataPublishOptions> options,
        std::function<void(std::exception_ptr)> completionHandler);

    // Data streams (local_participant_streams.cpp): to the options' destinations, else the room.
    QCoro::Task<TextStreamInfo> sendText(std::string text, std::string topic);
    virtual QCoro::Task<TextStreamInfo> sendText(std::string text, StreamTextOptions options);
    QCoro::Task<ByteStreamInfo> sendFile(QUrl url, std::string topic);
    virtual QCoro::Task<ByteStreamInfo> sendFile(QUrl url, StreamByteOptions options);
    QCoro::Task<std::shared_ptr<TextStreamWriter>> streamText(std::string topic);
    virtual QCoro::Task<std::shared_ptr<TextStreamWriter>> streamText(StreamTextOptions options);
    QCoro::Task<std::shared_ptr<ByteStreamWriter>> streamBytes(std::string topic);
    virtual QCoro::Task<std::shared_ptr<ByteStreamWriter>> streamBytes(StreamByteOptions options);
    /// Completion-callback forms of the stream operations above.
    void sendText(std::string text, std::string topic, CompletionHandler<TextStreamInfo> completion);
    void sendText(std::string text, StreamTextOptions options, CompletionHandler<TextStreamInfo> completion);
    void sendFile(QUrl url, std::string topic, CompletionHandler<ByteStreamInfo> completion);
    void sendFile(QUrl url, StreamByteOptions options, CompletionHandler<ByteStreamInfo> completion);
    void streamText(std::string topic, CompletionHandler<std::shared_ptr<TextStreamWriter>> completion);
    void streamText(
        StreamTextOptions options, CompletionHandler<std::shared_ptr<TextStreamWriter>> completion);
    void streamBytes(std::string topic, CompletionHandler<std::shared_ptr<ByteStreamWriter>> completion);
    void streamBytes(
        StreamByteOptions options, CompletionHandler<std::shared_ptr<ByteStreamWriter>> completion);

    // Participant calls: the callee's answer or its RpcError; times in seconds.
    QCoro::Task<std::string> performRpc(ParticipantIdentity destinationIdentity, std::string method,
        std::string payload, double responseTimeout, double maxRoundTripLatency);
    /// Never fails: without a room nothing happens; a second handler's refusal is logged.
    void registerRpcMethod(const std::string& method, RpcServerManager::Handler handler);
    void unregisterRpcMethod(const std::string& method);
    /// Completion-callback forms of performRpc and unregisterRpcMethod.
    void performRpc(ParticipantIdentity destinationIdentity, std::string method, std::string payload,
        double responseTimeout, double maxRoundTripLatency, CompletionHandler<std::string> completion);
    void unregisterRpcMethod(const std::string& method, std::function<void()> completion);

    // Own metadata and subscription permissions.
    virtual QCoro::Task<void> setTrackSubscriptionPermissions(
        bool allParticipantsAllowed, std::vector<ParticipantTrackPermission> trackPermissions = {});
    virtual QCoro::Task<void> setMetadata(std::string metadata);
    virtual QCoro::Task<void> setName(std::string name);
    virtual QCoro::Task<void> setAttributes(std::map<std::string, std::string> attributes);
    virtual QCoro::Task<void> sendTrackSubscriptionPermissions();
    bool allParticipantsAllowed() const;
    std::vector<ParticipantTrackPermission> trackPermissions() const;

    // Server-driven codec and layer changes.
    virtual void _set(
        const std::vector<zadivur::SubscribedQuality>& subscribedQualities, const TrackSid& trackSid);
    QCoro::Task<void> publish(
        zadivur::SubscribedCodec additionalVideoCodec, std::shared_ptr<TrackPublication> publication);
    std::vector<zadivur::TrackPublishedResponse> publishedTracksInfo() const;

    // Source toggles.
    QCoro::Task<std::shared_ptr<LocalTrackPublication>> set(Track::Source source, bool enabled,
        std::optional<AnyCaptureOptions> captureOptions = {},
        std::optional<AnyTrackPublishOptions> publishOptions = {});
    QCoro::Task<std::shared_ptr<LocalTrackPublication>> setCamera(bool enabled,
        std::optional<CameraCaptureOptions> captureOptions = {},
        std::optional<VideoPublishOptions> publishOptions = {});
    QCoro::Task<std::shared_ptr<LocalTrackPublication>> setMicrophone(bool enabled,
        std::optional<AudioCaptureOptions> captureOptions = {},
        std::optional<AudioPublishOptions> publishOptions = {});
    QCoro::Task<std::shared_ptr<LocalTrackPublication>> setScreenShare(bool enabled);
    void setMicrophone(bool enabled, std::optional<AudioCaptureOptions> captureOptions,
        std::optional<AudioPublishOptions> publishOptions,
        std::function<void(std::shared_ptr<LocalTrackPublication>, std::exception_ptr)> completionHandler);
    /// Unpublishes every local track and publishes the unmuted ones again with their last options.
    QCoro::Task<void> republishAllTracks();
    void republishAllTracks(std::function<void(std::exception_ptr)> completionHandler);

    /// Whether the audio engine can record, as publishing reads it (the audio manager's availability;
    /// process-wide, defaults to available).
    static AudioEngineAvailability audioEngineAvailability();
    static void setAudioEngineAvailability(AudioEngineAvailability availability);

protected:
    const char* className() const override { return "LocalParticipant"; }

private:
    /// Queues `_publish` on the publish runner (both track kinds' publish()).
    QCoro::Task<std::shared_ptr<LocalTrackPublication>> publishQueued(
        std::shared_ptr<Track> track, std::optional<AnyTrackPublishOptions> options, CancelToken token);
    explicit LocalParticipant(std::weak_ptr<Room> room);
    void checkPermissions(const Track& track) const;
    /// Creates, and publishes, a camera or screen-share track with its capturer.
    QCoro::Task<std::shared_ptr<LocalTrackPublication>> publishCaptured(Track::Source source,
        std::optional<AnyCaptureOptions> captureOptions, std::optional<AnyTrackPublishOptions> publishOptions,
        CancelToken token);

    mutable std::mutex m_permissionsMutex;
    bool m_allParticipantsAllowed = true;
    std::vector<ParticipantTrackPermission> m_trackPermissions;
};

} // namespace parlane
