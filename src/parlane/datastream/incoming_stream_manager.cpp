#include "parlane/datastream/incoming_stream_manager.h"

#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"

namespace parlane {
namespace {

constexpr const char* kLogType = "IncomingStreamManager";

QCoro::Task<void> runByteHandler(IncomingStreamManager::ByteStreamHandler handler,
    std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity identity)
{
    auto running = handler(std::move(reader), std::move(identity));
    co_await running;
}

QCoro::Task<void> runTextHandler(IncomingStreamManager::TextStreamHandler handler,
    std::shared_ptr<TextStreamReader> reader, ParticipantIdentity identity)
{
    auto running = handler(std::move(reader), std::move(identity));
    co_await running;
}

} // namespace

std::shared_ptr<IncomingStreamManager> IncomingStreamManager::create(Limits limits)
{
    return std::shared_ptr<IncomingStreamManager>(new IncomingStreamManager(limits));
}

IncomingStreamManager::IncomingStreamManager(Limits limits)
    : m_limits(limits)
{
}

IncomingStreamManager::~IncomingStreamManager()
{
    auto streams = std::move(m_openStreams);
    for (auto& [key, stream] : streams)
        stream.channel.fail(std::make_exception_ptr(StreamError(StreamError::Kind::terminated)));
}

void IncomingStreamManager::handleHeader(
    const zadivur::DataStream::Header& header, const std::string& sender, EncryptionType type)
{
    auto info = streamInfo(header, type);
    if (!info)
        return;
    const auto& base = common(*info);
    const Key key { sender, base.id };
    if (m_openStreams.count(key)) {
        PARLANE_LOG_WARNING(kLogType,
            "Ignoring stream " + base.id + " from " + sender + ": a stream with this ID is already open");
        return;
    }
    const bool isBytes = std::holds_alternative<ByteStreamInfo>(*info);
    const bool hasHandler
        = isBytes ? m_byteHandlers.count(base.topic) != 0 : m_textHandlers.count(base.topic) != 0;
    if (!hasHandler) {
        if (!m_failedToOpenTopics.count(base.topic) && m_failedToOpenTopics.size() < m_limits.loggedTopics) {
            PARLANE_LOG_WARNING(kLogType,
                "Unable to find handler for incoming stream: " + base.id + ", topic: " + base.topic
                    + ", opened by: " + sender);
            m_failedToOpenTopics.insert(base.topic);
        }
        return;
    }
    std::size_t fromSender = 0;
    for (const auto& [openKey, stream] : m_openStreams)
        fromSender += openKey.first == sender ? 1 : 0;
    if (fromSender >= m_limits.streamsPerSender) {
        PARLANE_LOG_WARNING(kLogType,
            "Ignoring stream " + base.id + " from " + sender + ": too many open streams from this sender");
        return;
    }

    Descriptor descriptor;
    descriptor.generation = m_nextGeneration++;
    descriptor.totalLength = base.totalLength;
    descriptor.encryptionType = base.encryptionType;
    std::weak_ptr<IncomingStreamManager> weak = weak_from_this();
    const auto generation = descriptor.generation;
    // The consumer releasing or cancelling its reader ends the stream here too; that may happen
    // on any thread and inside our own calls, so the bookkeeping waits for the main loop.
    descriptor.channel.onTermination([weak, key, generation] {
        Executor::main().post([weak, key, generation] {
            if (auto manager = weak.lock())
                manager->closeStream(key, generation);
        });
    });
    auto channel = descriptor.channel;
    m_openStreams.emplace(key, std::move(descriptor));

    const ParticipantIdentity identity(sender);
    if (isBytes) {
        auto reader = std::make_shared<ByteStreamReader>(std::get<ByteStreamInfo>(*info), channel);
        auto handler = m_byteHandlers.at(base.topic);
        detachedDiscarding([handler, reader, identity](CancelToken) mutable {
            return runByteHandler(handler, std::move(reader), identity);
        });
    } else {
        auto reader = std::make_shared<TextStreamReader>(std::get<TextStreamInfo>(*info), channel);
        auto handler = m_textHandlers.at(base.topic);
        detachedDiscarding([handler, reader, identity](CancelToken) mutable {
            return runTextHandler(handler, std::move(reader), identity);
        });
    }
}

void IncomingStreamManager::handleChunk(
    const zadivur::DataStream::Chunk& chunk, const std::string& sender, EncryptionType type)
{
    if (chunk.content().empty())
        return;
    auto found = m_openStreams.find(Key { sender, chunk.stream_id() });
    if (found == m_openStreams.end())
        return;
    auto& stream = found->second;
    if (type != stream.encryptionType) {
        auto channel = stream.channel;
        const auto expected = stream.encryptionType;
        m_openStreams.erase(found);
        channel.fail(std::make_exception_ptr(StreamError::encryptionTypeMismatch(expected, type)));
        return;
    }
    const std::uint64_t length = stream.readLength + chunk.content().size();
    const std::uint64_t bound = stream.totalLength ? *stream.totalLength : m_limits.bytesPerStream;
    if (length > bound || length > m_limits.bytesPerStream) {
        auto channel = stream.channel;
        m_openStreams.erase(found);
        channel.fail(std::make_exception_ptr(StreamError(StreamError::Kind::lengthExceeded)));
        return;
    }
    stream.readLength = length;
    stream.channel.yield(QByteArray(chunk.content().data(), qsizetype(chunk.content().size())));
}

void IncomingStreamManager::handleTrailer(
    const zadivur::DataStream::Trailer& trailer, const std::string& sender, EncryptionType type)
{
    auto found = m_openStreams.find(Key { sender, trailer.stream_id() });
    if (found == m_openStreams.end())
        return;
    Descriptor stream = std::move(found->second);
    m_openStreams.erase(found);
    if (type != stream.encryptionType)
        stream.channel.fail(
            std::make_exception_ptr(StreamError::encryptionTypeMismatch(stream.encryptionType, type)));
    else if (stream.totalLength && *stream.totalLength != stream.readLength)
        stream.channel.fail(std::make_exception_ptr(StreamError(StreamError::Kind::incomplete)));
    else if (!trailer.reason().empty())
        stream.channel.fail(std::make_exception_ptr(StreamError::abnormalEnd(trailer.reason())));
    else
        stream.channel.finish();
}

void IncomingStreamManager::registerByteStreamHandler(const std::string& topic, ByteStreamHandler handler)
{
    if (m_byteHandlers.count(topic))
        throw StreamError(StreamError::Kind::handlerAlreadyRegistered);
    m_byteHandlers.emplace(topic, std::move(handler));
}

void IncomingStreamManager::registerTextStreamHandler(const std::string& topic, TextStreamHandler handler)
{
    if (m_textHandlers.count(topic))
        throw StreamError(StreamError::Kind::handlerAlreadyRegistered);
    m_textHandlers.emplace(topic, std::move(handler));
}

bool IncomingStreamManager::registerTextStreamHandlerIfNeeded(
    const std::string& topic, TextStreamHandler handler)
{
    return m_textHandlers.emplace(topic, std::move(handler)).second;
}

void IncomingStreamManager::unregisterByteStreamHandler(const std::string& topic)
{
    m_byteHandlers.erase(topic);
}

void IncomingStreamManager::unregisterTextStreamHandler(const std::string& topic)
{
    m_textHandlers.erase(topic);
}

void IncomingStreamManager::closeStreams(const ParticipantIdentity& sender)
{
    std::vector<AsyncStream<QByteArray>> ended;
    for (auto it = m_openStreams.begin(); it != m_openStreams.end();) {
        if (it->first.first == sender.stringValue()) {
            ended.push_back(it->second.channel);
            it = m_openStreams.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& channel : ended)
        channel.fail(std::make_exception_ptr(StreamError(StreamError::Kind::terminated)));
}

void IncomingStreamManager::reset()
{
    auto streams = std::move(m_openStreams);
    m_openStreams.clear();
    for (auto& [key, stream] : streams)
        stream.channel.fail(std::make_exception_ptr(StreamError(StreamError::Kind::terminated)));
}

void IncomingStreamManager::closeStream(const Key& key, std::uint64_t generation)
{
    auto found = m_openStreams.find(key);
    if (found != m_openStreams.end() && found->second.generation == generation)
        m_openStreams.erase(found);
}

} // namespace parlane
