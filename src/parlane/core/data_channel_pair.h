// The two data channels of one peer connection, "_reliable" and "_lossy": the only
// code that writes to them or reads from them. Numbers reliable packets, refuses
// packets above the negotiated maximum size, queues until both channels are open,
// limits bytes in flight per channel, keeps sent reliable packets to resend after a
// resume, and drops repeated reliable packets on receipt.
#pragma once

#include "parlane/publications/encryption_type.h"
#include "parlane/support/state_sync.h"
#include "parlane/support/time_interval.h"
#include "webrtc/data_channel.h"
#include "zadivur_models.pb.h"
#include "zadivur_rtc.pb.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

class DataChannelPair;
class E2EEManager;

/// Receives the packets a pair delivers; calls come on the main loop in arrival order.
class DataChannelDelegate {
public:
    virtual ~DataChannelDelegate() = default;
    virtual void didReceiveDataPacket(DataChannelPair&, const zadivur::DataPacket&) { }
    /// The same with the encryption the packet arrived under (none for a clear packet).
    virtual void didReceiveDataPacket(
        DataChannelPair& pair, const zadivur::DataPacket& packet, EncryptionType)
    {
        didReceiveDataPacket(pair, packet);
    }
    virtual void didFailToDecryptDataPacket(
        DataChannelPair&, const zadivur::DataPacket&, const class ParlaneError&)
    {
    }
};

enum class ChannelKind { lossy, reliable };
/// "_lossy" is lossy; every other label is reliable.
ChannelKind channelKindForLabel(const std::string& label);

/// Whether a leave goes on waiting for reliable data to go out: while it makes progress (the
/// amount still buffered falls, or the peer is heard from: its acknowledgements keep coming), up
/// to `ceiling` in all; `stallLimit` without progress ends the wait (a frozen or vanished peer).
class LeaveFlushWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    LeaveFlushWatch(TimePoint start, std::chrono::milliseconds stallLimit, std::chrono::milliseconds ceiling);
    /// False once the wait should end: `pending` bytes still buffered and `heard` packets received
    /// from the peer so far, at `now`.
    bool keepWaiting(std::uint64_t pending, std::uint64_t heard, TimePoint now);

private:
    TimePoint m_start;
    TimePoint m_lastProgress;
    std::chrono::milliseconds m_stallLimit;
    std::chrono::milliseconds m_ceiling;
    std::optional<std::uint64_t> m_lowestPending;
    std::optional<std::uint64_t> m_heard;
};

/// Main-thread object, held by std::shared_ptr (its event loop holds it weakly).
class DataChannelPair : public std::enable_shared_from_this<DataChannelPair> {
public:
    static constexpr const char* reliableLabel = "_reliable";
    static constexpr const char* lossyLabel = "_lossy";
    /// A channel gets more data only while its bytes in flight are at most this.
    static constexpr std::uint64_t sendThreshold = 2'097'152;
    /// Bytes of dispatched reliable packets always kept for resending.
    static constexpr std::uint64_t reliableRetryAmount = 2'621'440;
    static constexpr std::uint64_t initialMaxMessageSize = 64'000;
    static constexpr std::chrono::seconds receivedStateTimeToLive { 30 };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static std::shared_ptr<DataChannelPair> create(std::weak_ptr<DataChannelDelegate> delegate = {},
        std::shared_ptr<kovra::webrtc::DataChannel> lossy = nullptr,
        std::shared_ptr<kovra::webrtc::DataChannel> reliable = nullptr, double openTimeoutSeconds = TimeInterval::defaultPublisherDataChannelOpen,
        Clock clock = {});
    ~DataChannelPair();

    void addDelegate(std::weak_ptr<DataChannelDelegate> delegate);

    /// Both channels present and open.
    bool isOpen() const;
    /// Waits until both channels are open (at most the open time-out: "Data channel open wait timed out").
    QCoro::Task<void> waitOpen();

    void setLossy(std::shared_ptr<kovra::webrtc::DataChannel> channel);
    void setReliable(std::shared_ptr<kovra::webrtc::DataChannel> channel);
    /// With a manager whose data encryption is on, sent packets are encrypted; received
    /// encrypted packets are decrypted whenever a manager is set.
    void setE2EEManager(std::shared_ptr<E2EEManager> manager);
    std::shared_ptr<E2EEManager> e2eeManager() const;
    /// 0 turns the size check off.
    void setMaxMessageSize(std::uint64_t bytes);
    std::uint64_t maxMessageSize() const { return m_maxMessageSize; }

    /// Sends one packet; returns once its bytes were handed to the channel. Fails with
    /// ParlaneError(invalidParameter) above the maximum size, (invalidState, "sendData
    /// failed") when the channel refuses it, or the reset's error.
    QCoro::Task<void> send(zadivur::DataPacket packet);
    /// Before leaving: waits until every reliable packet handed over has left our buffers, then
    /// closes the reliable channel and waits until the peer took what was sent before the close;
    /// each while it makes progress (LeaveFlushWatch; `heard` counts the packets received from the
    /// peer, none when not given). False when that did not happen (or there is no open channel).
    QCoro::Task<bool> closeReliableWhenSent(std::chrono::milliseconds stallLimit,
        std::chrono::milliseconds ceiling, std::function<std::uint64_t()> heard = {});
    /// Bytes of reliable packets handed to the pair that the channel has not yet sent on.
    std::uint64_t reliableBytesNotYetSent() const;
    /// Resends the kept reliable packets numbered after `lastSequence`.
    void retryReliable(std::uint32_t lastSequence);
    /// Closes and drops both channels, fails queued sends, forgets received sequences.
    void reset(std::optional<std::exception_ptr> error = std::nullopt);

    /// Numbers an unnumbered reliable packet; others are returned unchanged.
    zadivur::DataPacket withSequence(zadivur::DataPacket packet);
    std::vector<zadivur::DataChannelInfo> infos() const;
    std::vector<zadivur::DataChannelReceiveState> receiveStates();

    struct Impl;

private:
    DataChannelPair();
    void setChannel(std::shared_ptr<kovra::webrtc::DataChannel> channel, ChannelKind kind);
    void onStateChanged(ChannelKind kind, kovra::webrtc::DataChannelState state, const std::string& label);
    void onMessage(const std::string& label, const kovra::webrtc::DataBuffer& buffer);

    std::unique_ptr<Impl> m_impl;
    std::shared_ptr<kovra::webrtc::DataChannel> m_lossy;
    std::shared_ptr<kovra::webrtc::DataChannel> m_reliable;
    std::uint32_t m_reliableDataSequence = 1;
    std::uint64_t m_maxMessageSize = initialMaxMessageSize;
    bool m_wasReset = false;
    bool m_closingOnPurpose = false;
    StateSync<std::shared_ptr<E2EEManager>> m_e2eeManager { nullptr };
};

} // namespace parlane
