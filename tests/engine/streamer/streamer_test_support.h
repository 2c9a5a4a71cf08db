#pragma once
// Test helpers for the screen streamer: a log recorder and a capture facility that wraps a real
// one and can make its streams fail to start, stop on their own or hang in stop.

#include "platform/screen_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

class LogRecorder {
public:
    std::function<void(const std::string&)> sink()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(const std::string& part) const
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) {
            n += l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    std::string dump() const
    {
        std::string out;
        for (const auto& l : lines()) {
            out += l + "\n";
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Wraps a capture facility; its streams obey the knobs below. Counts starts and stops.
class ScriptedCapture : public platform::ScreenCapture, public std::enable_shared_from_this<ScriptedCapture> {
public:
    explicit ScriptedCapture(std::shared_ptr<platform::ScreenCapture> inner)
        : inner_(std::move(inner))
    {
    }

    std::atomic<int> failStarts { 0 }; // this many next starts throw
    std::atomic<bool> stopAfterStart { false }; // streams end on their own as they start
    std::atomic<bool> stopsHang { false }; // stop() blocks until releaseStops()
    std::atomic<int> starts { 0 };
    std::atomic<int> stops { 0 };
    // The pixel format the newest stream was made with.
    std::atomic<platform::PixelFormat> lastPixelFormat { platform::PixelFormat::Bgra };

    void releaseStops()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    std::string backendName() const override { return inner_->backendName(); }
    platform::ShareableContentPtr shareableContent(bool a, bool b) override
    {
        return inner_->shareableContent(a, b);
    }
    uint32_t mainDisplayId() override { return inner_->mainDisplayId(); }
    std::optional<std::pair<int64_t, int64_t>> displayPixelSize(uint32_t id) override
    {
        return inner_->displayPixelSize(id);
    }
    std::optional<platform::WindowInfo> windowDescription(uint32_t id) override
    {
        return inner_->windowDescription(id);
    }
    std::optional<platform::RunningApplicationInfo> runningApplication(int32_t pid) override
    {
        return inner_->runningApplication(pid);
    }
    std::optional<std::string> currentApplicationIdentifier() override
    {
        return inner_->currentApplicationIdentifier();
    }
    std::unique_ptr<platform::ScreenCaptureStream> createStream(const platform::ContentFilter& filter,
        const platform::StreamConfiguration& configuration,
        platform::ScreenCaptureStream::StopHandler onStop) override
    {
        lastPixelFormat = configuration.pixelFormat;
        return std::make_unique<Stream>(
            shared_from_this(), inner_->createStream(filter, configuration, onStop), onStop);
    }

private:
    class Stream : public platform::ScreenCaptureStream {
    public:
        Stream(std::shared_ptr<ScriptedCapture> owner, std::unique_ptr<platform::ScreenCaptureStream> inner,
            StopHandler onStop)
            : keep_(owner)
            , owner_(*owner)
            , inner_(std::move(inner))
            , onStop_(std::move(onStop))
        {
        }
        void addOutput(platform::StreamOutputType t, SampleHandler h) override
        {
            inner_->addOutput(t, std::move(h));
        }
        void removeOutput(platform::StreamOutputType t) override { inner_->removeOutput(t); }
        void start() override
        {
            ++owner_.starts;
            if (owner_.failStarts.load() > 0) {
                --owner_.failStarts;
                throw platform::CaptureError(
                    platform::CaptureError::Kind::transient, "the stream did not start");
            }
            if (owner_.stopAfterStart) {
                // The platform reports the stop before start() returns: the hardest order for
                // the streamer, which must not count this start as a good one.
                onStop_(
                    platform::CaptureError(platform::CaptureError::Kind::sourceGone, "the source went away"));
                return;
            }
            inner_->start();
        }
        void stop() override
        {
            ++owner_.stops;
            if (owner_.stopsHang) {
                std::unique_lock lock(owner_.mutex_);
                owner_.cv_.wait(lock, [this] { return owner_.released_; });
            }
            inner_->stop();
        }
        void updateConfiguration(const platform::StreamConfiguration& c) override
        {
            inner_->updateConfiguration(c);
        }
        void updateContentFilter(const platform::ContentFilter& f) override
        {
            inner_->updateContentFilter(f);
        }
        bool isRunning() const override { return inner_->isRunning(); }
        uint64_t droppedFrames() const override { return inner_->droppedFrames(); }

    private:
        std::shared_ptr<ScriptedCapture> keep_;
        ScriptedCapture& owner_;
        std::unique_ptr<platform::ScreenCaptureStream> inner_;
        StopHandler onStop_;
    };

    std::shared_ptr<platform::ScreenCapture> inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

} // namespace kovra::test
