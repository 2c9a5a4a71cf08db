// The least of outgoing byte streams the pre-connect buffer needs: a header packet, chunk packets
// and a trailer, sent reliably on the room's data channel to chosen participants.
#pragma once

#include "parlane/types/participant_types.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

class Room;

struct StreamByteOptions {
    std::string topic;
    std::map<std::string, std::string> attributes;
    std::vector<ParticipantIdentity> destinationIdentities;
    std::optional<std::string> id; // absent: a new UUID
    std::optional<std::string> mimeType; // absent: "application/octet-stream"
    std::optional<std::string> name;
    std::optional<uint64_t> totalSize;
};

/// One open outgoing byte stream. Not thread-safe: one writer task at a time.
class ByteStreamWriter {
public:
    /// Largest chunk content sent in one packet; longer writes are split.
    static constexpr size_t kChunkSize = 15000;

    /// Sends the header; fails when the room cannot send.
    static QCoro::Task<std::shared_ptr<ByteStreamWriter>> open(
        std::shared_ptr<Room> room, StreamByteOptions options);

    const std::string& streamId() const { return streamId_; }
    QCoro::Task<void> write(std::vector<uint8_t> data);
    /// Sends the trailer (with `reason` when given); later writes fail.
    QCoro::Task<void> close(std::optional<std::string> reason = std::nullopt);

    ByteStreamWriter(
        std::weak_ptr<Room> room, std::string streamId, std::vector<ParticipantIdentity> destinations);

private:
    std::weak_ptr<Room> room_;
    std::string streamId_;
    std::vector<ParticipantIdentity> destinations_;
    uint64_t chunkIndex_ = 0;
    bool closed_ = false;
};

} // namespace parlane
