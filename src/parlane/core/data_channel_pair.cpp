#include "parlane/core/data_channel_pair.h"

#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/e2ee/encrypted_packet.h"
#include "parlane/support/async_completer.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/task_helpers.h"

#include <algorithm>
#include <deque>
#include <map>

namespace parlane {

using kovra::webrtc::DataBuffer;
using kovra::webrtc::DataChannel;

namespace {
constexpr std::string_view kDataChannelPairLog = "DataChannelPair";
constexpr int kMaxEventsPerDrain = 100'000;
} // namespace

ChannelKind channelKindForLabel(const std::string& label)
{
    return label == DataChannelPair::lossyLabel ? ChannelKind::lossy : ChannelKind::reliable;
}

namespace {
struct PublishDataRequest {
    std::shared_ptr<const DataBuffer> data;
    std::uint32_t sequence = 0;
    std::optional<Continuation<void>> continuation;
    std::uint64_t size() const { return data->data.size(); }
};

struct SendBuffer {
    std::deque<PublishDataRequest> queue;
    std::uint64_t rtcAmount = 0;
};

struct RetryBuffer {
    std::deque<PublishDataRequest> queue;
    std::uint64_t currentAmount = 0;
    std::uint64_t minAmount = DataChannelPair::reliableRetryAmount;

    void enqueue(PublishDataRequest request)
    {
        request.continuation.reset();
        currentAmount += request.size();
        queue.push_back(std::move(request));
    }
    void trim(std::uint64_t reported)
    {
        while (!queue.empty() && currentAmount > reported + minAmount) {
            currentAmount -= queue.front().size();
            queue.pop_front();
        }
    }
};

struct ChannelEvent {
    enum class Detail {
        sendPending,
        sendRequested,
        sendDispatched,
        bufferedAmountChanged,
        retryRequested,
        drain,
        wakeup
    };
    ChannelKind kind = ChannelKind::reliable;
    Detail detail = Detail::wakeup;
    zadivur::DataPacket packet; // sendPending
    std::optional<Continuation<void>> continuation; // sendPending
    std::optional<PublishDataRequest> request; // sendRequested, sendDispatched
    std::uint64_t amount = 0; // bufferedAmountChanged: bytes still buffered by the channel
    std::uint32_t sequence = 0; // retryRequested
    std::exception_ptr error; // drain
};
ChannelEvent wakeupEvent(ChannelKind kind)
{
    ChannelEvent event;
    event.kind = kind;
    event.detail = ChannelEvent::Detail::wakeup;
    return event;
}
} // namespace

struct DataChannelPair::Impl {
    std::weak_ptr<DataChannelPair> self;
    std::vector<std::weak_ptr<DataChannelDelegate>> delegates;
    std::unique_ptr<AsyncCompleter<bool>> openCompleter;
    Clock clock;
    std::map<std::string, std::pair<std::uint32_t, std::chrono::steady_clock::time_point>>
        reliableReceivedState;

    // Event loop: owned by the loop alone.
    std::deque<ChannelEvent> events;
    bool drainScheduled = false;
    SendBuffer lossyBuffer;
    SendBuffer reliableBuffer;
    RetryBuffer retryBuffer;

    SendBuffer& buffer(ChannelKind kind) { return kind == ChannelKind::lossy ? lossyBuffer : reliableBuffer; }

    void post(ChannelEvent event)
    {
        events.push_back(std::move(event));
        if (drainScheduled)
            return;
        drainScheduled = true;
        Executor::current().post([weak = self] {
            if (auto pair = weak.lock())
                pair->m_impl->drain(*pair);
        });
    }

    void drain(DataChannelPair& pair)
    {
        drainScheduled = false;
        for (int i = 0; i < kMaxEventsPerDrain && !events.empty(); ++i) {
            ChannelEvent event = std::move(events.front());
            events.pop_front();
            process(pair, std::move(event));
        }
        if (!events.empty())
            post(ChannelEvent {}); // reschedule the rest behind a no-op wake-up
    }

    void deliver(std::function<void(DataChannelDelegate&, DataChannelPair&)> call)
    {
        Executor::main().post([weak = self, list = delegates, call = std::move(call)] {
            auto pair = weak.lock();
            if (!pair)
                return;
            for (const auto& entry : list) {
                if (auto delegate = entry.lock())
                    call(*delegate, *pair);
            }
        });
    }

    void process(DataChannelPair& pair, ChannelEvent event);
    void processSendQueue(DataChannelPair& pair, ChannelKind kind);
    std::optional<PublishDataRequest> makeRequest(
        DataChannelPair& pair, zadivur::DataPacket packet, Continuation<void> c);
    void bufferedAmountChanged(ChannelKind kind, std::uint64_t reported);
};

std::shared_ptr<DataChannelPair> DataChannelPair::create(std::weak_ptr<DataChannelDelegate> delegate,
    std::shared_ptr<DataChannel> lossy, std::shared_ptr<DataChannel> reliable, double openTimeoutSeconds,
    Clock clock)
{
    std::shared_ptr<DataChannelPair> pair(new DataChannelPair());
    pair->m_impl->self = pair;
    pair->m_impl->openCompleter
        = std::make_unique<AsyncCompleter<bool>>("Data channel open", openTimeoutSeconds);
    pair->m_impl->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
    if (!delegate.expired())
        pair->m_impl->delegates.push_back(std::move(delegate));
    if (lossy)
        pair->setLossy(std::move(lossy));
    if (reliable)
        pair->setReliable(std::move(reliable));
    return pair;
}

DataChannelPair::DataChannelPair()
    : m_impl(std::make_unique<Impl>())
{
}

DataChannelPair::~DataChannelPair()
{
    // Senders still queued must not wait for ever.
    const auto error
        = std::make_exception_ptr(ParlaneError(ParlaneErrorType::cancelled, "Data channel reset"));
    for (auto* buffer : { &m_impl->lossyBuffer, &m_impl->reliableBuffer }) {
        for (auto& request : buffer->queue) {
            if (request.continuation)
                request.continuation->resumeThrowing(error);
        }
    }
    for (auto& event : m_impl->events) {
        if (event.continuation)
            event.continuation->resumeThrowing(error);
    }
    for (const auto& channel : { m_lossy, m_reliable }) {
        if (channel)
            channel->setObserver({});
    }
    m_impl->openCompleter->reset(error);
}

void DataChannelPair::addDelegate(std::weak_ptr<DataChannelDelegate> delegate)
{
    m_impl->delegates.push_back(std::move(delegate));
}

bool DataChannelPair::isOpen() const
{
    return m_lossy && m_reliable && m_lossy->readyState() == kovra::webrtc::DataChannelState::open
        && m_reliable->readyState() == kovra::webrtc::DataChannelState::open;
}

QCoro::Task<void> DataChannelPair::waitOpen()
{
    auto self = shared_from_this();
    if (isOpen())
        co_return;
    auto waiting = m_impl->openCompleter->wait();
    co_await waiting;
}

void DataChannelPair::setLossy(std::shared_ptr<DataChannel> channel)
{
    setChannel(std::move(channel), ChannelKind::lossy);
}

void DataChannelPair::setReliable(std::shared_ptr<DataChannel> channel)
{
    setChannel(std::move(channel), ChannelKind::reliable);
}

void DataChannelPair::setChannel(std::shared_ptr<DataChannel> channel, ChannelKind kind)
{
    auto& field = kind == ChannelKind::lossy ? m_lossy : m_reliable;
    if (field && field != channel)
        field->setObserver({});
    field = channel;
    if (channel) {
        m_wasReset = false;
        std::weak_ptr<DataChannelPair> weak = shared_from_this();
        const std::string label = channel->label();
        DataChannel::Observer observer;
        observer.stateChanged = [weak, kind, label](kovra::webrtc::DataChannelState state) {
            if (auto pair = weak.lock())
                pair->onStateChanged(kind, state, label);
        };
        observer.messageReceived = [weak, label](const DataBuffer& buffer) {
            if (auto pair = weak.lock())
                pair->onMessage(label, buffer);
        };
        observer.bufferedAmountLow = [weak, label](std::uint64_t buffered) {
            if (auto pair = weak.lock()) {
                ChannelEvent event;
                event.kind = channelKindForLabel(label);
                event.detail = ChannelEvent::Detail::bufferedAmountChanged;
                event.amount = buffered;
                pair->m_impl->post(std::move(event));
            }
        };
        channel->setBufferedAmountLowThreshold(sendThreshold);
        channel->setObserver(std::move(observer));
    }
    if (isOpen()) {
        m_impl->openCompleter->resume(true);
        m_impl->post(wakeupEvent(kind));
    }
}

void DataChannelPair::onStateChanged(
    ChannelKind kind, kovra::webrtc::DataChannelState state, const std::string& label)
{
    if (state == kovra::webrtc::DataChannelState::closed && !m_wasReset && !m_closingOnPurpose)
        PARLANE_LOG_ERROR(kDataChannelPairLog, "data channel '" + label + "' closed unexpectedly");
    if (isOpen()) {
        m_impl->openCompleter->resume(true);
        m_impl->post(wakeupEvent(kind));
    }
}

void DataChannelPair::setMaxMessageSize(std::uint64_t bytes)
{
    m_maxMessageSize = bytes;
}

zadivur::DataPacket DataChannelPair::withSequence(zadivur::DataPacket packet)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const bool reliable = packet.kind() == zadivur::DataPacket::RELIABLE;
#pragma GCC diagnostic pop
    if (reliable && packet.sequence() == 0)
        packet.set_sequence(m_reliableDataSequence++);
    return packet;
}

void DataChannelPair::setE2EEManager(std::shared_ptr<E2EEManager> manager)
{
    m_e2eeManager.mutate([&](auto& slot) { slot = std::move(manager); });
}

std::shared_ptr<E2EEManager> DataChannelPair::e2eeManager() const
{
    return m_e2eeManager.copy();
}

QCoro::Task<void> DataChannelPair::send(zadivur::DataPacket packet)
{
    auto self = shared_from_this();
    if (const auto manager = e2eeManager(); manager && manager->isDataChannelEncryptionEnabled()) {
        if (const auto payload = encryptedPacketPayload(packet)) {
            try {
                const auto encrypted = manager->encrypt(payload->SerializeAsString());
                *packet.mutable_encrypted_packet() = encryptedPacket(encrypted);
            } catch (...) {
                throw ParlaneError(
                    ParlaneErrorType::encryptionFailed, std::nullopt, std::current_exception());
            }
        }
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const ChannelKind kind
        = packet.kind() == zadivur::DataPacket::LOSSY ? ChannelKind::lossy : ChannelKind::reliable;
#pragma GCC diagnostic pop
    co_await withContinuation<void>([&](Continuation<void> c) {
        ChannelEvent event;
        event.kind = kind;
        event.detail = ChannelEvent::Detail::sendPending;
        event.packet = std::move(packet);
        event.continuation = c;
        m_impl->post(std::move(event));
    });
}

void DataChannelPair::retryReliable(std::uint32_t lastSequence)
{
    ChannelEvent event;
    event.kind = ChannelKind::reliable;
    event.detail = ChannelEvent::Detail::retryRequested;
    event.sequence = lastSequence;
    m_impl->post(std::move(event));
}

LeaveFlushWatch::LeaveFlushWatch(
    TimePoint start, std::chrono::milliseconds stallLimit, std::chrono::milliseconds ceiling)
    : m_start(start)
    , m_lastProgress(start)
    , m_stallLimit(stallLimit)
    , m_ceiling(ceiling)
{
}

bool LeaveFlushWatch::keepWaiting(std::uint64_t pending, std::uint64_t heard, TimePoint now)
{
    const bool fell = m_lowestPending && pending < *m_lowestPending;
    const bool heardFrom = m_heard && heard > *m_heard;
    if (fell || heardFrom)
        m_lastProgress = now;
    if (!m_lowestPending || pending < *m_lowestPending)
        m_lowestPending = pending;
    m_heard = heard;
    return now - m_lastProgress < m_stallLimit && now - m_start < m_ceiling;
}

std::uint64_t DataChannelPair::reliableBytesNotYetSent() const
{
    std::uint64_t pending = m_reliable ? m_reliable->bufferedAmount() : 0;
    for (const auto& request : m_impl->reliableBuffer.queue)
        pending += request.size();
    for (const auto& event : m_impl->events) {
        if (event.kind != ChannelKind::reliable)
            continue;
        if (event.detail == ChannelEvent::Detail::sendPending)
            pending += std::max<std::uint64_t>(1, event.packet.ByteSizeLong());
        else if (event.detail == ChannelEvent::Detail::sendRequested && event.request)
            pending += std::max<std::uint64_t>(1, event.request->size());
    }
    return pending;
}

QCoro::Task<bool> DataChannelPair::closeReliableWhenSent(std::chrono::milliseconds stallLimit,
    std::chrono::milliseconds ceiling, std::function<std::uint64_t()> heard)
{
    auto self = shared_from_this();
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto heardNow = [&heard] { return heard ? heard() : 0; };
    const auto pause = [] { return taskSleep(0.01); };
    const auto started = now();
    const auto sinceStart = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count())
            + " ms";
    };
    // First our own queue and the channel's buffer...
    LeaveFlushWatch draining(started, stallLimit, ceiling);
    for (;;) {
        if (!m_reliable || m_reliable->readyState() != kovra::webrtc::DataChannelState::open)
            co_return false;
        const std::uint64_t pending = reliableBytesNotYetSent();
        if (pending == 0)
            break;
        if (!draining.keepWaiting(pending, heardNow(), now())) {
            PARLANE_LOG_WARNING(kDataChannelPairLog,
                std::to_string(pending) + " bytes of reliable data still buffered after " + sinceStart());
            co_return false;
        }
        auto waiting = pause();
        co_await waiting;
    }
    // ...then the SCTP stack's: the stream's reset goes out behind its data and completes once
    // the peer has taken everything sent before it.
    m_closingOnPurpose = true;
    auto channel = m_reliable;
    channel->close();
    LeaveFlushWatch closing(
        now(), stallLimit, ceiling - std::chrono::duration_cast<std::chrono::milliseconds>(now() - started));
    while (channel->readyState() != kovra::webrtc::DataChannelState::closed) {
        if (!closing.keepWaiting(1, heardNow(), now())) {
            PARLANE_LOG_WARNING(kDataChannelPairLog,
                "The peer did not confirm the reliable channel's close after " + sinceStart());
            co_return false;
        }
        auto waiting = pause();
        co_await waiting;
    }
    co_return true;
}

void DataChannelPair::reset(std::optional<std::exception_ptr> error)
{
    auto lossy = std::exchange(m_lossy, nullptr);
    auto reliable = std::exchange(m_reliable, nullptr);
    m_impl->reliableReceivedState.clear();
    m_wasReset = true;
    for (const auto& channel : { lossy, reliable }) {
        if (channel)
            channel->close();
    }
    ChannelEvent event;
    event.kind = ChannelKind::reliable;
    event.detail = ChannelEvent::Detail::drain;
    event.error = error ? *error : nullptr;
    m_impl->post(std::move(event));
    m_impl->openCompleter->reset(error && *error
            ? std::make_exception_ptr(*ParlaneError::from(*error))
            : std::make_exception_ptr(ParlaneError(ParlaneErrorType::cancelled)));
}

std::vector<zadivur::DataChannelInfo> DataChannelPair::infos() const
{
    std::vector<zadivur::DataChannelInfo> result;
    for (const auto& channel : { m_lossy, m_reliable }) {
        if (!channel)
            continue;
        zadivur::DataChannelInfo info;
        info.set_label(channel->label());
        info.set_id(channel->channelId() < 0 ? 0 : static_cast<std::uint32_t>(channel->channelId()));
        result.push_back(info);
    }
    return result;
}

std::vector<zadivur::DataChannelReceiveState> DataChannelPair::receiveStates()
{
    const auto now = m_impl->clock();
    std::vector<zadivur::DataChannelReceiveState> result;
    for (auto it = m_impl->reliableReceivedState.begin(); it != m_impl->reliableReceivedState.end();) {
        if (now - it->second.second > receivedStateTimeToLive) {
            it = m_impl->reliableReceivedState.erase(it);
            continue;
        }
        zadivur::DataChannelReceiveState state;
        state.set_publisher_sid(it->first);
        state.set_last_seq(it->second.first);
        result.push_back(state);
        ++it;
    }
    return result;
}

void DataChannelPair::onMessage(const std::string& label, const DataBuffer& buffer)
{
    zadivur::DataPacket packet;
    if (!packet.ParseFromArray(buffer.data.data(), static_cast<int>(buffer.data.size()))) {
        PARLANE_LOG_ERROR(kDataChannelPairLog, "Could not decode data message");
        return;
    }
    if (label != lossyLabel && packet.sequence() != 0 && !packet.participant_sid().empty()) {
        const auto now = m_impl->clock();
        auto& entries = m_impl->reliableReceivedState;
        const auto found = entries.find(packet.participant_sid());
        if (found != entries.end() && now - found->second.second <= receivedStateTimeToLive
            && packet.sequence() <= found->second.first) {
            PARLANE_LOG_WARNING(kDataChannelPairLog, "Ignoring duplicate/out-of-order reliable data message");
            return;
        }
        entries[packet.participant_sid()] = { packet.sequence(), now };
    }
    EncryptionType arrivedUnder = EncryptionType::none;
    if (packet.has_encrypted_packet()) {
        arrivedUnder = toParlaneType(packet.encrypted_packet().encryption_type());
        if (const auto manager = e2eeManager()) {
            try {
                const auto clear = manager->handle(
                    rtcEncryptedPacket(packet.encrypted_packet()), packet.participant_identity());
                zadivur::EncryptedPacketPayload payload;
                if (!payload.ParseFromString(clear))
                    throw ParlaneError(
                        ParlaneErrorType::failedToConvertData, "Failed to decode decrypted payload");
                applyTo(payload, packet);
                // The server stamps the sender on the clear envelope only; a user packet names
                // its sender as it would have arrived in clear.
                if (packet.has_user() && !packet.participant_identity().empty()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                    packet.mutable_user()->set_participant_identity(packet.participant_identity());
                    packet.mutable_user()->set_participant_sid(packet.participant_sid());
#pragma GCC diagnostic pop
                }
            } catch (const std::exception& error) {
                PARLANE_LOG_ERROR(
                    kDataChannelPairLog, std::string("Failed to decrypt data packet: ") + error.what());
                const ParlaneError failure(
                    ParlaneErrorType::decryptionFailed, std::nullopt, std::current_exception());
                m_impl->deliver([packet, failure](DataChannelDelegate& delegate, DataChannelPair& pair) {
                    delegate.didFailToDecryptDataPacket(pair, packet, failure);
                });
                return;
            }
        }
    }
    m_impl->deliver([packet, arrivedUnder](DataChannelDelegate& delegate, DataChannelPair& pair) {
        delegate.didReceiveDataPacket(pair, packet, arrivedUnder);
    });
}

// Event loop ------------------------------------------------------------------

void DataChannelPair::Impl::bufferedAmountChanged(ChannelKind kind, std::uint64_t stillBuffered)
{
    SendBuffer& target = buffer(kind);
    // The channel reports what it still holds; what left it since is the difference.
    const std::uint64_t sent = target.rtcAmount >= stillBuffered ? target.rtcAmount - stillBuffered : 0;
    if (stillBuffered > target.rtcAmount)
        PARLANE_LOG_ERROR(kDataChannelPairLog, "Unexpected buffer size detected");
    target.rtcAmount -= sent;
    if (kind == ChannelKind::reliable)
        retryBuffer.trim(sent);
}

std::optional<PublishDataRequest> DataChannelPair::Impl::makeRequest(
    DataChannelPair& pair, zadivur::DataPacket packet, Continuation<void> c)
{
    packet = pair.withSequence(std::move(packet));
    std::string bytes;
    if (!packet.SerializeToString(&bytes)) {
        c.resumeThrowing(std::make_exception_ptr(
            ParlaneError(ParlaneErrorType::failedToConvertData, "Failed to convert data")));
        return std::nullopt;
    }
    if (pair.m_maxMessageSize != 0 && bytes.size() > pair.m_maxMessageSize) {
        c.resumeThrowing(std::make_exception_ptr(ParlaneError(ParlaneErrorType::invalidParameter,
            "data packet size (" + std::to_string(bytes.size())
                + " bytes) exceeds the negotiated max-message-size (" + std::to_string(pair.m_maxMessageSize)
                + " bytes)")));
        return std::nullopt;
    }
    auto data = std::make_shared<DataBuffer>();
    data->data.assign(bytes.begin(), bytes.end());
    data->isBinary = true;
    return PublishDataRequest { std::move(data), packet.sequence(), c };
}

void DataChannelPair::Impl::process(DataChannelPair& pair, ChannelEvent event)
{
    using D = ChannelEvent::Detail;
    switch (event.detail) {
    case D::sendPending: {
        auto request = makeRequest(pair, std::move(event.packet), *event.continuation);
        if (!request)
            return;
        buffer(event.kind).queue.push_back(std::move(*request));
        break;
    }
    case D::sendRequested:
        buffer(event.kind).queue.push_back(std::move(*event.request));
        break;
    case D::sendDispatched:
        if (event.kind == ChannelKind::reliable)
            retryBuffer.enqueue(std::move(*event.request));
        break;
    case D::bufferedAmountChanged:
        bufferedAmountChanged(event.kind, event.amount);
        break;
    case D::retryRequested: {
        if (event.kind != ChannelKind::reliable)
            break;
        const std::uint64_t last = event.sequence;
        if (!retryBuffer.queue.empty() && retryBuffer.queue.front().sequence > last + 1) {
            const std::uint64_t oldest = retryBuffer.queue.front().sequence;
            PARLANE_LOG_WARNING(kDataChannelPairLog,
                "Wrong packet sequence while retrying: " + std::to_string(oldest) + " > "
                    + std::to_string(last + 1) + ", " + std::to_string(oldest - last - 1)
                    + " packets missing");
        }
        auto kept = std::exchange(retryBuffer.queue, {});
        retryBuffer.currentAmount = 0;
        for (auto& request : kept) {
            if (request.sequence > last) {
                ChannelEvent resend;
                resend.kind = ChannelKind::reliable;
                resend.detail = D::sendRequested;
                resend.request = std::move(request);
                post(std::move(resend));
            }
        }
        break;
    }
    case D::drain: {
        const auto error = event.error
            ? event.error
            : std::make_exception_ptr(ParlaneError(ParlaneErrorType::cancelled, "Data channel reset"));
        for (auto* target : { &lossyBuffer, &reliableBuffer }) {
            for (auto& request : target->queue) {
                if (request.continuation)
                    request.continuation->resumeThrowing(error);
            }
            target->queue.clear();
        }
        return;
    }
    case D::wakeup:
        break;
    }
    processSendQueue(pair, ChannelKind::lossy);
    processSendQueue(pair, ChannelKind::reliable);
}

void DataChannelPair::Impl::processSendQueue(DataChannelPair& pair, ChannelKind kind)
{
    SendBuffer& target = buffer(kind);
    while (!target.queue.empty()) {
        const auto& channel = kind == ChannelKind::lossy ? pair.m_lossy : pair.m_reliable;
        if (pair.isOpen() && target.rtcAmount > sendThreshold)
            bufferedAmountChanged(kind, channel->bufferedAmount()); // catch up with what left meanwhile
        if (target.rtcAmount > sendThreshold)
            return;
        if (!pair.isOpen())
            return;
        PublishDataRequest request = std::move(target.queue.front());
        target.queue.pop_front();
        if (!channel->sendData(*request.data)) {
            if (request.continuation)
                request.continuation->resumeThrowing(
                    std::make_exception_ptr(ParlaneError(ParlaneErrorType::invalidState, "sendData failed")));
            return;
        }
        target.rtcAmount += request.size();
        if (request.continuation)
            request.continuation->resume();
        ChannelEvent dispatched;
        dispatched.kind = kind;
        dispatched.detail = ChannelEvent::Detail::sendDispatched;
        request.continuation.reset();
        dispatched.request = std::move(request);
        post(std::move(dispatched));
    }
}

} // namespace parlane
