#include "parlane/audio/player_node_pool.h"

#include "parlane/support/parlane_error.h"
#include "parlane/support/serial_queue.h"

#include <optional>

namespace parlane {

/// A playback of one slot; it holds the pool weakly (nothing happens once the pool is gone).
class PoolPlayback : public SoundPlayback {
public:
    PoolPlayback(std::weak_ptr<AudioPlayerNodePool> pool,
        std::shared_ptr<kovra::webrtc::AudioPlayerNode> node, std::size_t index, std::uint64_t generation)
        : m_pool(std::move(pool))
        , m_node(std::move(node))
        , m_index(index)
        , m_generation(generation)
    {
    }
    bool isPlaying() const override
    {
        auto node = m_node.lock();
        return node && node->isPlaying();
    }
    void stop() override
    {
        if (auto pool = m_pool.lock())
            pool->stopSlot(m_index, m_generation);
    }

private:
    std::weak_ptr<AudioPlayerNodePool> m_pool;
    std::weak_ptr<kovra::webrtc::AudioPlayerNode> m_node;
    const std::size_t m_index;
    const std::uint64_t m_generation;
};

std::shared_ptr<AudioPlayerNodePool> AudioPlayerNodePool::create(std::size_t poolSize)
{
    return std::shared_ptr<AudioPlayerNodePool>(new AudioPlayerNodePool(poolSize));
}

AudioPlayerNodePool::AudioPlayerNodePool(std::size_t poolSize)
    : m_size(poolSize)
    , m_mixer(std::make_shared<kovra::webrtc::AudioMixerNode>())
    , m_executionQueue(std::make_shared<SerialQueue>("audio.playerNodePool.queue"))
    , m_stopQueue(std::make_shared<SerialQueue>("audio.playerNodePool.stop"))
    , m_items(poolSize)
{
    for (auto& item : m_items)
        item.node = std::make_shared<kovra::webrtc::AudioPlayerNode>();
}

AudioPlayerNodePool::~AudioPlayerNodePool() = default;

std::vector<std::shared_ptr<kovra::webrtc::AudioPlayerNode>> AudioPlayerNodePool::playerNodes() const
{
    // The nodes never change after creation; only the slot states need the queue.
    std::vector<std::shared_ptr<kovra::webrtc::AudioPlayerNode>> nodes;
    nodes.reserve(m_items.size());
    for (const auto& item : m_items)
        nodes.push_back(item.node);
    return nodes;
}

void AudioPlayerNodePool::setMaximumFramesToRender(std::uint32_t frames)
{
    m_executionQueue->sync([&] {
        m_mixer->setMaximumFramesToRender(frames);
        for (const auto& item : m_items)
            item.node->setMaximumFramesToRender(frames);
    });
}

std::shared_ptr<SoundPlayback> AudioPlayerNodePool::play(
    const kovra::platform::AudioPcmBuffer& buffer, bool loop)
{
    std::optional<std::size_t> taken;
    std::uint64_t generation = 0;
    std::shared_ptr<kovra::webrtc::AudioPlayerNode> node;
    std::weak_ptr<AudioPlayerNodePool> weak = weak_from_this();
    m_executionQueue->sync([&] {
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            if (m_items[i].state != SlotState::idle)
                continue;
            auto& item = m_items[i];
            item.state = SlotState::inUse;
            generation = ++item.generation;
            taken = i;
            node = item.node;
            node->setVolume(1.0f);
            node->setPan(0.0f);
            kovra::webrtc::AudioPlayerNode::Completion done;
            if (!loop) {
                done = [weak, i, generation] {
                    if (auto pool = weak.lock())
                        pool->m_executionQueue->async([weak, i, generation] {
                            if (auto alive = weak.lock())
                                alive->releaseCompletedSlot(i, generation);
                        });
                };
            }
            node->schedule(buffer, loop, std::move(done));
            node->play();
            return;
        }
    });
    if (!taken)
        throw ParlaneError(ParlaneErrorType::audioEngine, "No available player nodes");
    return std::make_shared<PoolPlayback>(weak, node, *taken, generation);
}

void AudioPlayerNodePool::releaseCompletedSlot(std::size_t index, std::uint64_t generation)
{
    // On the execution queue.
    if (index < m_items.size() && m_items[index].generation == generation)
        m_items[index].state = SlotState::idle;
}

void AudioPlayerNodePool::stopSlot(std::size_t index, std::uint64_t generation)
{
    std::optional<std::uint64_t> stopping;
    m_executionQueue->sync([&] {
        if (index >= m_items.size() || m_items[index].generation != generation)
            return;
        m_items[index].state = SlotState::stopping;
        stopping = ++m_items[index].generation;
    });
    if (!stopping)
        return; // superseded or already stopped
    // The generation travels with the stop: if a pool stop or reset freed the slot and a newer play
    // took it in between, the node now belongs to that playback and is left alone. The check and
    // the node's stop run together on the execution queue (a node stop here only drops its queue,
    // and its completions only post), so no play can come between them.
    std::weak_ptr<AudioPlayerNodePool> weak = weak_from_this();
    m_stopQueue->sync([&] {
        auto pool = weak.lock();
        if (!pool)
            return;
        pool->m_executionQueue->sync([&] {
            auto& item = pool->m_items[index];
            if (item.state != SlotState::stopping || item.generation != *stopping)
                return;
            item.node->stop();
            item.state = SlotState::idle;
        });
    });
}

void AudioPlayerNodePool::stopAll(bool reset)
{
    m_executionQueue->sync([&] {
        for (auto& item : m_items) {
            if (reset)
                item.node->reset();
            else
                item.node->stop();
            item.state = SlotState::idle;
            ++item.generation;
        }
    });
}

void AudioPlayerNodePool::stop()
{
    stopAll(false);
}

void AudioPlayerNodePool::reset()
{
    stopAll(true);
}

void AudioPlayerNodePool::attach(kovra::webrtc::AudioEngine& engine)
{
    for (const auto& node : playerNodes())
        engine.attach(node);
}

void AudioPlayerNodePool::connect(const std::shared_ptr<kovra::webrtc::AudioMixerNode>& target)
{
    for (const auto& node : playerNodes())
        m_mixer->connect(node);
    if (auto old = m_target.lock(); old && old != target)
        old->disconnect(m_mixer);
    if (target)
        target->connect(m_mixer);
    m_target = target;
}

void AudioPlayerNodePool::detach(kovra::webrtc::AudioEngine& engine)
{
    for (const auto& node : playerNodes()) {
        node->stop();
        engine.detach(node);
    }
    if (auto target = m_target.lock())
        target->disconnect(m_mixer);
    m_target.reset();
}

std::shared_ptr<kovra::webrtc::AudioEngine> AudioPlayerNodePool::engine() const
{
    return m_items.empty() ? nullptr : m_items.front().node->engine();
}

AudioPlayerNodePool::SlotState AudioPlayerNodePool::slotState(std::size_t index) const
{
    SlotState state = SlotState::idle;
    m_executionQueue->sync([&] { state = m_items.at(index).state; });
    return state;
}

std::uint64_t AudioPlayerNodePool::generation(std::size_t index) const
{
    std::uint64_t generation = 0;
    m_executionQueue->sync([&] { generation = m_items.at(index).generation; });
    return generation;
}

} // namespace parlane
