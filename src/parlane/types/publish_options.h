#pragma once

// Marker bases shared by the capture and publish option records.

namespace parlane {

// Every capture record (video and audio).
struct CaptureOptions {
    bool operator==(const CaptureOptions&) const = default;
};

// Every publish record (track and data).
struct PublishOptions {
    bool operator==(const PublishOptions&) const = default;
};

// Publish records of tracks; each carries optional `name` and `streamName` texts.
struct TrackPublishOptions : PublishOptions {
    bool operator==(const TrackPublishOptions&) const = default;
};

} // namespace parlane
