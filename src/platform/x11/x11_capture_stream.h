#pragma once
// A capture stream on an X11 display: its own connection and thread; a picture whenever Damage
// reports a change (or the pointer moves while it is drawn), no faster than the frame interval.
// Each picture buffer is kept up to date by reading only what changed since it was last filled.

#include "platform/screen_capture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::platform {

/// One window over a display picture: its frame in picture coordinates and whether the stream's
/// filter keeps it in the picture.
struct StackedWindow {
    CaptureRect frame;
    bool kept = true;
};
/// The areas of the picture to blank, from its windows listed front to back: a window the filter
/// leaves out is blanked except where a kept window lies in front of it.
std::vector<CaptureRect> blankedAreas(
    const std::vector<StackedWindow>& frontToBack, const CaptureRect& picture);

/// The whole-pixel areas of a `width` × `height` picture to read again for `changed` areas:
/// clipped, disjoint, and the whole picture when they cover most of it or are too many to read
/// one by one.
std::vector<CaptureRect> areasToRead(const std::vector<CaptureRect>& changed, int width, int height);

/// Where a hidden window's pixels may still lie on the screen: `tainted` less what was drawn since
/// (`drawn`, the damage) where the window did not lie meanwhile, plus where it lay (`visited`).
/// A window it uncovered shows its pixels until that window draws again. Clipped to `picture`;
/// too many pieces become their bounding box.
std::vector<CaptureRect> stillTainted(const std::vector<CaptureRect>& tainted,
    const std::vector<CaptureRect>& drawn, const std::vector<CaptureRect>& visited, const CaptureRect& picture);

class X11CaptureStream : public ScreenCaptureStream {
public:
    X11CaptureStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
        StopHandler onStop, ScreenCapture::SystemAudioMaker audioMaker = nullptr);
    ~X11CaptureStream() override;

    void addOutput(StreamOutputType type, SampleHandler handler) override;
    void removeOutput(StreamOutputType type) override;
    void start() override;
    void stop() override;
    void updateConfiguration(const StreamConfiguration& configuration) override;
    void updateContentFilter(const ContentFilter& filter) override;
    bool isRunning() const override { return running_; }
    uint64_t droppedFrames() const override { return dropped_; }
    /// Pixels read from the X server so far: whole pictures at first, then the changed areas.
    uint64_t copiedPixels() const { return copied_; }

    struct Session; // capture-thread state, in the .cpp

private:
    void run(std::unique_ptr<Session> session);
    void wake();
    void deliver(const CaptureSample& sample);
    // Starts the application-audio recorder when the configuration asks for it (control lock held).
    void startAudio(const StreamConfiguration& configuration, const ContentFilter& filter);

    const std::string displayName_;
    std::mutex controlMutex_; // start and stop, one at a time
    mutable std::mutex mutex_; // settings and handlers
    ContentFilter filter_;
    StreamConfiguration configuration_;
    bool settingsChanged_ = false;
    // Filters given and filters the capture thread has set up: `updateContentFilter` returns once
    // its own is taken, so a window it excepts that maps from then on is left out of every picture.
    uint64_t filtersGiven_ = 0;
    uint64_t filtersTaken_ = 0;
    std::condition_variable filterTaken_;
    SampleHandler screenHandler_;
    SampleHandler audioHandler_;
    bool hasAudioOutput_ = false;
    StopHandler onStop_;
    const ScreenCapture::SystemAudioMaker audioMaker_;
    std::unique_ptr<SystemAudioCapture> audio_; // control lock
    std::atomic<std::thread::id> audioThread_ {};

    std::thread thread_;
    std::atomic<std::thread::id> captureThread_ {};
    std::atomic<bool> running_ { false };
    std::atomic<bool> stopRequested_ { false };
    std::atomic<uint64_t> dropped_ { 0 };
    std::atomic<uint64_t> copied_ { 0 };
    std::atomic<int> wakeFd_ { -1 }; // made by start(), written to by stop() from any thread

    friend struct Session;
};

} // namespace kovra::platform
