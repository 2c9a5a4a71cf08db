// PreConnectAudioBuffer: records the microphone before the room is connected and, once the
// microphone track is published and an agent is active, sends what was recorded (and what follows
// until the agent subscribes) to that agent as one byte stream on "pl.agent.pre-connect-audio-buffer".
#pragma once

#include "parlane/core/room_delegate.h"
#include "parlane/datastream/stream_types.h"
#include "parlane/support/async_completer.h"
#include "parlane/support/state_sync.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/track_types.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

class ByteChunkStream;
class LocalAudioTrackRecorder;
class Room;

/// Held by std::shared_ptr (create()); registered with its room weakly while recording. Thread-safe.
class PreConnectAudioBuffer : public RoomDelegate,
                              public std::enable_shared_from_this<PreConnectAudioBuffer> {
public:
    using ErrorHandler = std::function<void(std::exception_ptr)>;

    struct Constants {
        static constexpr int64_t maxSize = 10 * 1024 * 1024;
        static constexpr int64_t sampleRate = 24000;
        static constexpr double timeout = 10.0;
    };
    static constexpr const char* dataTopic = "pl.agent.pre-connect-audio-buffer";

    static std::shared_ptr<PreConnectAudioBuffer> create(
        const std::shared_ptr<Room>& room, ErrorHandler onError = nullptr);
    ~PreConnectAudioBuffer() override;

    /// NaN or infinite: 10 s; 0 or less: 0; above one day: one day.
    static double clampTimeout(double seconds);

    std::shared_ptr<Room> room() const;
    std::shared_ptr<LocalAudioTrackRecorder> recorder() const;
    void setErrorHandler(ErrorHandler onError);

    /// Starts recording (with `recorder`, or a new microphone track and recorder of 16-bit mono
    /// 24 kHz); stops with flush when the clamped time-out elapses first.
    QCoro::Task<void> startRecording(
        double timeout = Constants::timeout, std::shared_ptr<LocalAudioTrackRecorder> recorder = nullptr);
    void stopRecording(bool flush);

    /// Sends the buffered audio under the recorder's track id to `agents` (empty: nothing).
    QCoro::Task<void> sendAudioData(
        std::shared_ptr<Room> room, std::vector<ParticipantIdentity> agents, std::string topic = dataTopic);
    /// The send itself; absent `agents`: the first active agent, waiting for one when needed.
    QCoro::Task<void> sendAudioData(std::shared_ptr<Room> room, TrackSid trackSid,
        std::optional<std::vector<ParticipantIdentity>> agents, std::string topic = dataTopic);

    // Room hooks.
    void roomLocalParticipantDidPublishTrack(Room& room, const std::shared_ptr<LocalParticipant>& participant,
        const std::shared_ptr<LocalTrackPublication>& publication) override;
    void roomLocalParticipantRemoteDidSubscribeTrack(Room& room,
        const std::shared_ptr<LocalParticipant>& participant,
        const std::shared_ptr<LocalTrackPublication>& publication) override;
    void roomParticipantDidUpdateState(
        Room& room, const std::shared_ptr<Participant>& participant, ParticipantState state) override;

    explicit PreConnectAudioBuffer(const std::shared_ptr<Room>& room, ErrorHandler onError);

private:
    struct State {
        std::weak_ptr<Room> room;
        std::shared_ptr<LocalAudioTrackRecorder> recorder;
        std::shared_ptr<ByteChunkStream> audioStream;
        std::optional<AnyTaskCancellable> timeoutTask;
        ErrorHandler onError;
    };
    StateSync<State> state_;
    AsyncCompleter<ParticipantIdentity> agentCompleter_;
};

} // namespace parlane
