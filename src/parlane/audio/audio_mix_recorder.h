// Mixes any number of sources (buffers, WAV files, remote tracks as renderers) into one WAV file,
// rendering its own engine block by block on a timer.
#pragma once

#include "parlane/audio/audio_converter.h"
#include "parlane/track/audio_renderer.h"
#include "webrtc/audio_device_module.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlane {

class SerialQueue;
class WavFileWriter;

/// A player input of the recorder's mixer; converts what it is given to the recorder's format.
/// Thread-safe. Also a renderer, so a remote track's audio can be recorded.
class AudioMixRecorderSource : public AudioRenderer {
public:
    AudioMixRecorderSource(
        kovra::platform::AudioFormat processingFormat, std::shared_ptr<kovra::webrtc::AudioPlayerNode> node);
    ~AudioMixRecorderSource() override;

    void scheduleBuffer(const kovra::platform::AudioPcmBuffer& buffer);
    /// The whole WAV file at once; throws what reading it throws.
    void scheduleFile(const std::string& path);
    /// Starts the node when its engine runs and it is not playing yet.
    void play();
    void render(const kovra::platform::AudioPcmBuffer& pcmBuffer) override { scheduleBuffer(pcmBuffer); }
    void cleanup();
    const std::shared_ptr<kovra::webrtc::AudioPlayerNode>& playerNode() const { return m_node; }
    /// Converters made so far (one per change of input format).
    int convertersMade() const;

private:
    const kovra::platform::AudioFormat m_format;
    const std::shared_ptr<kovra::webrtc::AudioPlayerNode> m_node;
    mutable std::mutex m_mutex;
    std::unique_ptr<AudioConverter> m_converter;
    int m_convertersMade = 0;
};

class AudioMixRecorder {
public:
    /// `fileSettings`: the stored encoding (16-bit integer or 32-bit float WAV), rate and channels.
    /// Throws ParlaneError: the file's errors; invalidState "Failed to create PCM buffer".
    AudioMixRecorder(const std::string& filePath, const kovra::platform::AudioFormat& fileSettings,
        std::uint32_t frameCount);
    ~AudioMixRecorder();

    bool isRecording() const;
    std::vector<std::shared_ptr<AudioMixRecorderSource>> sources() const;
    void start();
    /// Returns after the blocks rendered before it have been written and the file is closed.
    void stop();
    std::shared_ptr<AudioMixRecorderSource> addSource();
    void removeAllSources();

    const kovra::platform::AudioFormat& processingFormat() const { return m_format; }
    /// Seconds between render cycles: frameCount / rate.
    double renderInterval() const { return double(m_maxFrameCount) / m_format.sampleRate; }
    std::uint64_t framesWritten() const { return m_framesWritten; }
    /// Cycles dropped because every render buffer was still waiting for its write.
    std::uint64_t droppedCycles() const { return m_droppedCycles; }

private:
    void renderCycle();
    void timerLoop();

    kovra::platform::AudioFormat m_format;
    const std::uint32_t m_maxFrameCount;
    const std::shared_ptr<kovra::webrtc::AudioEngine> m_engine;
    const std::shared_ptr<SerialQueue> m_renderQueue, m_writeQueue;
    mutable std::mutex m_mutex; // sources, render buffers, the file and the timer
    std::vector<std::shared_ptr<AudioMixRecorderSource>> m_sources;
    std::vector<std::shared_ptr<kovra::platform::AudioPcmBuffer>> m_freeBuffers;
    std::shared_ptr<WavFileWriter> m_file;
    std::thread m_timer;
    std::condition_variable m_timerWake;
    bool m_timerRunning = false;
    std::atomic<std::uint64_t> m_framesWritten { 0 }, m_droppedCycles { 0 };
};

} // namespace parlane
