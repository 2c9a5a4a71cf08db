#include "engine/publisher/viewer_microphone.h"

#include "parlane/participant/remote_participant.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/track/remote_audio_track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kovra {

namespace ViewerMic {

bool accepts(const std::string& identity, const std::optional<std::string>& metadata,
    const ParticipantAttributes& attributes)
{
    if (identity.empty() || SessionAdmission::isHostLeg(identity)
        || SessionAdmission::isProbe(identity, attributes))
        return false;
    return SessionAdmission::kind(identity, metadata, attributes) == SessionKind::primary;
}

double decibels(double value)
{
    return value <= 0.0000001 ? -120.0 : 20.0 * std::log10(value);
}

std::string levelLine(double rms, double peak, std::int64_t frames)
{
    const double rmsLevel = decibels(rms);
    char line[160];
    std::snprintf(line, sizeof line, "viewer mic: %s rms %.1f dBFS peak %.1f dBFS (%d frames)",
        rmsLevel > -60.0 ? "signal" : "silence", rmsLevel, decibels(peak), int(frames));
    return line;
}

} // namespace ViewerMic

namespace {

// Sum of squared samples over every channel and frame, and the largest absolute sample.
std::pair<double, float> measure(const platform::AudioPcmBuffer& buffer)
{
    const auto& f = buffer.format();
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t values = f.interleaved ? frames * f.channelCount : frames;
    double sum = 0;
    float peak = 0;
    for (std::uint32_t a = 0; a < buffer.arrayCount(); ++a) {
        if (const float* samples = buffer.floatChannelData(a)) {
            for (std::uint32_t i = 0; i < values; ++i) {
                sum += double(samples[i]) * samples[i];
                peak = std::max(peak, std::fabs(samples[i]));
            }
        } else if (const std::int16_t* ints = buffer.int16ChannelData(a)) {
            for (std::uint32_t i = 0; i < values; ++i) {
                const float v = float(ints[i]) / 32768.0f;
                sum += double(v) * v;
                peak = std::max(peak, std::fabs(v));
            }
        } else {
            return { 0.0, 0.0f };
        }
    }
    return { sum, peak };
}

// Same format, capacity and length; the bytes of every array both hold.
std::shared_ptr<platform::AudioPcmBuffer> copyOf(const platform::AudioPcmBuffer& source)
{
    auto copy = platform::AudioPcmBuffer::create(source.format(), source.frameCapacity());
    if (!copy)
        return nullptr;
    copy->setFrameLength(source.frameLength());
    const size_t bytes = size_t(source.frameCapacity())
        * size_t(platform::bytesPerSample(source.format().commonFormat))
        * (source.format().interleaved ? source.format().channelCount : 1);
    for (std::uint32_t a = 0; a < std::min(source.arrayCount(), copy->arrayCount()); ++a) {
        const void* from = source.rawChannelData(a);
        void* to = copy->rawChannelData(a);
        if (from && to)
            std::memcpy(to, from, bytes);
    }
    return copy;
}

} // namespace

// ---- receiver

ViewerMicrophoneReceiver::ViewerMicrophoneReceiver(Log log, Clock clock)
    : log_(log ? std::move(log) : Log([](const std::string&) {}))
    , clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

void ViewerMicrophoneReceiver::setOutput(std::shared_ptr<KovraMicOutput> output)
{
    std::shared_ptr<KovraMicOutput> old;
    {
        std::lock_guard guard(lock_);
        old = std::exchange(output_, std::move(output));
        startedFormat_.reset();
    }
    if (old)
        queue_.async([old] { old->stop(); });
}

void ViewerMicrophoneReceiver::detach(const std::shared_ptr<parlane::RemoteAudioTrack>& track)
{
    if (track)
        track->removeAudioRenderer(shared_from_this());
    std::shared_ptr<KovraMicOutput> old;
    {
        std::lock_guard guard(lock_);
        old = std::exchange(output_, nullptr);
        startedFormat_.reset();
    }
    if (old)
        queue_.async([old] { old->stop(); });
    log_("viewer mic: stopped");
}

void ViewerMicrophoneReceiver::render(const platform::AudioPcmBuffer& pcmBuffer)
{
    const std::uint32_t n = pcmBuffer.frameLength();
    if (n == 0)
        return;
    const auto [sum, bufferPeak] = measure(pcmBuffer);
    const std::uint32_t channels = pcmBuffer.format().channelCount;
    const double energy = channels ? sum / double(channels) : 0.0;

    std::shared_ptr<KovraMicOutput> output;
    bool first = false;
    bool due = false;
    double rms = 0;
    float peak = 0;
    std::int64_t frames = 0;
    {
        std::lock_guard guard(lock_);
        frameCount_ += n;
        sumSquares_ += energy;
        peak_ = std::max(peak_, bufferPeak);
        output = output_;
        if (output && !startedFormat_) {
            startedFormat_ = pcmBuffer.format();
            first = true;
        }
        const auto now = clock_();
        due = !lastReport_ || std::chrono::duration<double>(now - *lastReport_).count() >= reportEvery;
        if (due)
            lastReport_ = now;
        rms = frameCount_ >= 1 ? std::sqrt(sumSquares_ / double(frameCount_)) : 0.0;
        peak = peak_;
        frames = frameCount_;
        if (due) {
            frameCount_ = 0;
            sumSquares_ = 0;
            peak_ = 0;
        }
    }
    if (output) {
        auto copy = copyOf(pcmBuffer);
        if (!copy)
            return;
        std::weak_ptr<ViewerMicrophoneReceiver> weak = weak_from_this();
        queue_.async([weak, first, output, copy] {
            if (auto self = weak.lock())
                self->deliver(first, output, copy);
        });
    }
    if (due)
        log_(ViewerMic::levelLine(rms, peak, frames));
}

void ViewerMicrophoneReceiver::deliver(bool first, const std::shared_ptr<KovraMicOutput>& output,
    const std::shared_ptr<platform::AudioPcmBuffer>& copy)
{
    if (first) {
        try {
            output->start(copy->format());
        } catch (const std::exception& error) {
            log_(std::string("viewer mic: output start failed: ") + error.what());
            return;
        }
        log_("viewer mic: " + output->whereItWent());
    }
    output->write(*copy);
    // Audio the device could not take in time (the two clocks drifting apart) is said at most
    // once per report window.
    const std::uint64_t dropped = output->droppedFrames();
    const auto now = clock_();
    if (dropped > droppedLogged_
        && (!lastDropLine_ || std::chrono::duration<double>(now - *lastDropLine_).count() >= reportEvery)) {
        log_("viewer mic: dropped " + std::to_string(dropped - droppedLogged_)
            + " frames the device could not take in time (" + std::to_string(dropped) + " in all)");
        droppedLogged_ = dropped;
        lastDropLine_ = now;
    }
}

std::optional<ViewerMicrophoneReceiver::Level> ViewerMicrophoneReceiver::levelReport() const
{
    std::lock_guard guard(lock_);
    if (frameCount_ == 0)
        return std::nullopt;
    return Level { std::sqrt(sumSquares_ / double(frameCount_)), double(peak_), frameCount_ };
}

void ViewerMicrophoneReceiver::settle()
{
    queue_.sync([] {});
}

// ---- router

ViewerMicRouter::ViewerMicRouter(
    ViewerMicrophoneReceiver::Log log, std::function<std::shared_ptr<KovraMicOutput>()> makeOutput)
    : log_(std::move(log))
    , makeOutput_(std::move(makeOutput))
    , receiver_(std::make_shared<ViewerMicrophoneReceiver>(log_))
{
}

void ViewerMicRouter::setCallbackBracket(Bracket enter)
{
    enter_ = std::move(enter);
}

namespace {

// Holds a router callback inside the deaf bracket until it returns, by whatever road.
class Bracketed {
public:
    Bracketed(const ViewerMicRouter::Bracket& enter, const std::string& name)
        : exit_(enter ? enter(name) : nullptr)
    {
    }
    ~Bracketed()
    {
        if (exit_)
            exit_();
    }
    Bracketed(const Bracketed&) = delete;
    Bracketed& operator=(const Bracketed&) = delete;

private:
    std::function<void()> exit_;
};

} // namespace

std::shared_ptr<KovraMicOutput> ViewerMicRouter::standardOutput(const ViewerMicrophoneReceiver::Log& log)
{
    if (auto wav = WavProbeMicOutput::fromEnvironment())
        return wav;
    if (KovraMicDeviceLookup::isInstalled())
        return std::make_shared<KovraMicDeviceOutput>();
    log("viewer mic: received, but the \"Kovra Mic\" device is not installed on this computer, so no app here can "
        "hear it yet");
    return nullptr;
}

void ViewerMicRouter::roomParticipantDidSubscribeTrack(parlane::Room&,
    const std::shared_ptr<parlane::RemoteParticipant>& participant,
    const std::shared_ptr<parlane::RemoteTrackPublication>& publication)
{
    const Bracketed bracket(enter_, "didSubscribeTrack");
    auto audio
        = publication ? std::dynamic_pointer_cast<parlane::RemoteAudioTrack>(publication->track()) : nullptr;
    if (!audio || !participant)
        return;
    const std::string identity
        = participant->identity() ? participant->identity()->stringValue() : std::string();
    // Only the leg's own attributed primary viewers speak into the host's microphone: another host
    // leg, a QA session or a probe may subscribe audio too, and must not reach apps recording it.
    if (!ViewerMic::accepts(identity, participant->metadata(), participant->attributes())) {
        log_("viewer mic: " + (identity.empty() ? std::string("?") : identity)
            + "'s audio is not played into the microphone (not a primary viewer)");
        return;
    }
    // Heard through the microphone only, never on the host's speakers: muted first, whatever
    // happens below, and again for every new track object a publication gets.
    audio->setVolume(0);
    // One voice at a time: the newest microphone replaces the one playing (two tracks written into
    // one output would garble both); the one replaced stays muted.
    std::vector<std::shared_ptr<parlane::RemoteAudioTrack>> replaced;
    {
        std::lock_guard guard(lock_);
        const std::string sid = publication->sid().stringValue();
        if (const auto taken = tracks_.find(sid); taken != tracks_.end() && taken->second.lock() == audio)
            return;
        for (const auto& [_, track] : tracks_)
            if (auto old = track.lock())
                replaced.push_back(old);
        tracks_.clear();
        tracks_[sid] = audio;
    }
    for (const auto& old : replaced)
        old->removeAudioRenderer(receiver_);
    log_("viewer mic: track from " + identity);
    if (auto output = makeOutput_ ? makeOutput_() : nullptr)
        receiver_->setOutput(std::move(output));
    audio->addAudioRenderer(receiver_);
    log_("viewer mic: receiving (host playout muted)");
}

void ViewerMicRouter::roomParticipantDidUnsubscribeTrack(parlane::Room&,
    const std::shared_ptr<parlane::RemoteParticipant>&,
    const std::shared_ptr<parlane::RemoteTrackPublication>& publication)
{
    const Bracketed bracket(enter_, "didUnsubscribeTrack");
    // The publication may have let go of its track by now: the one taken at subscription is used.
    if (!publication)
        return;
    std::shared_ptr<parlane::RemoteAudioTrack> audio;
    {
        std::lock_guard guard(lock_);
        const auto taken = tracks_.find(publication->sid().stringValue());
        if (taken == tracks_.end())
            return;
        audio = taken->second.lock();
        tracks_.erase(taken);
    }
    receiver_->detach(audio);
}

} // namespace kovra
