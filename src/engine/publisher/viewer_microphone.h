// A viewer's microphone played on the host: only the leg's attributed primary viewers count (never
// another host leg, a QA session or a probe); their subscribed audio is muted on the host's own
// speakers and handed to the receiver, which measures it and writes copies, on its own serial
// queue, to the microphone output ("Kovra Mic", or the WAV probe of KOVRA_MIC_WAV).
#pragma once

#include "engine/admission/session_admission.h"
#include "engine/publisher/kovra_mic_output.h"
#include "parlane/core/room_delegate.h"
#include "parlane/support/serial_queue.h"
#include "parlane/track/audio_renderer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace parlane {
class RemoteAudioTrack;
}

namespace kovra {

namespace ViewerMic {
/// Whether this participant's audio may reach the host's microphone.
bool accepts(const std::string& identity, const std::optional<std::string>& metadata,
    const ParticipantAttributes& attributes);
/// 20 × log10(value), or -120 at or below 0.0000001.
double decibels(double value);
/// "viewer mic: signal rms -20.0 dBFS peak -14.0 dBFS (96000 frames)".
std::string levelLine(double rms, double peak, std::int64_t frames);
} // namespace ViewerMic

/// The renderer of a viewer's microphone track. Buffers are measured and copied on the renderer's
/// thread and written, in order, on the queue "kovra.viewermic", where every call into the output
/// runs. Create with make_shared.
class ViewerMicrophoneReceiver : public parlane::AudioRenderer,
                                 public std::enable_shared_from_this<ViewerMicrophoneReceiver> {
public:
    using Log = std::function<void(const std::string&)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Level {
        double rms = 0;
        double peak = 0;
        std::int64_t frames = 0;
    };

    explicit ViewerMicrophoneReceiver(Log log, Clock clock = {});
    /// Replaces the output; the old one is stopped on the queue after what is queued for it, the new
    /// one started with the next buffer's format.
    void setOutput(std::shared_ptr<KovraMicOutput> output);
    /// Leaves the track, stops the output on the queue and logs "viewer mic: stopped".
    void detach(const std::shared_ptr<parlane::RemoteAudioTrack>& track);
    void render(const platform::AudioPcmBuffer& pcmBuffer) override;
    /// The current report window; none while it holds no frames.
    std::optional<Level> levelReport() const;
    /// Waits until everything queued so far has run. Not from the queue itself.
    void settle();

    /// Seconds between level lines.
    static constexpr double reportEvery = 2.0;

private:
    void deliver(bool first, const std::shared_ptr<KovraMicOutput>& output,
        const std::shared_ptr<platform::AudioPcmBuffer>& copy);

    parlane::SerialQueue queue_ { "kovra.viewermic" };
    mutable std::mutex lock_;
    std::shared_ptr<KovraMicOutput> output_;
    std::optional<platform::AudioFormat> startedFormat_;
    std::int64_t frameCount_ = 0;
    double sumSquares_ = 0;
    float peak_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastReport_; // none: the distant past
    const Log log_;
    const Clock clock_;
    // On the queue only.
    std::uint64_t droppedLogged_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastDropLine_;
};

/// The leg's room delegate for subscribed viewer microphones.
class ViewerMicRouter : public parlane::RoomDelegate {
public:
    /// `makeOutput`: the output for a newly subscribed microphone (none: nothing is played).
    ViewerMicRouter(
        ViewerMicrophoneReceiver::Log log, std::function<std::shared_ptr<KovraMicOutput>()> makeOutput);
    /// The host's own choice: the WAV probe when KOVRA_MIC_WAV is set, else the device when the
    /// sound server offers it, else none (logged).
    static std::shared_ptr<KovraMicOutput> standardOutput(const ViewerMicrophoneReceiver::Log& log);

    void roomParticipantDidSubscribeTrack(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::shared_ptr<parlane::RemoteTrackPublication>&) override;
    void roomParticipantDidUnsubscribeTrack(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::shared_ptr<parlane::RemoteTrackPublication>&) override;
    const std::shared_ptr<ViewerMicrophoneReceiver>& receiver() const { return receiver_; }
    /// Marks the entry of each room callback (with its name) for the leg's deaf watch; the function
    /// it returns marks the exit. Set before the router is added to a room.
    using Bracket = std::function<std::function<void()>(const std::string& name)>;
    void setCallbackBracket(Bracket enter);

private:
    Bracket enter_;
    ViewerMicrophoneReceiver::Log log_;
    std::function<std::shared_ptr<KovraMicOutput>()> makeOutput_;
    std::mutex lock_;
    std::map<std::string, std::weak_ptr<parlane::RemoteAudioTrack>>
        tracks_; // the one playing, by publication
    const std::shared_ptr<ViewerMicrophoneReceiver> receiver_;
};

} // namespace kovra
