#include "parlane/datastream/incoming_stream_manager.h"

#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"

namespace parlane {
namespace {

constexpr const char* kIncomingStreamManagerLog = "IncomingStreamManager";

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

QCoro::Task<void> runOrdered(std::weak_ptr<IncomingStreamManager> weak,
    std::vector<TaskHandle<void>> predecessors, std::function<QCoro::Task<void>()> run, std::string topic,
    std::function<void()> completed)
{
    for (const auto& predecessor : predecessors) {
        auto waiting = predecessor.join();
        co_await waiting;
    }
    std::string failure;
    try {
        auto running = run();
        co_await running;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (weak.expired())
        co_return;
    if (!failure.empty())
        PARLANE_LOG_WARNING(
            kIncomingStreamManagerLog, "Text stream handler for topic '" + topic + "' threw: " + failure);
    completed();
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
        PARLANE_LOG_WARNING(kIncomingStreamManagerLog,
            "Ignoring stream " + base.id + " from " + sender + ": a stream with this ID is already open");
        return;
    }
    const bool isBytes = std::holds_alternative<ByteStreamInfo>(*info);
    const bool hasHandler
        = isBytes ? m_byteHandlers.count(base.topic) != 0 : m_textHandlers.count(base.topic) != 0;
    if (!hasHandler) {
        if (!m_failedToOpenTopics.count(base.topic) && m_failedToOpenTopics.size() < m_limits.loggedTopics) {
            PARLANE_LOG_WARNING(kIncomingStreamManagerLog,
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
        PARLANE_LOG_WARNING(kIncomingStreamManagerLog,
            "Ignoring stream " + base.id + " from " + sender + ": too many open streams from this sender");
        return;
    }

    Descriptor descriptor;
    descriptor.generation = m_nextGeneration++;
    descriptor.topic = base.topic;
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
    // A stream whose header comes after its sender left is given the same window to arrive whole.
    if (const auto departed = m_departed.find(sender); departed != m_departed.end()) {
        const auto& [quiet, at] = departed->second;
        if (std::chrono::steady_clock::now() - at <= quiet * kMaxQuietWindows)
            watchDeparted({ Departed { key, generation, 0 } }, quiet, kMaxQuietWindows);
    }

    const ParticipantIdentity identity(sender);
    std::function<QCoro::Task<void>()> run;
    if (isBytes) {
        auto reader = std::make_shared<ByteStreamReader>(std::get<ByteStreamInfo>(*info), channel);
        auto handler = m_byteHandlers.at(base.topic);
        run = [handler, reader, identity]() mutable {
            return runByteHandler(handler, std::move(reader), identity);
        };
    } else {
        auto reader = std::make_shared<TextStreamReader>(std::get<TextStreamInfo>(*info), channel);
        auto handler = m_textHandlers.at(base.topic);
        run = [handler, reader, identity]() mutable {
            return runTextHandler(handler, std::move(reader), identity);
        };
    }
    startHandler(base.topic, generation, std::move(run));
}

void IncomingStreamManager::startHandler(
    const std::string& topic, std::uint64_t generation, std::function<QCoro::Task<void>()> run)
{
    if (!m_orderedTopics.count(topic)) {
        detachedDiscarding([run](CancelToken) { return run(); });
        return;
    }
    std::vector<TaskHandle<void>> predecessors;
    if (const auto found = m_finishingHandlers.find(topic); found != m_finishingHandlers.end())
        for (const auto& [earlier, task] : found->second)
            predecessors.push_back(task);
    std::weak_ptr<IncomingStreamManager> weak = weak_from_this();
    std::function<void()> completed = [weak, topic, generation] {
        if (auto manager = weak.lock())
            manager->handlerCompleted(topic, generation);
    };
    auto task = spawn([weak, predecessors, run, topic, completed](
                          CancelToken) { return runOrdered(weak, predecessors, run, topic, completed); });
    m_runningHandlers[topic][generation] = task;
}

void IncomingStreamManager::streamDidClose(const Descriptor& stream)
{
    auto running = m_runningHandlers.find(stream.topic);
    if (running == m_runningHandlers.end())
        return;
    auto task = running->second.find(stream.generation);
    if (task == running->second.end())
        return;
    m_finishingHandlers[stream.topic][stream.generation] = task->second;
    running->second.erase(task);
}

void IncomingStreamManager::handlerCompleted(const std::string& topic, std::uint64_t generation)
{
    if (auto running = m_runningHandlers.find(topic); running != m_runningHandlers.end())
        running->second.erase(generation);
    if (auto finishing = m_finishingHandlers.find(topic); finishing != m_finishingHandlers.end())
        finishing->second.erase(generation);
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
        streamDidClose(stream);
        m_openStreams.erase(found);
        channel.fail(std::make_exception_ptr(StreamError::encryptionTypeMismatch(expected, type)));
        return;
    }
    const std::uint64_t length = stream.readLength + chunk.content().size();
    const std::uint64_t bound = stream.totalLength ? *stream.totalLength : m_limits.bytesPerStream;
    if (length > bound || length > m_limits.bytesPerStream) {
        auto channel = stream.channel;
        streamDidClose(stream);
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
    streamDidClose(stream);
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

void IncomingStreamManager::registerTextStreamHandler(
    const std::string& topic, TextStreamHandler handler, bool ordered)
{
    if (m_textHandlers.count(topic))
        throw StreamError(StreamError::Kind::handlerAlreadyRegistered);
    m_textHandlers.emplace(topic, std::move(handler));
    if (ordered)
        m_orderedTopics.insert(topic);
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
    m_orderedTopics.erase(topic);
}

void IncomingStreamManager::closeStreams(const ParticipantIdentity& sender, std::chrono::milliseconds quiet)
{
    if (quiet.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(m_departed, [&](const auto& entry) {
            return now - entry.second.second > entry.second.first * kMaxQuietWindows;
        });
        if (m_departed.size() < kMaxRememberedDepartures)
            m_departed[sender.stringValue()] = { quiet, now };
        std::vector<Departed> open;
        for (const auto& [key, stream] : m_openStreams)
            if (key.first == sender.stringValue())
                open.push_back({ key, stream.generation, stream.readLength });
        if (!open.empty())
            watchDeparted(std::move(open), quiet, kMaxQuietWindows);
        return;
    }
    std::vector<AsyncStream<QByteArray>> ended;
    for (auto it = m_openStreams.begin(); it != m_openStreams.end();) {
        if (it->first.first == sender.stringValue()) {
            streamDidClose(it->second);
            ended.push_back(it->second.channel);
            it = m_openStreams.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& channel : ended)
        channel.fail(std::make_exception_ptr(StreamError(StreamError::Kind::terminated)));
}

void IncomingStreamManager::senderArrived(const ParticipantIdentity& sender)
{
    m_departed.erase(sender.stringValue());
}

void IncomingStreamManager::watchDeparted(
    std::vector<Departed> streams, std::chrono::milliseconds quiet, int windowsLeft)
{
    Executor::current().postAfter(
        quiet, [weak = weak_from_this(), streams = std::move(streams), quiet, windowsLeft]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            std::vector<Departed> arriving;
            for (auto& departed : streams) {
                auto found = self->m_openStreams.find(departed.key);
                if (found == self->m_openStreams.end() || found->second.generation != departed.generation)
                    continue; // it ended by itself meanwhile
                if (windowsLeft > 1 && found->second.readLength > departed.readLength) {
                    departed.readLength = found->second.readLength;
                    arriving.push_back(departed);
                    continue;
                }
                auto channel = found->second.channel;
                self->streamDidClose(found->second);
                self->m_openStreams.erase(found);
                channel.fail(std::make_exception_ptr(StreamError(StreamError::Kind::terminated)));
            }
            if (!arriving.empty())
                self->watchDeparted(std::move(arriving), quiet, windowsLeft - 1);
        });
}

void IncomingStreamManager::reset()
{
    auto streams = std::move(m_openStreams);
    m_openStreams.clear();
    for (auto& [key, stream] : streams) {
        streamDidClose(stream);
        stream.channel.fail(std::make_exception_ptr(StreamError(StreamError::Kind::terminated)));
    }
}

void IncomingStreamManager::closeStream(const Key& key, std::uint64_t generation)
{
    auto found = m_openStreams.find(key);
    if (found != m_openStreams.end() && found->second.generation == generation)
        m_openStreams.erase(found);
}

} // namespace parlane
