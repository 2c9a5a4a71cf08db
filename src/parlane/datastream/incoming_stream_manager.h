// The receiving end of data streams: opens a stream per header that has a handler for its
// topic and kind, runs the handler with a reader, feeds the chunks and ends the stream.
#pragma once

#include "parlane/datastream/stream_readers.h"
#include "parlane/support/task_helpers.h"
#include "zadivur_models.pb.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace parlane {

/// What a peer can make us hold.
struct IncomingStreamLimits {
    std::uint64_t bytesPerStream = 64ull * 1024 * 1024; // past it: lengthExceeded
    std::size_t streamsPerSender = 64; // more headers are dropped with a warning
    std::size_t loggedTopics = 256; // topics without a handler remembered to log once
};

/// Main-loop object held by std::shared_ptr. Open streams are keyed by the server-stamped
/// sender and the stream id, so nobody writes into or ends another participant's stream.
class IncomingStreamManager : public std::enable_shared_from_this<IncomingStreamManager> {
public:
    using ByteStreamHandler
        = std::function<QCoro::Task<void>(std::shared_ptr<ByteStreamReader>, ParticipantIdentity)>;
    using TextStreamHandler
        = std::function<QCoro::Task<void>(std::shared_ptr<TextStreamReader>, ParticipantIdentity)>;

    using Limits = IncomingStreamLimits;

    static std::shared_ptr<IncomingStreamManager> create(Limits limits = Limits());
    ~IncomingStreamManager();

    void handleHeader(
        const zadivur::DataStream::Header& header, const std::string& sender, EncryptionType type);
    void handleChunk(const zadivur::DataStream::Chunk& chunk, const std::string& sender, EncryptionType type);
    void handleTrailer(
        const zadivur::DataStream::Trailer& trailer, const std::string& sender, EncryptionType type);

    /// StreamError handlerAlreadyRegistered when the topic has a handler of the kind.
    void registerByteStreamHandler(const std::string& topic, ByteStreamHandler handler);
    /// On an `ordered` topic a stream's handler starts only once the handlers of the topic's
    /// streams that had already ended when it opened have returned.
    void registerTextStreamHandler(const std::string& topic, TextStreamHandler handler, bool ordered = false);
    /// Stores the handler when the topic has no text handler; true when stored.
    bool registerTextStreamHandlerIfNeeded(const std::string& topic, TextStreamHandler handler);
    void unregisterByteStreamHandler(const std::string& topic);
    /// Also drops the topic's ordered mark.
    void unregisterTextStreamHandler(const std::string& topic);

    /// Ends the sender's open streams with StreamError terminated. With a `quiet` window, a
    /// departed sender's streams still receive the packets the server is forwarding (its leave
    /// comes on the faster signalling road): each ends once a window passes with nothing new for
    /// it, after at most `kMaxQuietWindows` windows; one whose header comes after the departure (within
    /// those windows) is watched the same way.
    void closeStreams(const ParticipantIdentity& sender, std::chrono::milliseconds quiet = {});
    /// A sender that joined (again): its streams from now on are those of a present sender, not
    /// the late packets of a departed one.
    void senderArrived(const ParticipantIdentity& sender);
    static constexpr int kMaxQuietWindows = 20;
    static constexpr std::size_t kMaxRememberedDepartures = 256;
    /// Ends every open stream with StreamError terminated; handlers stay.
    void reset();
    std::size_t openStreamCount() const { return m_openStreams.size(); }

private:
    struct Descriptor {
        std::uint64_t generation = 0;
        std::string topic;
        std::optional<std::uint64_t> totalLength;
        EncryptionType encryptionType = EncryptionType::none;
        AsyncStream<QByteArray> channel;
        std::uint64_t readLength = 0;
    };
    using Key = std::pair<std::string, std::string>; // sender identity, stream id

    struct Departed {
        std::pair<std::string, std::string> key;
        std::uint64_t generation = 0;
        std::uint64_t readLength = 0;
    };
    explicit IncomingStreamManager(Limits limits);
    void watchDeparted(std::vector<Departed> streams, std::chrono::milliseconds quiet, int windowsLeft);
    void closeStream(const Key& key, std::uint64_t generation);
    /// Bookkeeping of ordered topics: a closed stream's handler moves from running to finishing.
    void streamDidClose(const Descriptor& stream);
    void handlerCompleted(const std::string& topic, std::uint64_t generation);
    void startHandler(
        const std::string& topic, std::uint64_t generation, std::function<QCoro::Task<void>()> run);

    Limits m_limits;
    std::map<Key, Descriptor> m_openStreams;
    std::set<std::string> m_failedToOpenTopics;
    /// Senders that left recently: their quiet window and when they left.
    std::map<std::string, std::pair<std::chrono::milliseconds, std::chrono::steady_clock::time_point>>
        m_departed;
    std::map<std::string, ByteStreamHandler> m_byteHandlers;
    std::map<std::string, TextStreamHandler> m_textHandlers;
    std::uint64_t m_nextGeneration = 1;
    std::set<std::string> m_orderedTopics;
    std::map<std::string, std::map<std::uint64_t, TaskHandle<void>>> m_runningHandlers;
    std::map<std::string, std::map<std::uint64_t, TaskHandle<void>>> m_finishingHandlers;
};

} // namespace parlane
