// Recording delegate and description builders shared by the participant tests.
#pragma once

#include "parlane/core/room.h"
#include "parlane/participant/participant.h"
#include "parlane/participant/participant_delegate.h"
#include "parlane/publications/remote_track_publication.h"
#include "zadivur_models.pb.h"

#include <mutex>
#include <string>
#include <vector>

namespace parlane::test {

/// Records every participant and room callback as one text line, in delivery order.
class EventLog : public ParticipantDelegate, public RoomDelegate {
public:
    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        auto copy = lines;
        lines.clear();
        return copy;
    }

    void participantDidUpdateMetadata(
        const std::shared_ptr<Participant>&, const std::string& metadata) override
    {
        add("metadata:" + metadata);
    }
    void participantDidUpdateName(const std::shared_ptr<Participant>&, const std::string& name) override
    {
        add("name:" + name);
    }
    void participantDidUpdateState(const std::shared_ptr<Participant>&, ParticipantState state) override
    {
        add("state:" + description(state));
    }
    void participantDidUpdateAttributes(
        const std::shared_ptr<Participant>&, const std::map<std::string, std::string>& changed) override
    {
        std::string text = "attributes:";
        for (const auto& [key, value] : changed)
            text += key + "=" + value + ";";
        add(text);
    }
    void participantDidUpdatePermissions(
        const std::shared_ptr<Participant>&, const ParticipantPermissions& p) override
    {
        add(std::string("permissions:") + (p.canPublish ? "publish" : "none"));
    }
    void participantTrackPublicationDidUpdateIsMuted(
        const std::shared_ptr<Participant>&, const std::shared_ptr<TrackPublication>&, bool muted) override
    {
        add(std::string("muted:") + (muted ? "true" : "false"));
    }
    void remoteParticipantDidPublishTrack(const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>& publication) override
    {
        add("published:" + publication->sid().stringValue());
    }
    void remoteParticipantDidUnpublishTrack(const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>& publication) override
    {
        add("unpublished:" + publication->sid().stringValue());
    }
    void participantDidFailToSubscribeTrack(
        const std::shared_ptr<RemoteParticipant>&, const TrackSid& sid, const ParlaneError& error) override
    {
        add("failToSubscribe:" + sid.stringValue() + ":" + error.message().value_or(""));
    }
    void participantTrackPublicationDidUpdateIsSubscriptionAllowed(const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>&, bool allowed) override
    {
        add(std::string("allowed:") + (allowed ? "true" : "false"));
    }

    // Room side: prefixed "room." so the two lists can be told apart.
    void roomParticipantDidUpdateMetadata(
        Room&, const std::shared_ptr<Participant>&, const std::string& m) override
    {
        add("room.metadata:" + m);
    }
    void roomParticipantDidUpdateName(
        Room&, const std::shared_ptr<Participant>&, const std::string& n) override
    {
        add("room.name:" + n);
    }
    void roomParticipantDidUpdateState(
        Room&, const std::shared_ptr<Participant>&, ParticipantState s) override
    {
        add("room.state:" + description(s));
    }
    void roomParticipantDidUpdatePermissions(
        Room&, const std::shared_ptr<Participant>&, const ParticipantPermissions&) override
    {
        add("room.permissions");
    }
    void roomRemoteParticipantDidPublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>&) override
    {
        add("room.published");
    }
    void roomRemoteParticipantDidUnpublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>&) override
    {
        add("room.unpublished");
    }
    void roomParticipantDidFailToSubscribeTrack(
        Room&, const std::shared_ptr<RemoteParticipant>&, const TrackSid&, const ParlaneError&) override
    {
        add("room.failToSubscribe");
    }
    void roomParticipantTrackPublicationDidUpdateIsMuted(
        Room&, const std::shared_ptr<Participant>&, const std::shared_ptr<TrackPublication>&, bool) override
    {
        add("room.muted");
    }
    void roomParticipantTrackPublicationDidUpdateIsSubscriptionAllowed(Room&,
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&,
        bool) override
    {
        add("room.allowed");
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline zadivur::TrackInfo trackInfo(const std::string& sid, zadivur::TrackType type,
    zadivur::TrackSource source, const std::string& name = "", bool muted = false)
{
    zadivur::TrackInfo info;
    info.set_sid(sid);
    info.set_type(type);
    info.set_source(source);
    info.set_name(name);
    info.set_muted(muted);
    if (type == zadivur::VIDEO) {
        info.set_width(1280);
        info.set_height(720);
    }
    return info;
}

inline zadivur::ParticipantInfo participantInfo(const std::string& sid, const std::string& identity,
    zadivur::ParticipantInfo::State state = zadivur::ParticipantInfo::ACTIVE)
{
    zadivur::ParticipantInfo info;
    info.set_sid(sid);
    info.set_identity(identity);
    info.set_state(state);
    return info;
}

} // namespace parlane::test
