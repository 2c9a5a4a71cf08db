#pragma once
// Test helper: records one input device of a sound server as an application does (libpulse, one
// mono float stream at 48 kHz with 5 ms fragments), keeping every sample with the time its block
// arrived, to tell which tone it holds and when a sound began.

#include "platform/linux/pulse_connection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

class SourceRecorder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kRate = 48000;

    /// False when no server answers or it has no such source.
    bool start(const std::string& server, const std::string& source)
    {
        const auto* api = platform::pulse::Api::get();
        if (!api)
            return false;
        connection_ = std::make_unique<platform::pulse::Connection>(*api);
        if (!connection_->connect(server, "kovra test recorder"))
            return false;
        const auto& pa = connection_->pa;
        platform::pulse::Connection::Lock lock(*connection_);
        const pa_sample_spec format { PA_SAMPLE_FLOAT32LE, uint32_t(kRate), 1 };
        stream_ = pa.pa_stream_new(connection_->context, "recorder", &format, nullptr);
        if (!stream_)
            return false;
        pa.pa_stream_set_state_callback(
            stream_,
            [](pa_stream*, void* self) { static_cast<SourceRecorder*>(self)->connection_->signal(); }, this);
        pa.pa_stream_set_read_callback(
            stream_, [](pa_stream*, size_t, void* self) { static_cast<SourceRecorder*>(self)->onRead(); },
            this);
        pa_buffer_attr attr {};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = uint32_t(kRate / 200) * sizeof(float); // 5 ms
        if (pa.pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return false;
        auto state = pa.pa_stream_get_state(stream_);
        while (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED) {
            pa.pa_threaded_mainloop_wait(connection_->loop);
            state = pa.pa_stream_get_state(stream_);
        }
        return state == PA_STREAM_READY;
    }

    ~SourceRecorder() { stop(); }

    void stop()
    {
        if (!connection_ || !stream_)
            return;
        platform::pulse::Connection::Lock lock(*connection_);
        connection_->pa.pa_stream_set_read_callback(stream_, nullptr, nullptr);
        connection_->pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        connection_->pa.pa_stream_disconnect(stream_);
        connection_->pa.pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    /// The amplitude of the `hz` component in the newest 100 ms (Goertzel); 0 before 100 ms came.
    double amplitude(double hz)
    {
        std::lock_guard guard(lock_);
        return amplitudeLocked(hz, samples_.size());
    }

    /// Waits (bounded) until the newest 100 ms hold `hz` at `level` of full scale or more.
    bool waitForTone(double hz, double level, std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return amplitudeLocked(hz, samples_.size()) >= level; });
    }

    /// Waits (bounded) until a sample louder than `threshold` arrives after `after`; the arrival
    /// time of its block.
    std::optional<Clock::time_point> waitForSound(
        Clock::time_point after, float threshold, std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock_);
        std::optional<Clock::time_point> found;
        changed_.wait_for(guard, limit, [&] {
            for (size_t b = blocks_.size(); b-- > 0;) {
                const auto& block = blocks_[b];
                if (block.arrived <= after)
                    break;
                const size_t end = b + 1 < blocks_.size() ? blocks_[b + 1].first : samples_.size();
                for (size_t i = block.first; i < end; ++i)
                    if (std::fabs(samples_[i]) > threshold)
                        found = block.arrived;
            }
            return found.has_value();
        });
        return found;
    }

    size_t samples()
    {
        std::lock_guard guard(lock_);
        return samples_.size();
    }

private:
    struct Block {
        size_t first;
        Clock::time_point arrived;
    };

    // On the loop's thread.
    void onRead()
    {
        const auto& pa = connection_->pa;
        const void* data = nullptr;
        size_t bytes = 0;
        const auto now = Clock::now();
        while (pa.pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0) {
            {
                std::lock_guard guard(lock_);
                // Bounded: the newest 60 s at most.
                if (samples_.size() > size_t(kRate) * 60) {
                    samples_.clear();
                    blocks_.clear();
                }
                blocks_.push_back({ samples_.size(), now });
                const size_t count = bytes / sizeof(float);
                const size_t at = samples_.size();
                samples_.resize(at + count, 0.0f);
                if (data)
                    std::memcpy(samples_.data() + at, data, count * sizeof(float));
            }
            pa.pa_stream_drop(stream_);
            changed_.notify_all();
        }
    }

    double amplitudeLocked(double hz, size_t end) const
    {
        const size_t window = size_t(kRate / 10);
        if (end < window)
            return 0;
        const float* s = samples_.data() + end - window;
        const double w = 2 * std::numbers::pi * hz / kRate;
        double re = 0, im = 0;
        for (size_t i = 0; i < window; ++i) {
            re += s[i] * std::cos(w * double(i));
            im += s[i] * std::sin(w * double(i));
        }
        return 2 * std::hypot(re, im) / double(window);
    }

    std::unique_ptr<platform::pulse::Connection> connection_;
    pa_stream* stream_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    std::vector<Block> blocks_;
};

} // namespace kovra::test
