#include "parlane/datastream/outgoing_stream_manager.h"

#include "parlane/support/async_file_stream.h"

#include <QDateTime>
#include <QUuid>

namespace parlane {
namespace {

std::shared_ptr<OutgoingStreamManager> lockManager(const std::weak_ptr<OutgoingStreamManager>& weak)
{
    auto manager = weak.lock();
    if (!manager)
        throw StreamError(StreamError::Kind::terminated);
    return manager;
}

std::string newStreamId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

} // namespace

// ---- Writers ----

TextStreamWriter::TextStreamWriter(TextStreamInfo info, std::weak_ptr<OutgoingStreamManager> manager)
    : m_info(std::move(info))
    , m_manager(std::move(manager))
{
}

bool TextStreamWriter::isOpen() const
{
    auto manager = m_manager.lock();
    return manager && manager->isOpen(m_info.id);
}

QCoro::Task<void> TextStreamWriter::write(std::string text)
{
    auto manager = lockManager(m_manager);
    auto send = manager->sendPieces(chunksOfText(text, OutgoingStreamManager::kChunkSize), m_info.id);
    co_await send;
}

QCoro::Task<void> TextStreamWriter::close(std::optional<std::string> reason)
{
    auto manager = lockManager(m_manager);
    try {
        auto closing = manager->closeStream(m_info.id, std::move(reason));
        co_await closing;
    } catch (...) {
        // A closed stream or a trailer that could not be sent ends the call quietly.
    }
}

void TextStreamWriter::write(std::string text, VoidCompletionHandler completion)
{
    startWithCompletion([writer = *this, text = std::move(text)]() mutable { return writer.write(text); },
        std::move(completion));
}

void TextStreamWriter::close(std::optional<std::string> reason, VoidCompletionHandler completion)
{
    startWithCompletion(
        [writer = *this, reason = std::move(reason)]() mutable { return writer.close(reason); },
        std::move(completion));
}

ByteStreamWriter::ByteStreamWriter(ByteStreamInfo info, std::weak_ptr<OutgoingStreamManager> manager)
    : m_info(std::move(info))
    , m_manager(std::move(manager))
{
}

bool ByteStreamWriter::isOpen() const
{
    auto manager = m_manager.lock();
    return manager && manager->isOpen(m_info.id);
}

QCoro::Task<void> ByteStreamWriter::write(QByteArray data)
{
    auto manager = lockManager(m_manager);
    auto send = manager->sendPieces(chunksOfBytes(data, OutgoingStreamManager::kChunkSize), m_info.id);
    co_await send;
}

QCoro::Task<void> ByteStreamWriter::writeContentsOf(QUrl url)
{
    auto file = AsyncFileStream<ReadMode>::open(url);
    for (;;) {
        auto reading = file.read(kFileReadSize);
        QByteArray piece = co_await reading;
        if (piece.isEmpty()) {
            file.close();
            co_return;
        }
        auto manager = lockManager(m_manager);
        auto send = manager->sendChunk(std::move(piece), m_info.id);
        co_await send;
    }
}

QCoro::Task<void> ByteStreamWriter::close(std::optional<std::string> reason)
{
    auto manager = lockManager(m_manager);
    try {
        auto closing = manager->closeStream(m_info.id, std::move(reason));
        co_await closing;
    } catch (...) {
    }
}

void ByteStreamWriter::write(QByteArray data, VoidCompletionHandler completion)
{
    startWithCompletion([writer = *this, data = std::move(data)]() mutable { return writer.write(data); },
        std::move(completion));
}

void ByteStreamWriter::writeContentsOf(QUrl url, VoidCompletionHandler completion)
{
    startWithCompletion(
        [writer = *this, url = std::move(url)]() mutable { return writer.writeContentsOf(url); },
        std::move(completion));
}

void ByteStreamWriter::close(std::optional<std::string> reason, VoidCompletionHandler completion)
{
    startWithCompletion(
        [writer = *this, reason = std::move(reason)]() mutable { return writer.close(reason); },
        std::move(completion));
}

// ---- Manager ----

std::shared_ptr<OutgoingStreamManager> OutgoingStreamManager::create(
    PacketHandler packetHandler, EncryptionProvider provider)
{
    return std::shared_ptr<OutgoingStreamManager>(
        new OutgoingStreamManager(std::move(packetHandler), std::move(provider)));
}

OutgoingStreamManager::OutgoingStreamManager(PacketHandler packetHandler, EncryptionProvider provider)
    : m_packetHandler(std::move(packetHandler))
    , m_encryptionProvider(std::move(provider))
{
}

void OutgoingStreamManager::fillCommon(StreamInfoCommon& info, const std::optional<std::string>& id,
    const std::string& topic, const std::map<std::string, std::string>& attributes) const
{
    info.id = id.value_or(newStreamId());
    info.topic = topic;
    info.attributes = attributes;
    info.timestamp = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    info.encryptionType = m_encryptionProvider ? m_encryptionProvider() : EncryptionType::none;
}

TextStreamInfo OutgoingStreamManager::textInfo(
    const StreamTextOptions& options, std::optional<std::uint64_t> length) const
{
    TextStreamInfo info;
    fillCommon(info, options.id, options.topic, options.attributes);
    info.totalLength = length;
    info.version = options.version;
    info.replyToStreamID = options.replyToStreamID;
    info.attachedStreamIDs = options.attachedStreamIDs;
    return info;
}

zadivur::DataPacket OutgoingStreamManager::packetFor(
    const std::vector<ParticipantIdentity>& destinations) const
{
    zadivur::DataPacket packet; // kind RELIABLE (the default)
    for (const auto& identity : destinations)
        packet.add_destination_identities(identity.stringValue());
    return packet;
}

QCoro::Task<TextStreamInfo> OutgoingStreamManager::sendText(std::string text, StreamTextOptions options)
{
    auto self = shared_from_this();
    auto info = textInfo(options, text.size());
    auto opening = openStream(info, options.destinationIdentities);
    co_await opening;
    TextStreamWriter writer(info, weak_from_this());
    auto writing = writer.write(std::move(text));
    co_await writing;
    auto closing = writer.close();
    co_await closing;
    co_return info;
}

QCoro::Task<ByteStreamInfo> OutgoingStreamManager::sendFile(QUrl url, StreamByteOptions options)
{
    auto self = shared_from_this();
    const auto file = FileInfo::forUrl(url);
    if (!file)
        throw StreamError(StreamError::Kind::fileInfoUnavailable);
    ByteStreamInfo info;
    fillCommon(info, options.id, options.topic, options.attributes);
    info.totalLength = file->size;
    info.mimeType
        = options.mimeType ? *options.mimeType : file->mimeType.value_or("application/octet-stream");
    info.name = options.name ? *options.name : file->name;
    auto opening = openStream(info, options.destinationIdentities);
    co_await opening;
    ByteStreamWriter writer(info, weak_from_this());
    auto writing = writer.writeContentsOf(url);
    co_await writing;
    auto closing = writer.close();
    co_await closing;
    co_return info;
}

QCoro::Task<std::shared_ptr<TextStreamWriter>> OutgoingStreamManager::streamText(StreamTextOptions options)
{
    auto self = shared_from_this();
    auto info = textInfo(options, std::nullopt);
    auto opening = openStream(info, options.destinationIdentities);
    co_await opening;
    co_return std::make_shared<TextStreamWriter>(std::move(info), weak_from_this());
}

QCoro::Task<std::shared_ptr<ByteStreamWriter>> OutgoingStreamManager::streamBytes(StreamByteOptions options)
{
    auto self = shared_from_this();
    ByteStreamInfo info;
    fillCommon(info, options.id, options.topic, options.attributes);
    info.totalLength = options.totalSize;
    info.mimeType = options.mimeType.value_or("application/octet-stream");
    info.name = options.name;
    auto opening = openStream(info, options.destinationIdentities);
    co_await opening;
    co_return std::make_shared<ByteStreamWriter>(std::move(info), weak_from_this());
}

QCoro::Task<void> OutgoingStreamManager::openStream(
    StreamInfo info, std::vector<ParticipantIdentity> destinations)
{
    auto self = shared_from_this();
    const std::string id = common(info).id;
    if (m_openStreams.count(id))
        throw StreamError(StreamError::Kind::alreadyOpened);
    auto packet = packetFor(destinations);
    *packet.mutable_stream_header() = streamHeader(info);
    auto sending = m_packetHandler(std::move(packet));
    co_await sending;
    m_openStreams.emplace(id, Descriptor { std::move(info), std::move(destinations) });
}

QCoro::Task<void> OutgoingStreamManager::sendPieces(std::vector<QByteArray> pieces, std::string streamId)
{
    auto self = shared_from_this();
    for (auto& piece : pieces) {
        auto sending = sendChunk(std::move(piece), streamId);
        co_await sending;
    }
}

QCoro::Task<void> OutgoingStreamManager::sendChunk(QByteArray piece, std::string streamId)
{
    auto self = shared_from_this();
    auto found = m_openStreams.find(streamId);
    if (found == m_openStreams.end())
        throw StreamError(StreamError::Kind::unknownStream);
    auto packet = packetFor(found->second.destinations);
    auto* chunk = packet.mutable_stream_chunk();
    chunk->set_stream_id(streamId);
    chunk->set_chunk_index(found->second.chunkIndex);
    chunk->set_content(piece.constData(), std::size_t(piece.size()));
    chunk->set_version(0);
    auto sending = m_packetHandler(std::move(packet));
    co_await sending;
    // The stream may have been closed while the chunk was on its way: nothing left to count.
    found = m_openStreams.find(streamId);
    if (found == m_openStreams.end())
        co_return;
    found->second.writtenLength += std::uint64_t(piece.size());
    found->second.chunkIndex += 1;
}

QCoro::Task<void> OutgoingStreamManager::closeStream(std::string streamId, std::optional<std::string> reason)
{
    auto self = shared_from_this();
    auto found = m_openStreams.find(streamId);
    if (found == m_openStreams.end())
        throw StreamError(StreamError::Kind::unknownStream);
    auto packet = packetFor(found->second.destinations);
    auto* trailer = packet.mutable_stream_trailer();
    trailer->set_stream_id(streamId);
    trailer->set_reason(reason.value_or(""));
    auto sending = m_packetHandler(std::move(packet));
    co_await sending;
    m_openStreams.erase(streamId);
}

bool OutgoingStreamManager::isOpen(const std::string& streamId) const
{
    return m_openStreams.count(streamId) != 0;
}

} // namespace parlane
