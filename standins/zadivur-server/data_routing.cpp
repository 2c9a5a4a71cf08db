#include "data_routing.h"

#include <algorithm>
#include <utility>

namespace kovra::zadivur_server {

void stampDataPacket(zadivur::DataPacket& packet, const DataPeer& sender)
{
    packet.set_participant_identity(sender.identity);
    packet.set_participant_sid(sender.sid);
    if (packet.has_user()) {
        packet.mutable_user()->set_participant_identity(sender.identity);
        packet.mutable_user()->set_participant_sid(sender.sid);
    }
}

std::vector<std::string> dataRecipients(
    const zadivur::DataPacket& packet, const DataPeer& sender, const std::vector<DataPeer>& others)
{
    const auto& destinations = packet.destination_identities().empty() && packet.has_user()
        ? packet.user().destination_identities()
        : packet.destination_identities();
    std::vector<std::string> out;
    for (const DataPeer& p : others) {
        if (p.sid == sender.sid)
            continue;
        if (!destinations.empty()
            && std::find(destinations.begin(), destinations.end(), p.identity) == destinations.end())
            continue;
        out.push_back(p.sid);
    }
    return out;
}

bool ReliableSequenceTracker::accept(const std::string& senderSid, uint32_t sequence)
{
    if (sequence == 0)
        return true;
    auto [it, inserted] = highest_.try_emplace(senderSid, sequence);
    if (inserted)
        return true;
    if (sequence <= it->second)
        return false;
    it->second = sequence;
    return true;
}

uint32_t ReliableSequenceTracker::highest(const std::string& senderSid) const
{
    auto it = highest_.find(senderSid);
    return it == highest_.end() ? 0 : it->second;
}

void ReliableSequenceTracker::forget(const std::string& senderSid)
{
    highest_.erase(senderSid);
}

DataRoute routeDataPacket(zadivur::DataPacket& packet, bool reliable, bool canPublishData,
    const DataPeer& sender, const std::vector<DataPeer>& others, ReliableSequenceTracker& sequences)
{
    if (!canPublishData)
        return { DataDrop::NotAllowed, {} };
    if (reliable && !sequences.accept(sender.sid, packet.sequence()))
        return { DataDrop::Repeat, {} };
    stampDataPacket(packet, sender);
    return { DataDrop::None, dataRecipients(packet, sender, others) };
}

ReliableResendBuffer::ReliableResendBuffer(std::chrono::milliseconds maxAge, size_t maxBytes)
    : maxAge_(maxAge)
    , maxBytes_(maxBytes)
{
}

void ReliableResendBuffer::record(const std::string& publisherSid, uint32_t sequence, std::string bytes,
    Clock::time_point now, bool delivered)
{
    if (sequence == 0)
        return;
    bytes_ += bytes.size();
    entries_.push_back({ publisherSid, sequence, std::move(bytes), now, delivered });
    trim(now);
}

std::vector<std::string> ReliableResendBuffer::missed(
    const std::map<std::string, uint32_t>& lastSeqByPublisher, Clock::time_point now)
{
    trim(now);
    std::vector<std::string> out;
    for (auto& e : entries_) {
        auto it = lastSeqByPublisher.find(e.publisherSid);
        if (it == lastSeqByPublisher.end() || e.sequence > it->second) {
            out.push_back(e.bytes);
            e.delivered = true;
        }
    }
    return out;
}

std::vector<std::string> ReliableResendBuffer::takeUndelivered(Clock::time_point now)
{
    trim(now);
    std::vector<std::string> out;
    for (auto& e : entries_)
        if (!std::exchange(e.delivered, true))
            out.push_back(e.bytes);
    return out;
}

void ReliableResendBuffer::trim(Clock::time_point now)
{
    while (!entries_.empty() && (bytes_ > maxBytes_ || now - entries_.front().at > maxAge_)) {
        bytes_ -= entries_.front().bytes.size();
        entries_.pop_front();
    }
}

} // namespace kovra::zadivur_server
