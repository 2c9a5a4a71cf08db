// Data packets between participants: sender stamping, destinations and reliable sequence checks.
#pragma once

#include "zadivur_models.pb.h"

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

/// The whole decision for one packet: permission, repeat check (reliable only), stamping, receivers.
DataRoute routeDataPacket(zadivur::DataPacket& packet, bool reliable, bool canPublishData,
    const DataPeer& sender, const std::vector<DataPeer>& others, ReliableSequenceTracker& sequences);

} // namespace kovra::zadivur_server
