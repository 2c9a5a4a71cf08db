// A fixed set of player nodes feeding one mixer, from which buffers are played without making a
// node per play. Each slot carries a generation so that a completion or stop of an earlier
// playback never frees or stops a slot a later playback has taken.
#pragma once

#include "platform/audio_buffer.h"
#include "webrtc/audio_device_module.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace parlane {

class SerialQueue;

/// A sound being played.
class SoundPlayback {
public:
    virtual ~SoundPlayback() = default;
    virtual bool isPlaying() const = 0;
    /// Returns once the stop has been carried out or turned out to be moot (a newer playback
    /// holds the slot). Blocks briefly; never call it from the pool's own queues.
    virtual void stop() = 0;
};

class AudioPlayerNodePool : public std::enable_shared_from_this<AudioPlayerNodePool> {
public:
    enum class SlotState { idle, inUse, stopping };

    static std::shared_ptr<AudioPlayerNodePool> create(std::size_t poolSize);
    ~AudioPlayerNodePool();

    std::size_t poolSize() const { return m_size; }
    /// The mixer every node of the pool is connected into by the owner.
    const std::shared_ptr<kovra::webrtc::AudioMixerNode>& mixerNode() const { return m_mixer; }
    /// Sets the render limit of the mixer and then of every node in slot order (on the pool's
    /// queue, returning when done).
    void setMaximumFramesToRender(std::uint32_t frames);
    /// The nodes in slot order.
    std::vector<std::shared_ptr<kovra::webrtc::AudioPlayerNode>> playerNodes() const;

    /// Plays `buffer` on the lowest free slot (looping until stopped when `loop`). Throws
    /// ParlaneError audioEngine "No available player nodes" when every slot is taken.
    std::shared_ptr<SoundPlayback> play(const kovra::platform::AudioPcmBuffer& buffer, bool loop);
    /// Every node stopped (reset() also resets it), every slot freed, every generation advanced.
    void stop();
    void reset();

    /// The engine's side: attaches every node, then connects each into the mixer and the mixer into
    /// `target`; detach stops and detaches every node and takes the mixer off `target`.
    void attach(kovra::webrtc::AudioEngine& engine);
    void connect(const std::shared_ptr<kovra::webrtc::AudioMixerNode>& target);
    void detach(kovra::webrtc::AudioEngine& engine);
    /// Whether the mixer feeds a running engine (the nodes are attached to it).
    std::shared_ptr<kovra::webrtc::AudioEngine> engine() const;

    /// For diagnostics and tests: a slot's state and generation.
    SlotState slotState(std::size_t index) const;
    std::uint64_t generation(std::size_t index) const;

private:
    struct Item {
        std::shared_ptr<kovra::webrtc::AudioPlayerNode> node;
        SlotState state = SlotState::idle;
        std::uint64_t generation = 0;
    };
    explicit AudioPlayerNodePool(std::size_t poolSize);
    void releaseCompletedSlot(std::size_t index, std::uint64_t generation);
    void stopSlot(std::size_t index, std::uint64_t generation);
    void stopAll(bool reset);
    friend class PoolPlayback;

    const std::size_t m_size;
    const std::shared_ptr<kovra::webrtc::AudioMixerNode> m_mixer;
    const std::shared_ptr<SerialQueue> m_executionQueue, m_stopQueue;
    std::vector<Item> m_items; // on m_executionQueue only
    std::weak_ptr<kovra::webrtc::AudioMixerNode> m_target;
};

} // namespace parlane
