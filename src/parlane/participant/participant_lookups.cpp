// Read-only queries of a participant over its publications.
#include "parlane/participant/participant.h"
#include "parlane/publications/track_publication.h"

namespace parlane {

namespace {
const char* const kScreenShareName = "screen_share";

// Whether a publication of unknown source fits the requested source by its kind and name.
bool fitsByName(const TrackPublication& publication, Track::Source source)
{
    const bool isScreenShareName = publication.name() == kScreenShareName;
    switch (source) {
    case Track::Source::camera:
        return publication.kind() == Track::Kind::video && !isScreenShareName;
    case Track::Source::microphone:
        return publication.kind() == Track::Kind::audio;
    case Track::Source::screenShareVideo:
        return publication.kind() == Track::Kind::video && isScreenShareName;
    case Track::Source::screenShareAudio:
        return publication.kind() == Track::Kind::audio && isScreenShareName;
    default:
        return false;
    }
}

std::shared_ptr<TrackPublication> firstOfSource(
    const std::vector<std::shared_ptr<TrackPublication>>& publications, Track::Source source)
{
    for (const auto& publication : publications) {
        if (publication->source() == source)
            return publication;
    }
    return nullptr;
}

bool isOn(const std::shared_ptr<TrackPublication>& publication)
{
    return publication && !publication->isMuted();
}
} // namespace

std::shared_ptr<TrackPublication> Participant::getTrackPublication(const std::string& name) const
{
    for (const auto& [sid, publication] : trackPublications()) {
        if (publication->name() == name)
            return publication;
    }
    return nullptr;
}

std::shared_ptr<TrackPublication> Participant::getTrackPublication(Track::Source source) const
{
    if (source == Track::Source::unknown)
        return nullptr;
    const auto publications = trackPublications();
    for (const auto& [sid, publication] : publications) {
        if (publication->source() == source)
            return publication;
    }
    for (const auto& [sid, publication] : publications) {
        if (publication->source() == Track::Source::unknown && fitsByName(*publication, source))
            return publication;
    }
    return nullptr;
}

bool Participant::isCameraEnabled() const
{
    return isOn(getTrackPublication(Track::Source::camera));
}
bool Participant::isMicrophoneEnabled() const
{
    return isOn(getTrackPublication(Track::Source::microphone));
}
bool Participant::isScreenShareEnabled() const
{
    return isOn(getTrackPublication(Track::Source::screenShareVideo));
}

std::shared_ptr<TrackPublication> Participant::firstCameraPublication() const
{
    return firstOfSource(videoTracks(), Track::Source::camera);
}

std::shared_ptr<TrackPublication> Participant::firstScreenSharePublication() const
{
    return firstOfSource(videoTracks(), Track::Source::screenShareVideo);
}

std::shared_ptr<TrackPublication> Participant::firstAudioPublication() const
{
    const auto audio = audioTracks();
    return audio.empty() ? nullptr : audio.front();
}

namespace {
std::shared_ptr<Track> subscribedVideoTrack(const std::shared_ptr<TrackPublication>& publication)
{
    if (!publication || publication->isMuted() || !publication->isSubscribed())
        return nullptr;
    auto track = publication->track();
    return track && track->kind() == Track::Kind::video ? track : nullptr;
}
} // namespace

std::shared_ptr<Track> Participant::firstCameraVideoTrack() const
{
    return subscribedVideoTrack(firstCameraPublication());
}

std::shared_ptr<Track> Participant::firstScreenShareVideoTrack() const
{
    return subscribedVideoTrack(firstScreenSharePublication());
}

std::shared_ptr<Track> Participant::firstAudioTrack() const
{
    auto publication = firstAudioPublication();
    if (!publication || publication->isMuted())
        return nullptr;
    auto track = publication->track();
    return track && track->kind() == Track::Kind::audio ? track : nullptr;
}

EncryptionType Participant::firstTrackEncryptionType() const
{
    if (auto publication = firstCameraPublication())
        return publication->encryptionType();
    if (auto publication = firstScreenSharePublication())
        return publication->encryptionType();
    if (auto publication = firstAudioPublication())
        return publication->encryptionType();
    return EncryptionType::none;
}

} // namespace parlane
