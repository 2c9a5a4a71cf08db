#include "engine/coherence/window_tracks.h"

#include "engine/input/serial_timer_queue.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/video_codec.h"

#include <cstdio>

namespace kovra::coherence {

namespace {

SerialTimerQueue& deadlineQueue()
{
    static SerialTimerQueue queue("coherence.publish.deadline");
    return queue;
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s);
    return text;
}

constexpr int64_t windowBitrate = 8'000'000;

} // namespace

std::shared_ptr<WindowTrack> WindowTrack::create(
    std::string name, std::weak_ptr<parlane::Room> room, WindowTrackOptions options)
{
    return std::shared_ptr<WindowTrack>(
        new WindowTrack(std::move(name), std::move(room), std::move(options)));
}

WindowTrack::WindowTrack(std::string name, std::weak_ptr<parlane::Room> room, WindowTrackOptions options)
    : name_(std::move(name))
    , room_(std::move(room))
    , options_(std::move(options))
{
    track_ = parlane::LocalVideoTrack::createBufferTrack(name_, parlane::Track::Source::screenShareVideo,
        parlane::BufferCaptureOptions(parlane::Dimensions::h1080_169, 15), false);
    capturer_ = std::dynamic_pointer_cast<parlane::BufferCapturer>(track_->capturer());
}

WindowTrack::~WindowTrack()
{
    std::lock_guard guard(lock_);
    if (deadline_)
        deadlineQueue().cancel(deadline_);
    if (repeat_)
        deadlineQueue().cancel(repeat_);
}

void WindowTrack::armRepeat()
{
    const std::weak_ptr<WindowTrack> weak = weak_from_this();
    const uint64_t token = deadlineQueue().after(std::chrono::seconds(1), [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        platform::PixelBuffer::Ptr buffer;
        {
            std::lock_guard guard(self->lock_);
            if (self->stopped_)
                return;
            buffer = self->lastBuffer_;
        }
        if (self->capturer_ && buffer)
            self->capturer_->capture(
                buffer, parlane::VideoCapturer::createTimeStampNs(), parlane::VideoRotation::_0);
        self->armRepeat();
    });
    std::lock_guard guard(lock_);
    if (repeat_)
        deadlineQueue().cancel(repeat_);
    repeat_ = stopped_ ? 0 : token;
    if (stopped_)
        deadlineQueue().cancel(token);
}

void WindowTrack::log(const std::string& line)
{
    if (options_.log)
        options_.log(line);
}

void WindowTrack::accept(const platform::PixelBuffer::Ptr& buffer)
{
    bool first = false;
    {
        std::lock_guard guard(lock_);
        if (!stopped_) {
            ++frames_;
            first = frames_ == 1;
        }
    }
    if (first) {
        const std::weak_ptr<WindowTrack> weak = weak_from_this();
        parlane::spawn(
            [weak, track = track_](parlane::CancelToken) -> QCoro::Task<void> {
                try {
                    co_await track->start();
                } catch (const std::exception& e) {
                    if (auto self = weak.lock()) {
                        {
                            std::lock_guard guard(self->lock_);
                            self->startFailed_ = true;
                        }
                        self->log("coherence: track " + self->name_ + " failed to start: " + e.what());
                    }
                }
            },
            parlane::CancelToken::create(), parlane::Executor::main());
        log("coherence: first frame for " + name_ + "; publishing when a second arrives (deadline "
            + seconds(options_.publishDeadline.count()) + "s)");
        const uint64_t token = deadlineQueue().after(options_.publishDeadline, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard guard(self->lock_);
                self->deadlinePassed_ = true;
            }
            self->attemptPublish(true);
        });
        std::lock_guard guard(lock_);
        if (deadline_)
            deadlineQueue().cancel(deadline_);
        deadline_ = token;
    }
    if (capturer_ && buffer)
        capturer_->capture(buffer, parlane::VideoCapturer::createTimeStampNs(), parlane::VideoRotation::_0);
    {
        std::lock_guard guard(lock_);
        lastBuffer_ = buffer;
    }
    armRepeat();
    attemptPublish(false);
}

void WindowTrack::attemptPublish(bool fromDeadline)
{
    std::string refusal;
    bool publish = false;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || published_)
            return;
        const int needed = fromDeadline || deadlinePassed_ ? 1 : 2;
        if (startFailed_) {
            refusal = "the track failed to start";
        } else if (room_.expired()) {
            refusal = "the room is gone, so there is nothing to publish onto";
        } else if (frames_ < needed) {
            refusal = "only " + std::to_string(frames_) + " frame(s) so far, waiting for "
                + std::to_string(needed);
        } else if (std::chrono::steady_clock::now() - lastAttempt_ < std::chrono::seconds(1)) {
            // A failed publish is tried again at most once a second.
            return;
        } else {
            published_ = true;
            lastRefusal_.clear();
            lastAttempt_ = std::chrono::steady_clock::now();
            publish = true;
        }
        if (!publish) {
            if (refusal == lastRefusal_)
                return;
            lastRefusal_ = refusal;
        }
    }
    if (publish)
        publishNow(fromDeadline);
    else
        log("coherence: not publishing " + name_ + " yet: " + refusal);
}

void WindowTrack::publishNow(bool late)
{
    if (room_.expired()) {
        {
            std::lock_guard guard(lock_);
            published_ = false;
        }
        log("coherence: not publishing " + name_
            + " yet: the room went away between deciding and publishing");
        return;
    }
    const std::weak_ptr<WindowTrack> weak = weak_from_this();
    parlane::spawn(
        [weak, room = room_, track = track_, late, name = name_, deadline = options_.publishDeadline.count(),
            degradation = options_.degradation](parlane::CancelToken) -> QCoro::Task<void> {
            auto liveRoom = room.lock();
            if (!liveRoom)
                co_return;
            parlane::VideoPublishOptions options;
            const parlane::VideoEncoding encoding(windowBitrate, 60);
            options.encoding = encoding;
            options.screenShareEncoding = encoding;
            options.simulcast = false;
            options.preferredCodec = parlane::VideoCodec::h264();
            options.degradationPreference = degradation;
            std::shared_ptr<parlane::LocalTrackPublication> publication;
            std::string error;
            try {
                auto publishing = liveRoom->localParticipant()->publish(track, options);
                publication = co_await publishing;
            } catch (const std::exception& e) {
                error = e.what();
            }
            auto self = weak.lock();
            if (!publication) {
                if (!self)
                    co_return;
                bool fresh = false;
                {
                    std::lock_guard guard(self->lock_);
                    self->published_ = false;
                    fresh = self->loggedErrors_.insert(error).second;
                }
                // Each distinct error once: a failing room must not fill the log.
                if (fresh)
                    self->log("coherence: publish " + name + " error: " + error);
                co_return;
            }
            bool withdraw = !self;
            int frames = 0;
            if (self) {
                std::lock_guard guard(self->lock_);
                withdraw = self->stopped_;
                if (!withdraw)
                    self->publication_ = publication;
                frames = self->frames_;
            }
            if (withdraw) {
                // Stopped while the publish was in flight: nothing of it may stay.
                auto unpublishing = liveRoom->localParticipant()->unpublish(publication, true);
                try {
                    co_await unpublishing;
                } catch (const std::exception&) {
                }
                co_return;
            }
            const std::string sid = publication->sid().stringValue();
            if (late)
                self->log("coherence: PUBLISHED LATE " + name + " sid=" + sid + " after only "
                    + std::to_string(frames) + " frame(s) in " + seconds(deadline)
                    + "s: the window is delivering frames and stopping, so the picture will be still");
            else
                self->log("coherence: PUBLISHED " + name + " sid=" + sid + " (simulcast off, h264)");
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

QCoro::Task<void> WindowTrack::stop()
{
    std::shared_ptr<parlane::LocalTrackPublication> publication;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        publication = std::move(publication_);
        publication_.reset();
        published_ = false;
        if (deadline_)
            deadlineQueue().cancel(deadline_);
        deadline_ = 0;
        if (repeat_)
            deadlineQueue().cancel(repeat_);
        repeat_ = 0;
        lastBuffer_.reset();
    }
    auto room = room_.lock();
    if (publication && room) {
        auto unpublishing = room->localParticipant()->unpublish(publication, true);
        try {
            co_await unpublishing;
        } catch (const std::exception&) {
        }
    }
    auto stopping = track_->stop();
    try {
        co_await stopping;
    } catch (const std::exception&) {
    }
}

WindowTrackRegistry::WindowTrackRegistry(std::weak_ptr<parlane::Room> room, WindowTrackOptions options)
    : room_(std::move(room))
    , options_(std::move(options))
{
}

void WindowTrackRegistry::accept(const std::string& name, const platform::PixelBuffer::Ptr& frame)
{
    if (room_.expired())
        return;
    std::shared_ptr<WindowTrack> track;
    {
        std::lock_guard guard(lock_);
        auto& slot = tracks_[name];
        if (!slot)
            slot = WindowTrack::create(name, room_, options_);
        track = slot;
    }
    track->accept(frame);
}

QCoro::Task<void> WindowTrackRegistry::retainOnly(std::set<std::string> names)
{
    std::vector<std::shared_ptr<WindowTrack>> taken;
    {
        std::lock_guard guard(lock_);
        for (auto it = tracks_.begin(); it != tracks_.end();) {
            if (!names.contains(it->first)) {
                taken.push_back(it->second);
                it = tracks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& track : taken) {
        auto stopping = track->stop();
        co_await stopping;
        if (options_.log)
            options_.log("coherence: unpublished " + track->name() + " (window no longer attached)");
    }
}

QCoro::Task<void> WindowTrackRegistry::removeAll()
{
    std::map<std::string, std::shared_ptr<WindowTrack>> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(tracks_);
    }
    if (taken.empty())
        co_return;
    for (const auto& entry : taken) {
        auto stopping = entry.second->stop();
        co_await stopping;
    }
    if (options_.log)
        options_.log(
            "coherence: unpublished " + std::to_string(taken.size()) + " window track(s) at shutdown");
}

} // namespace kovra::coherence
