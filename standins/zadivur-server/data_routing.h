// Data packets between participants: sender stamping, destinations and reliable sequence checks.
#pragma once

#include "zadivur_models.pb.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kovra::zadivur_server {

struct DataPeer {
    std::string sid;
    std::string identity;
};

enum class DataDrop { None, NotAllowed, Repeat };

struct DataRoute {
    DataDrop drop = DataDrop::None;
    std::vector<std::string> recipientSids;
};

/// Overwrites the sender fields of `packet` with the real sender (also inside a user packet).
void stampDataPacket(zadivur::DataPacket& packet, const DataPeer& sender);

/// Receivers: DataPacket destinations, else UserPacket destinations, else everyone; never the sender.
std::vector<std::string> dataRecipients(
    const zadivur::DataPacket& packet, const DataPeer& sender, const std::vector<DataPeer>& others);

/// Per sender, the highest reliable sequence received; repeats (not above it) are dropped.
/// Sequence 0 means "unnumbered" and always passes.
class ReliableSequenceTracker {
public:
    bool accept(const std::string& senderSid, uint32_t sequence);
    uint32_t highest(const std::string& senderSid) const;
    void forget(const std::string& senderSid);

private:
    std::map<std::string, uint32_t> highest_;
};

/// Numbered reliable packets recently sent (or held back) for one receiver, so that what it missed
/// across a resume can be sent again. Bounded by age and total size; the oldest go first.
class ReliableResendBuffer {
public:
    using Clock = std::chrono::steady_clock;
    explicit ReliableResendBuffer(
        std::chrono::milliseconds maxAge = std::chrono::seconds(30), size_t maxBytes = 8 * 1024 * 1024);

    /// Sequence 0 (unnumbered) is not kept. `delivered` false: held back, not sent yet.
    void record(const std::string& publisherSid, uint32_t sequence, std::string bytes, Clock::time_point now,
        bool delivered = true);
    /// In send order, the packets whose sequence is above the receiver's last one from their publisher
    /// (a publisher missing from `lastSeqByPublisher` had nothing delivered); they count as sent now.
    std::vector<std::string> missed(
        const std::map<std::string, uint32_t>& lastSeqByPublisher, Clock::time_point now);
    /// In send order, the packets held back and not sent yet; they count as sent now.
    std::vector<std::string> takeUndelivered(Clock::time_point now);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string publisherSid;
        uint32_t sequence = 0;
        std::string bytes;
        Clock::time_point at;
        bool delivered = true;
    };
    void trim(Clock::time_point now);

    std::chrono::milliseconds maxAge_;
    size_t maxBytes_;
    size_t bytes_ = 0;
    std::deque<Entry> entries_;
};

/// The whole decision for one packet: permission, repeat check (reliable only), stamping, receivers.
DataRoute routeDataPacket(zadivur::DataPacket& packet, bool reliable, bool canPublishData,
    const DataPeer& sender, const std::vector<DataPeer>& others, ReliableSequenceTracker& sequences);

} // namespace kovra::zadivur_server
