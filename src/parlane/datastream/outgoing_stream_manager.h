// Outgoing data streams: the manager that frames a payload into header, chunk and trailer
// packets, and the writers through which a caller feeds and ends one open stream.
#pragma once

#include "parlane/datastream/stream_types.h"
#include "parlane/support/completion_form.h"
#include "zadivur_models.pb.h"

#include <QByteArray>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace parlane {

class OutgoingStreamManager;

/// One open outgoing text stream. Await each write before the next write or the close.
class TextStreamWriter {
public:
    TextStreamWriter(TextStreamInfo info, std::weak_ptr<OutgoingStreamManager> manager);
    const TextStreamInfo& info() const { return m_info; }
    /// False once closed or when the manager is gone.
    bool isOpen() const;
    /// Sends the text as the next chunks (cut between characters); StreamError terminated
    /// when the manager is gone, unknownStream after the close.
    QCoro::Task<void> write(std::string text);
    /// Sends the trailer; closing a closed stream or a failed trailer is no error.
    QCoro::Task<void> close(std::optional<std::string> reason = std::nullopt);
    /// Completion-callback forms: each runs on a task of its own holding a copy of the writer.
    void write(std::string text, VoidCompletionHandler completion);
    void close(std::optional<std::string> reason, VoidCompletionHandler completion);

private:
    TextStreamInfo m_info;
    std::weak_ptr<OutgoingStreamManager> m_manager;
};

/// One open outgoing byte stream. Await each write before the next write or the close.
class ByteStreamWriter {
public:
    /// Pieces read from a file per chunk.
    static constexpr qint64 kFileReadSize = 4096;

    ByteStreamWriter(ByteStreamInfo info, std::weak_ptr<OutgoingStreamManager> manager);
    const ByteStreamInfo& info() const { return m_info; }
    bool isOpen() const;
    QCoro::Task<void> write(QByteArray data);
    /// Sends the file's whole content, one chunk per 4096 bytes read.
    QCoro::Task<void> writeContentsOf(QUrl url);
    QCoro::Task<void> close(std::optional<std::string> reason = std::nullopt);
    /// Completion-callback forms: each runs on a task of its own holding a copy of the writer.
    void write(QByteArray data, VoidCompletionHandler completion);
    void writeContentsOf(QUrl url, VoidCompletionHandler completion);
    void close(std::optional<std::string> reason, VoidCompletionHandler completion);

private:
    ByteStreamInfo m_info;
    std::weak_ptr<OutgoingStreamManager> m_manager;
};

/// The room's outgoing streams (main loop). Chunks and trailers carry the header's
/// destinations, so a directed stream never reaches anyone else.
class OutgoingStreamManager : public std::enable_shared_from_this<OutgoingStreamManager> {
public:
    using PacketHandler = std::function<QCoro::Task<void>(zadivur::DataPacket)>;
    using EncryptionProvider = std::function<EncryptionType()>;
    static constexpr std::size_t kChunkSize = 15360;

    static std::shared_ptr<OutgoingStreamManager> create(
        PacketHandler packetHandler, EncryptionProvider provider);

    QCoro::Task<TextStreamInfo> sendText(std::string text, StreamTextOptions options);
    QCoro::Task<ByteStreamInfo> sendFile(QUrl url, StreamByteOptions options);
    QCoro::Task<std::shared_ptr<TextStreamWriter>> streamText(StreamTextOptions options);
    QCoro::Task<std::shared_ptr<ByteStreamWriter>> streamBytes(StreamByteOptions options);

    /// Sends the header and records the stream; StreamError alreadyOpened for an open id.
    QCoro::Task<void> openStream(StreamInfo info, std::vector<ParticipantIdentity> destinations);
    /// Sends `pieces` in order as the stream's next chunks; nothing to send always succeeds.
    QCoro::Task<void> sendPieces(std::vector<QByteArray> pieces, std::string streamId);
    QCoro::Task<void> sendChunk(QByteArray piece, std::string streamId);
    /// Sends the trailer and forgets the stream; StreamError unknownStream when not open.
    QCoro::Task<void> closeStream(std::string streamId, std::optional<std::string> reason);
    bool isOpen(const std::string& streamId) const;

private:
    struct Descriptor {
        StreamInfo info;
        std::vector<ParticipantIdentity> destinations;
        std::uint64_t writtenLength = 0;
        std::uint64_t chunkIndex = 0;
    };
    OutgoingStreamManager(PacketHandler packetHandler, EncryptionProvider provider);
    void fillCommon(StreamInfoCommon& info, const std::optional<std::string>& id, const std::string& topic,
        const std::map<std::string, std::string>& attributes) const;
    zadivur::DataPacket packetFor(const std::vector<ParticipantIdentity>& destinations) const;
    TextStreamInfo textInfo(const StreamTextOptions& options, std::optional<std::uint64_t> length) const;

    PacketHandler m_packetHandler;
    EncryptionProvider m_encryptionProvider;
    std::unordered_map<std::string, Descriptor> m_openStreams;
};

} // namespace parlane
