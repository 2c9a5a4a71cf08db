// A RoomDelegate that records what it hears, in order, as short texts.
#pragma once

#include "parlane/core/room.h"
#include "parlane/participant/remote_participant.h"

#include <QByteArray>

#include <mutex>
#include <string>
#include <vector>

namespace kovra::test {

class RoomRecorder : public parlane::RoomDelegate {
public:
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> data() const
    {
        std::lock_guard lock(m_mutex);
        return m_data;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
        m_data.clear();
    }

    void roomDidUpdateConnectionState(
        parlane::Room&, parlane::ConnectionState newState, parlane::ConnectionState oldState) override
    {
        record("state " + parlane::description(oldState) + "->" + parlane::description(newState));
    }
    void roomDidConnect(parlane::Room&) override { record("connect"); }
    void roomIsReconnecting(parlane::Room&) override { record("reconnecting"); }
    void roomDidReconnect(parlane::Room&) override { record("reconnected"); }
    void roomDidStartReconnect(parlane::Room&, parlane::ReconnectMode mode) override
    {
        record("start " + parlane::description(mode));
    }
    void roomDidCompleteReconnect(parlane::Room&, parlane::ReconnectMode mode) override
    {
        record("complete " + parlane::description(mode));
    }
    void roomDidUpdateReconnectMode(parlane::Room&, parlane::ReconnectMode mode) override
    {
        record("mode " + parlane::description(mode));
    }
    void roomDidFailToConnect(parlane::Room&, const std::optional<parlane::ParlaneError>& error) override
    {
        record(std::string("fail ") + (error ? "error" : "none"));
    }
    void roomDidDisconnect(parlane::Room&, const std::optional<parlane::ParlaneError>& error) override
    {
        record(std::string("disconnect ") + (error ? "error" : "none"));
    }
    void roomDidUpdateMetadata(parlane::Room&, const std::string& metadata) override
    {
        record("metadata " + metadata);
    }
    void roomDidUpdateIsRecording(parlane::Room&, bool recording) override
    {
        record(std::string("recording ") + (recording ? "true" : "false"));
    }
    void roomParticipantDidReceiveData(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>& sender, const std::string& data,
        const std::string& topic, parlane::EncryptionType) override
    {
        std::lock_guard lock(m_mutex);
        m_data.push_back(topic + ":" + data);
        m_senders.push_back(sender && sender->identity() ? sender->identity()->stringValue() : "?");
    }
    void roomParticipantDidConnect(
        parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p) override
    {
        record("joined " + (p->identity() ? p->identity()->stringValue() : "?"));
    }
    void roomParticipantDidDisconnect(
        parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p) override
    {
        record("left " + (p->identity() ? p->identity()->stringValue() : "?"));
    }
    std::vector<std::string> senders() const
    {
        std::lock_guard lock(m_mutex);
        return m_senders;
    }

private:
    void record(std::string event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<std::string> m_data;
    std::vector<std::string> m_senders;
};

} // namespace kovra::test
