// Data streams and call types without a server: the header mapping both ways, the chunk cuts,
// the outgoing manager's packets (destinations on every packet, refusals, a close during a send),
// the incoming manager's endings and refusals, the readers, and the call error's wire rules.
#include "parlane/datastream/incoming_stream_manager.h"
#include "parlane/datastream/outgoing_stream_manager.h"
#include "parlane/rpc/rpc_client.h"
#include "parlane/rpc/rpc_types.h"
#include "parlane/support/async_file_stream.h"
#include "support/async_wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace parlane;
using kovra::test::await;
using kovra::test::pumpUntil;

namespace {

constexpr auto kWait = std::chrono::seconds(5);

QCoro::Task<void> recordPacket(
    std::shared_ptr<std::vector<zadivur::DataPacket>> sink, zadivur::DataPacket packet)
{
    sink->push_back(std::move(packet));
    co_return;
}

struct Outgoing {
    std::shared_ptr<std::vector<zadivur::DataPacket>> packets
        = std::make_shared<std::vector<zadivur::DataPacket>>();
    std::shared_ptr<OutgoingStreamManager> manager = OutgoingStreamManager::create(
        [sink = packets](zadivur::DataPacket packet) { return recordPacket(sink, std::move(packet)); },
        [] { return EncryptionType::gcm; });
};

StreamError::Kind streamErrorOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const StreamError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no StreamError";
    return StreamError::Kind::terminated;
}

/// Readers the incoming manager hands to its handlers, with their senders.
struct Received {
    std::vector<std::shared_ptr<ByteStreamReader>> bytes;
    std::vector<std::shared_ptr<TextStreamReader>> texts;
    std::vector<std::string> senders;
};

QCoro::Task<void> keepBytes(
    std::shared_ptr<Received> into, std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity who)
{
    into->bytes.push_back(std::move(reader));
    into->senders.push_back(who.stringValue());
    co_return;
}

QCoro::Task<void> keepText(
    std::shared_ptr<Received> into, std::shared_ptr<TextStreamReader> reader, ParticipantIdentity who)
{
    into->texts.push_back(std::move(reader));
    into->senders.push_back(who.stringValue());
    co_return;
}

zadivur::DataStream::Header byteHeader(const std::string& id, std::optional<std::uint64_t> total)
{
    zadivur::DataStream::Header header;
    header.set_stream_id(id);
    header.set_topic("files");
    header.set_mime_type("application/octet-stream");
    if (total)
        header.set_total_length(*total);
    header.mutable_byte_header()->set_name("x.bin");
    return header;
}

zadivur::DataStream::Chunk chunk(const std::string& id, const std::string& content)
{
    zadivur::DataStream::Chunk c;
    c.set_stream_id(id);
    c.set_content(content);
    return c;
}

zadivur::DataStream::Trailer trailer(const std::string& id, const std::string& reason = {})
{
    zadivur::DataStream::Trailer t;
    t.set_stream_id(id);
    t.set_reason(reason);
    return t;
}

} // namespace

TEST(StreamTypes, HeaderMapsBothWays)
{
    TextStreamInfo text;
    text.id = "t1";
    text.topic = "chat";
    text.timestamp = 1'700'000'000.9999;
    text.attributes = { { "k", "v" } };
    text.encryptionType = EncryptionType::gcm;
    text.version = 3;
    text.attachedStreamIDs = { "a", "b" };
    auto header = streamHeader(text);
    EXPECT_EQ(header.timestamp(), 1'700'000'000'999);
    EXPECT_EQ(header.mime_type(), "text/plain");
    EXPECT_FALSE(header.has_total_length());
    EXPECT_EQ(header.text_header().reply_to_stream_id(), "");
    EXPECT_EQ(header.encryption_type(), zadivur::Encryption::GCM);
    auto back = streamInfo(header, EncryptionType::none);
    ASSERT_TRUE(back && std::holds_alternative<TextStreamInfo>(*back));
    const auto& round = std::get<TextStreamInfo>(*back);
    EXPECT_FALSE(round.replyToStreamID);
    EXPECT_FALSE(round.totalLength);
    EXPECT_EQ(round.attachedStreamIDs, text.attachedStreamIDs);
    EXPECT_EQ(round.attributes, text.attributes);
    EXPECT_EQ(round.version, 3);
    EXPECT_EQ(round.encryptionType, EncryptionType::none); // the type it arrived under, not the header's
    EXPECT_NEAR(round.timestamp, 1'700'000'000.999, 1e-6);

    header.mutable_text_header()->set_operation_type(static_cast<zadivur::DataStream::OperationType>(7));
    EXPECT_EQ(std::get<TextStreamInfo>(*streamInfo(header, EncryptionType::none)).operationType,
        TextStreamInfo::OperationType::create);

    ByteStreamInfo bytes;
    bytes.id = "b1";
    bytes.totalLength = 0;
    bytes.mimeType = "image/png";
    auto byteHeader = streamHeader(bytes);
    EXPECT_TRUE(byteHeader.has_total_length());
    EXPECT_EQ(byteHeader.total_length(), 0u);
    EXPECT_EQ(byteHeader.byte_header().name(), "");
    const auto received = std::get<ByteStreamInfo>(*streamInfo(byteHeader, EncryptionType::gcm));
    EXPECT_EQ(received.name, std::optional<std::string>(""));
    EXPECT_EQ(received.totalLength, std::optional<std::uint64_t>(0));
    EXPECT_EQ(received.mimeType, "image/png");

    zadivur::DataStream::Header bare;
    bare.set_stream_id("x");
    EXPECT_FALSE(streamInfo(bare, EncryptionType::none));
}

TEST(StreamTypes, ChunkCutsNeverSplitACharacter)
{
    const std::string twoByte = "\xC3\xA9"; // é
    const std::string threeByte = "\xE2\x82\xAC"; // €
    struct Case {
        std::string name;
        std::string text;
        std::vector<int> sizes;
    };
    const std::vector<Case> cases {
        { "empty", "", {} },
        { "15360 ascii", std::string(15360, 'a'), { 15360 } },
        { "15361 ascii", std::string(15361, 'a'), { 15360, 1 } },
        { "two-byte char across the edge", std::string(15359, 'a') + twoByte + "b", { 15359, 3 } },
        { "5120 three-byte chars",
            [&] {
                std::string s;
                for (int i = 0; i < 5120; ++i)
                    s += threeByte;
                return s;
            }(),
            { 15360 } },
        { "5121 three-byte chars",
            [&] {
                std::string s;
                for (int i = 0; i < 5121; ++i)
                    s += threeByte;
                return s;
            }(),
            { 15360, 3 } },
    };
    for (const auto& c : cases) {
        const auto pieces = chunksOfText(c.text, OutgoingStreamManager::kChunkSize);
        std::vector<int> sizes;
        std::string joined;
        for (const auto& piece : pieces) {
            sizes.push_back(int(piece.size()));
            EXPECT_TRUE(isValidUtf8(piece)) << c.name;
            joined += piece.toStdString();
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        EXPECT_EQ(joined, c.text) << c.name;
    }
    const auto byteSizes = [](const QByteArray& data) {
        std::vector<int> sizes;
        for (const auto& piece : chunksOfBytes(data, OutgoingStreamManager::kChunkSize))
            sizes.push_back(int(piece.size()));
        return sizes;
    };
    EXPECT_EQ(byteSizes(QByteArray(40000, 'x')), (std::vector<int> { 15360, 15360, 9280 }));
    EXPECT_TRUE(byteSizes(QByteArray()).empty());
}

TEST(StreamTypes, ErrorsCompareByKindAndPayloadAndFilesAreNamedSafely)
{
    EXPECT_EQ(StreamError::abnormalEnd("a"), StreamError::abnormalEnd("a"));
    EXPECT_FALSE(StreamError::abnormalEnd("a") == StreamError::abnormalEnd("b"));
    EXPECT_FALSE(StreamError::abnormalEnd("a") == StreamError(StreamError::Kind::terminated));
    EXPECT_EQ(StreamError::encryptionTypeMismatch(EncryptionType::gcm, EncryptionType::none),
        StreamError::encryptionTypeMismatch(EncryptionType::gcm, EncryptionType::none));
    EXPECT_FALSE(StreamError::encryptionTypeMismatch(EncryptionType::gcm, EncryptionType::none)
        == StreamError::encryptionTypeMismatch(EncryptionType::gcm, EncryptionType::custom));

    EXPECT_EQ(FileInfo::preferredExtension("application/octet-stream"), "bin");
    EXPECT_FALSE(FileInfo::preferredExtension("application/x-no-such-type"));
    EXPECT_FALSE(FileInfo::forUrl(QUrl::fromLocalFile("/no/such/file")));
    EXPECT_EQ(
        ByteStreamReader::resolveFileName(std::string("image.png"), "id", "application/pdf"), "image.png");
    EXPECT_EQ(
        ByteStreamReader::resolveFileName(std::string("report"), "id", "application/pdf"), "report.pdf");
    EXPECT_EQ(
        ByteStreamReader::resolveFileName(std::nullopt, "4f1c", "application/x-no-such-type"), "4f1c.bin");
}

TEST(OutgoingStreams, PacketsCarryTheDestinationsAndTheManagerRefusesWhatItMust)
{
    Outgoing out;
    StreamTextOptions options;
    options.topic = "chat";
    options.id = "s1";
    options.destinationIdentities = { ParticipantIdentity("bob") };
    const auto info = await(out.manager->sendText(std::string(15361, 'a'), options), kWait);
    EXPECT_EQ(info.id, "s1");
    EXPECT_EQ(info.totalLength, std::optional<std::uint64_t>(15361));
    EXPECT_EQ(info.encryptionType, EncryptionType::gcm);
    ASSERT_EQ(out.packets->size(), 4u); // header, two chunks, trailer
    EXPECT_TRUE((*out.packets)[0].has_stream_header());
    EXPECT_EQ((*out.packets)[1].stream_chunk().chunk_index(), 0u);
    EXPECT_EQ((*out.packets)[2].stream_chunk().chunk_index(), 1u);
    EXPECT_EQ((*out.packets)[2].stream_chunk().content().size(), 1u);
    EXPECT_TRUE((*out.packets)[3].has_stream_trailer());
    for (const auto& packet : *out.packets) {
        ASSERT_EQ(packet.destination_identities_size(), 1); // a directed stream stays directed
        EXPECT_EQ(packet.destination_identities(0), "bob");
        EXPECT_EQ(packet.kind(), zadivur::DataPacket::RELIABLE);
    }

    // An open id is refused; once closed it opens again from chunk index 0.
    auto writer = await(out.manager->streamText(options), kWait);
    EXPECT_TRUE(writer->isOpen());
    EXPECT_EQ(streamErrorOf([&] { await(out.manager->streamText(options), kWait); }),
        StreamError::Kind::alreadyOpened);
    await(writer->close("gone"), kWait);
    EXPECT_EQ(out.packets->back().stream_trailer().reason(), "gone");
    EXPECT_FALSE(writer->isOpen());
    const auto sent = out.packets->size();
    await(writer->close(), kWait); // a second close sends nothing and is no error
    await(writer->write(""), kWait); // nor does writing nothing
    EXPECT_EQ(out.packets->size(), sent);
    EXPECT_EQ(streamErrorOf([&] { await(writer->write("late"), kWait); }), StreamError::Kind::unknownStream);
    auto again = await(out.manager->streamText(options), kWait);
    await(again->write("x"), kWait);
    EXPECT_EQ(out.packets->back().stream_chunk().chunk_index(), 0u);

    // Files: a missing one sends nothing; a real one goes in 4096-byte chunks with its own size.
    const auto before = out.packets->size();
    StreamByteOptions byteOptions;
    byteOptions.topic = "files";
    EXPECT_EQ(streamErrorOf(
                  [&] { await(out.manager->sendFile(QUrl::fromLocalFile("/no/such"), byteOptions), kWait); }),
        StreamError::Kind::fileInfoUnavailable);
    EXPECT_EQ(out.packets->size(), before);
    QTemporaryDir dir;
    QFile file(dir.filePath("data.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(10000, 'z'));
    file.close();
    byteOptions.totalSize = 5;
    const auto fileInfo
        = await(out.manager->sendFile(QUrl::fromLocalFile(file.fileName()), byteOptions), kWait);
    EXPECT_EQ(fileInfo.totalLength, std::optional<std::uint64_t>(10000));
    EXPECT_EQ(fileInfo.name, std::optional<std::string>("data.bin"));
    std::vector<std::size_t> sizes;
    for (auto i = before; i < out.packets->size(); ++i)
        if ((*out.packets)[i].has_stream_chunk())
            sizes.push_back((*out.packets)[i].stream_chunk().content().size());
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 4096, 4096, 1808 }));

    // A writer whose manager is gone ends cleanly.
    auto orphan = await(out.manager->streamBytes(byteOptions), kWait);
    out.manager.reset();
    EXPECT_FALSE(orphan->isOpen());
    EXPECT_EQ(streamErrorOf([&] { await(orphan->write("x"), kWait); }), StreamError::Kind::terminated);
    EXPECT_EQ(streamErrorOf([&] { await(orphan->close(), kWait); }), StreamError::Kind::terminated);
}

TEST(IncomingStreams, EndingsAndRefusals)
{
    IncomingStreamLimits limits;
    limits.bytesPerStream = 100;
    limits.streamsPerSender = 2;
    auto manager = IncomingStreamManager::create(limits);
    auto received = std::make_shared<Received>();
    manager->registerByteStreamHandler(
        "files", [received](std::shared_ptr<ByteStreamReader> r, ParticipantIdentity who) {
            return keepBytes(received, std::move(r), std::move(who));
        });
    EXPECT_EQ(streamErrorOf([&] { manager->registerByteStreamHandler("files", {}); }),
        StreamError::Kind::handlerAlreadyRegistered);

    struct Case {
        std::string name;
        std::optional<std::uint64_t> total;
        std::vector<std::string> chunks;
        EncryptionType trailerType;
        std::string reason;
        std::optional<StreamError> error; // none: a normal end
        std::string delivered;
    };
    const std::vector<Case> cases {
        { "complete", 30, { "aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc" }, EncryptionType::none, "",
            std::nullopt, "aaaaaaaaaabbbbbbbbbbcccccccccc" },
        { "over the total", 25, { "aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc" }, EncryptionType::none, "",
            StreamError(StreamError::Kind::lengthExceeded), "aaaaaaaaaabbbbbbbbbb" },
        { "short of the total", 40, { "aaaaaaaaaa" }, EncryptionType::none, "",
            StreamError(StreamError::Kind::incomplete), "aaaaaaaaaa" },
        { "no total", std::nullopt, { "a", "b" }, EncryptionType::none, "", std::nullopt, "ab" },
        { "reason", std::nullopt, { "a" }, EncryptionType::none, "stop", StreamError::abnormalEnd("stop"),
            "a" },
        { "type changed before short", 40, { "a" }, EncryptionType::gcm, "",
            StreamError::encryptionTypeMismatch(EncryptionType::none, EncryptionType::gcm), "a" },
        { "past the per-stream cap", std::nullopt, { std::string(60, 'a'), std::string(60, 'b') },
            EncryptionType::none, "", StreamError(StreamError::Kind::lengthExceeded), std::string(60, 'a') },
    };
    for (const auto& c : cases) {
        received->bytes.clear();
        manager->handleHeader(byteHeader(c.name, c.total), "alice", EncryptionType::none);
        // Another participant cannot write into or end alice's stream.
        manager->handleChunk(chunk(c.name, "forged"), "mallory", EncryptionType::none);
        manager->handleTrailer(trailer(c.name, "forged end"), "mallory", EncryptionType::none);
        for (const auto& piece : c.chunks)
            manager->handleChunk(chunk(c.name, piece), "alice", EncryptionType::none);
        manager->handleTrailer(trailer(c.name, c.reason), "alice", c.trailerType);
        ASSERT_TRUE(pumpUntil([&] { return !received->bytes.empty(); }, kWait)) << c.name;
        auto reader = received->bytes.front();
        std::string delivered;
        std::optional<StreamError> error;
        try {
            for (;;) {
                auto next = await(reader->next(), kWait);
                if (!next)
                    break;
                delivered += next->toStdString();
            }
        } catch (const StreamError& e) {
            error = e;
        }
        EXPECT_EQ(delivered, c.delivered) << c.name;
        EXPECT_EQ(error.has_value(), c.error.has_value()) << c.name;
        if (error && c.error) {
            EXPECT_EQ(*error, *c.error) << c.name << ": " << error->what();
        }
        EXPECT_EQ(manager->openStreamCount(), 0u) << c.name;
    }

    // Per sender at most two open streams; a leaving sender's streams end with terminated.
    received->bytes.clear();
    for (const auto* id : { "o1", "o2", "o3" })
        manager->handleHeader(byteHeader(id, std::nullopt), "alice", EncryptionType::none);
    manager->handleHeader(byteHeader("o1", std::nullopt), "bob", EncryptionType::none);
    EXPECT_EQ(manager->openStreamCount(), 3u);
    manager->closeStreams(ParticipantIdentity("alice"));
    EXPECT_EQ(manager->openStreamCount(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return received->bytes.size() == 3; }, kWait));
    EXPECT_EQ(
        streamErrorOf([&] { await(received->bytes[0]->readAll(), kWait); }), StreamError::Kind::terminated);

    // A reader released unread ends its stream; the same id then opens anew.
    received->bytes.clear();
    manager->reset();
    EXPECT_EQ(manager->openStreamCount(), 0u);
    manager->handleHeader(byteHeader("r", std::nullopt), "carol", EncryptionType::none);
    ASSERT_TRUE(pumpUntil([&] { return received->bytes.size() == 1; }, kWait));
    received->bytes.clear();
    ASSERT_TRUE(pumpUntil([&] { return manager->openStreamCount() == 0; }, kWait));
    manager->handleHeader(byteHeader("r", std::nullopt), "carol", EncryptionType::none);
    EXPECT_EQ(manager->openStreamCount(), 1u);
}

// A departed sender's streams still arriving get their window: one that goes on to its trailer
// ends normally, one that falls silent ends terminated, also when its header came after the
// departure (the server forwards what was sent before the leave behind it).
TEST(IncomingStreams, ADepartedSendersStreamsEndOnceNothingMoreArrives)
{
    auto manager = IncomingStreamManager::create();
    auto received = std::make_shared<Received>();
    manager->registerByteStreamHandler(
        "files", [received](std::shared_ptr<ByteStreamReader> r, ParticipantIdentity who) {
            return keepBytes(received, std::move(r), std::move(who));
        });
    manager->handleHeader(byteHeader("going-on", std::nullopt), "alice", EncryptionType::none);
    manager->handleHeader(byteHeader("silent", std::nullopt), "alice", EncryptionType::none);
    manager->closeStreams(ParticipantIdentity("alice"), std::chrono::seconds(1));
    manager->handleHeader(byteHeader("late", std::nullopt), "alice", EncryptionType::none);
    manager->handleChunk(chunk("going-on", "ab"), "alice", EncryptionType::none);
    ASSERT_TRUE(pumpUntil([&] { return received->bytes.size() == 3; }, std::chrono::seconds(5)));
    // Alice joins again: her new stream is a present sender's, however long it stays quiet.
    manager->senderArrived(ParticipantIdentity("alice"));
    manager->handleHeader(byteHeader("rejoined", std::nullopt), "alice", EncryptionType::none);
    ASSERT_TRUE(pumpUntil([&] { return received->bytes.size() == 4; }, std::chrono::seconds(5)));
    EXPECT_EQ(manager->openStreamCount(), 4u);
    // Past the first window: the streams that got nothing since the departure have ended.
    ASSERT_TRUE(pumpUntil([&] { return manager->openStreamCount() == 2; }, kWait));
    manager->handleChunk(chunk("going-on", "cd"), "alice", EncryptionType::none);
    manager->handleTrailer(trailer("going-on"), "alice", EncryptionType::none);
    EXPECT_EQ(await(received->bytes[0]->readAll(), std::chrono::seconds(5)), QByteArray("abcd"));
    manager->handleChunk(chunk("rejoined", "ef"), "alice", EncryptionType::none);
    manager->handleTrailer(trailer("rejoined"), "alice", EncryptionType::none);
    EXPECT_EQ(await(received->bytes[3]->readAll(), std::chrono::seconds(5)), QByteArray("ef"));
    for (int i : { 1, 2 }) {
        try {
            await(received->bytes[i]->readAll(), std::chrono::seconds(5));
            ADD_FAILURE() << received->bytes[i]->info().id << " did not end";
        } catch (const StreamError& error) {
            EXPECT_EQ(error.kind(), StreamError::Kind::terminated);
        }
    }
    EXPECT_EQ(manager->openStreamCount(), 0u);
}

TEST(IncomingStreams, TextReadersDecodeEachChunkAndFilesStayInTheirFolder)
{
    auto manager = IncomingStreamManager::create();
    auto received = std::make_shared<Received>();
    manager->registerTextStreamHandler(
        "chat", [received](std::shared_ptr<TextStreamReader> r, ParticipantIdentity who) {
            return keepText(received, std::move(r), std::move(who));
        });
    manager->registerByteStreamHandler(
        "files", [received](std::shared_ptr<ByteStreamReader> r, ParticipantIdentity who) {
            return keepBytes(received, std::move(r), std::move(who));
        });
    zadivur::DataStream::Header text;
    text.set_stream_id("t");
    text.set_topic("chat");
    text.mutable_text_header();
    manager->handleHeader(text, "alice", EncryptionType::none);
    manager->handleChunk(chunk("t", "Hel"), "alice", EncryptionType::none);
    manager->handleChunk(chunk("t", "lo"), "alice", EncryptionType::none);
    manager->handleTrailer(trailer("t"), "alice", EncryptionType::none);
    text.set_stream_id("bad");
    manager->handleHeader(text, "alice", EncryptionType::none);
    manager->handleChunk(chunk("bad", "\xC3"), "alice", EncryptionType::none); // half a character
    manager->handleChunk(chunk("bad", "\xA9"), "alice", EncryptionType::none);
    manager->handleTrailer(trailer("bad"), "alice", EncryptionType::none);
    text.set_stream_id("cb");
    manager->handleHeader(text, "alice", EncryptionType::none);
    manager->handleChunk(chunk("cb", "Hel"), "alice", EncryptionType::none);
    manager->handleChunk(chunk("cb", "lo"), "alice", EncryptionType::none);
    manager->handleTrailer(trailer("cb", "cut"), "alice", EncryptionType::none);
    ASSERT_TRUE(pumpUntil([&] { return received->texts.size() == 3; }, kWait));
    EXPECT_EQ(await(received->texts[0]->readAll(), kWait), "Hello");
    EXPECT_EQ(
        streamErrorOf([&] { await(received->texts[1]->readAll(), kWait); }), StreamError::Kind::decodeFailed);
    // By callbacks: each chunk in order, then the error that ended the stream, once.
    auto chunks = std::make_shared<std::vector<std::string>>();
    auto ends = std::make_shared<std::vector<std::string>>();
    received->texts[2]->readChunks([chunks](std::string piece) { chunks->push_back(std::move(piece)); },
        [ends](std::exception_ptr error) {
            try {
                if (error)
                    std::rethrow_exception(error);
                ends->push_back("normal");
            } catch (const StreamError& e) {
                ends->push_back(e.reason());
            }
        });
    received->texts.clear(); // the callbacks' task keeps the reader
    ASSERT_TRUE(pumpUntil([&] { return !ends->empty(); }, kWait));
    EXPECT_EQ(*chunks, (std::vector<std::string> { "Hel", "lo" }));
    EXPECT_EQ(*ends, (std::vector<std::string> { "cut" }));

    // Names from the sender never leave the folder nor follow a link.
    QTemporaryDir dir;
    const QUrl folder = QUrl::fromLocalFile(dir.path() + "/");
    QFile::link("/dev/null", dir.filePath("link.bin"));
    struct Case {
        std::string senderName;
        std::string written; // empty: refused
    };
    const std::vector<Case> cases { { "../x.txt", "x.txt" }, { "..", "f2.bin" }, { "sub/", "f3.bin" },
        { "link.bin", "" }, { "plain.txt", "plain.txt" } };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "f" + std::to_string(++n);
        auto header = byteHeader(id, 3);
        header.mutable_byte_header()->set_name(c.senderName);
        received->bytes.clear();
        manager->handleHeader(header, "alice", EncryptionType::none);
        manager->handleChunk(chunk(id, "abc"), "alice", EncryptionType::none);
        manager->handleTrailer(trailer(id), "alice", EncryptionType::none);
        ASSERT_TRUE(pumpUntil([&] { return received->bytes.size() == 1; }, kWait));
        if (c.written.empty()) {
            EXPECT_THROW(await(received->bytes[0]->writeToFile(folder), kWait), AsyncFileStreamError)
                << c.senderName;
            continue;
        }
        const auto url = await(received->bytes[0]->writeToFile(folder), kWait);
        EXPECT_EQ(url.toLocalFile(), dir.filePath(QString::fromStdString(c.written))) << c.senderName;
        QFile written(url.toLocalFile());
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), "abc");
    }
    EXPECT_FALSE(QFile::exists(QDir(dir.path()).absoluteFilePath("../x.txt")));
    EXPECT_EQ(streamErrorOf([&] {
        manager->handleHeader(byteHeader("nd", std::nullopt), "alice", EncryptionType::none);
        ASSERT_TRUE(pumpUntil([&] { return received->bytes.size() == 2; }, kWait));
        await(received->bytes[1]->writeToFile(QUrl::fromLocalFile(dir.path())), kWait);
    }),
        StreamError::Kind::notDirectory);
}

TEST(RpcTypes, WireRulesAndFormChoice)
{
    struct Cut {
        std::string text;
        std::size_t limit;
        std::size_t expected;
    };
    std::string euros;
    for (int i = 0; i < 100; ++i)
        euros += "\xE2\x82\xAC";
    const std::vector<Cut> cuts { { std::string(256, 'a'), 256, 256 }, { std::string(257, 'a'), 256, 256 },
        { euros, 256, 255 }, { "", 256, 0 }, { std::string(15361, 'd'), 15360, 15360 },
        { "e\xCC\x81" + std::string(300, 'a'), 2, 0 } }; // a combining mark stays with its letter
    for (const auto& c : cuts)
        EXPECT_EQ(rpc::cutToBytes(c.text, c.limit).size(), c.expected) << c.text.substr(0, 8);

    zadivur::RpcError wire;
    wire.set_code(4'000'000'000u);
    wire.set_message(std::string(300, 'm'));
    const auto error = RpcError::fromProto(wire);
    EXPECT_EQ(error.code(), 4'000'000'000);
    EXPECT_EQ(error.message().size(), 256u);
    EXPECT_EQ(RpcError(RpcError::BuiltIn::unsupportedMethod).code(), 1400);
    EXPECT_EQ(RpcError(RpcError::BuiltIn::sendFailed).message(), "Failed to send");
    EXPECT_FALSE(RpcError(-1, "x").fitsWire());
    EXPECT_FALSE(RpcError(4'294'967'296, "x").fitsWire());
    EXPECT_TRUE(RpcError(4'294'967'295, "x").fitsWire());

    EXPECT_TRUE(rpc::useStreamForm(true, 1, std::string("1.10.0")));
    EXPECT_FALSE(rpc::useStreamForm(true, 1, std::string("1.7.9")));
    EXPECT_TRUE(rpc::useStreamForm(true, 1, std::nullopt));
    EXPECT_FALSE(rpc::useStreamForm(true, 0, std::string("1.8.0")));
    EXPECT_FALSE(rpc::useStreamForm(false, 1, std::string("1.8.0")));
    EXPECT_DOUBLE_EQ(rpc::effectiveTimeout(10, 7), 10);
    EXPECT_DOUBLE_EQ(rpc::effectiveTimeout(5, 7), 8);
    EXPECT_DOUBLE_EQ(rpc::effectiveTimeout(1.5, 0.5), 1.5);
    for (const auto* bad : { "", "abc", "-1", "4294967296", "12a" })
        EXPECT_FALSE(rpc::parseUInt32(bad)) << bad;
    EXPECT_EQ(rpc::parseUInt32("4294967295"), 4294967295u);
}

namespace {

QCoro::Task<void> slowOrderedHandler(std::shared_ptr<std::vector<std::string>> log,
    std::shared_ptr<bool> release, std::shared_ptr<TextStreamReader> reader)
{
    log->push_back("start " + reader->info().id);
    auto reading = reader->readAll();
    const auto text = co_await reading;
    while (!*release) {
        auto sleeping = taskSleep(0.01);
        co_await sleeping;
    }
    log->push_back("end " + reader->info().id);
}

zadivur::DataStream::Header textHeader(const std::string& id, const std::string& topic)
{
    zadivur::DataStream::Header header;
    header.set_stream_id(id);
    header.set_topic(topic);
    header.mutable_text_header();
    return header;
}

} // namespace

TEST(IncomingStreams, AnOrderedTopicWaitsForTheHandlersOfEndedStreams)
{
    auto manager = IncomingStreamManager::create();
    auto log = std::make_shared<std::vector<std::string>>();
    auto release = std::make_shared<bool>(false);
    manager->registerTextStreamHandler(
        "transcript",
        [log, release](std::shared_ptr<TextStreamReader> r, ParticipantIdentity) {
            return slowOrderedHandler(log, release, std::move(r));
        },
        true);
    // A ends while its handler is still busy; B opens after that and must wait for it.
    manager->handleHeader(textHeader("A", "transcript"), "agent", EncryptionType::none);
    manager->handleChunk(chunk("A", "one"), "agent", EncryptionType::none);
    manager->handleTrailer(trailer("A"), "agent", EncryptionType::none);
    ASSERT_TRUE(pumpUntil([&] { return log->size() == 1; }, kWait));
    manager->handleHeader(textHeader("B", "transcript"), "agent", EncryptionType::none);
    manager->handleTrailer(trailer("B"), "agent", EncryptionType::none);
    // B waits for A's handler, which holds on until released.
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(*log, (std::vector<std::string> { "start A" }));
    *release = true;
    ASSERT_TRUE(pumpUntil([&] { return log->size() == 4; }, kWait));
    EXPECT_EQ(*log, (std::vector<std::string> { "start A", "end A", "start B", "end B" }));
}
