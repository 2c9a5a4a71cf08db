// Every attached window as a video track of its own in the leg's room: a buffer-fed local track
// started at the window's first frame and published (H.264, one layer, 8 Mbit/s) at its second
// frame, or 2 s after the first; the registry keeps one per track name and unpublishes (with
// notice to the room) those whose windows are no longer attached. Media calls run on the main
// loop; frames arrive on each window's capture thread.
#pragma once

#include "parlane/types/video_options.h"
#include "platform/pixel_buffer.h"

#include <QtCore/qglobal.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace parlane {
class Room;
class LocalVideoTrack;
class BufferCapturer;
class LocalTrackPublication;
} // namespace parlane

namespace kovra::coherence {

struct WindowTrackOptions {
    parlane::DegradationPreference degradation = parlane::DegradationPreference::automatic;
    std::function<void(const std::string&)> log;
    std::chrono::duration<double> publishDeadline { 2.0 };
};

class WindowTrack : public std::enable_shared_from_this<WindowTrack> {
public:
    static std::shared_ptr<WindowTrack> create(
        std::string name, std::weak_ptr<parlane::Room> room, WindowTrackOptions options);
    ~WindowTrack();
    const std::string& name() const { return name_; }
    /// One picture of the window (any thread).
    void accept(const platform::PixelBuffer::Ptr& buffer);
    /// Ends the track's publication; one that lands later is withdrawn when it lands (main loop).
    QCoro::Task<void> stop();

private:
    WindowTrack(std::string name, std::weak_ptr<parlane::Room> room, WindowTrackOptions options);
    void attemptPublish(bool fromDeadline);
    /// A still window sends no frames: its last picture goes again every second, so a viewer
    /// that subscribes later (or asks for a key frame) still gets one.
    void armRepeat();
    void publishNow(bool late);
    void log(const std::string& line);

    const std::string name_;
    std::weak_ptr<parlane::Room> room_;
    WindowTrackOptions options_;
    std::shared_ptr<parlane::LocalVideoTrack> track_;
    std::shared_ptr<parlane::BufferCapturer> capturer_;
    mutable std::mutex lock_;
    std::shared_ptr<parlane::LocalTrackPublication> publication_;
    bool published_ = false;
    int frames_ = 0;
    bool startFailed_ = false;
    bool stopped_ = false;
    std::string lastRefusal_;
    uint64_t deadline_ = 0;
    bool deadlinePassed_ = false;
    std::chrono::steady_clock::time_point lastAttempt_ {};
    platform::PixelBuffer::Ptr lastBuffer_;
    uint64_t repeat_ = 0;
    std::set<std::string> loggedErrors_;
};

class WindowTrackRegistry : public std::enable_shared_from_this<WindowTrackRegistry> {
public:
    WindowTrackRegistry(std::weak_ptr<parlane::Room> room, WindowTrackOptions options);
    /// A frame for a track name: the track is made at its first frame (any thread).
    void accept(const std::string& name, const platform::PixelBuffer::Ptr& frame);
    /// Stops and forgets every track whose name is not in `names` (main loop).
    QCoro::Task<void> retainOnly(std::set<std::string> names);
    QCoro::Task<void> removeAll();

private:
    std::weak_ptr<parlane::Room> room_;
    WindowTrackOptions options_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<WindowTrack>> tracks_;
};

} // namespace kovra::coherence
