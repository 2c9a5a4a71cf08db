// A data channel of a peer connection (SCTP): binary or text messages, reliable or not.
// Main-thread object: callbacks arrive on the Qt main thread, calls are made from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc {

namespace detail {
struct DataChannelAccess;
}

struct DataChannelInit {
    bool ordered = true;
    /// Retransmissions before a message is dropped; -1 for reliable delivery.
    int maxRetransmits = -1;
    /// Lifetime in milliseconds before a message is dropped; -1 for none. Excludes maxRetransmits.
    int maxPacketLifeTime = -1;
    std::string protocol;
    /// Negotiated by the application out of band: both sides create it with the same `channelId`.
    bool negotiated = false;
    int channelId = -1;
};

/// A message on a data channel.
struct DataBuffer {
    std::vector<uint8_t> data;
    bool isBinary = true;
};

enum class DataChannelState { connecting, open, closing, closed };

class DataChannel : public std::enable_shared_from_this<DataChannel> {
public:
    struct Observer {
        std::function<void(DataChannelState)> stateChanged;
        std::function<void(const DataBuffer&)> messageReceived;
        /// The buffered amount fell to or below bufferedAmountLowThreshold().
        std::function<void(uint64_t bufferedAmount)> bufferedAmountLow;
    };

    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    /// Replaces the observer; an already open channel reports nothing again (check readyState()).
    void setObserver(Observer observer);

    std::string label() const;
    std::string protocol() const;
    int channelId() const;
    bool isOrdered() const;
    int maxRetransmits() const;
    bool isNegotiated() const;
    DataChannelState readyState() const;

    /// Bytes queued for sending and not yet handed to the network.
    uint64_t bufferedAmount() const;
    uint64_t bufferedAmountLowThreshold() const;
    void setBufferedAmountLowThreshold(uint64_t threshold);

    /// Largest message the peer accepts (from the SCTP transport), 0 while unknown.
    uint64_t maxMessageSize() const;

    /// Queues a message; false when the channel is not open or the message is too large.
    bool sendData(const DataBuffer& buffer);

    void close();

    struct Impl;
    explicit DataChannel(std::unique_ptr<Impl> impl);

private:
    friend struct detail::DataChannelAccess;
    std::unique_ptr<Impl> impl_;
};

} // namespace kovra::webrtc
