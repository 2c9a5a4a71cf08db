#include "parlane/datastream/stream_readers.h"

#include "parlane/support/async_file_stream.h"
#include "parlane/support/task_helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlane {
namespace {

/// The last path component of `name`; what cannot name a file in the folder gives none.
std::optional<std::string> safeLeafName(const std::string& name)
{
    const auto slash = name.find_last_of('/');
    std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\\') != std::string::npos
        || leaf.find('\0') != std::string::npos)
        return std::nullopt;
    return leaf;
}

// Hands each chunk of either reader to `onChunk`, then tells the end (nullptr) or the failure.
template <typename Reader, typename Chunk>
QCoro::Task<void> runChunks(std::shared_ptr<Reader> reader, std::function<void(Chunk)> onChunk,
    std::function<void(std::exception_ptr)> onCompletion)
{
    try {
        for (;;) {
            auto pending = reader->next();
            auto chunk = co_await pending;
            if (!chunk)
                break;
            onChunk(std::move(*chunk));
        }
    } catch (...) {
        if (onCompletion)
            onCompletion(std::current_exception());
        co_return;
    }
    if (onCompletion)
        onCompletion(nullptr);
}

} // namespace

bool isValidUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

// ---- Bytes ----

ByteStreamReader::ByteStreamReader(ByteStreamInfo info, AsyncStream<QByteArray> source)
    : m_info(std::move(info))
    , m_source(std::move(source))
{
}

ByteStreamReader::~ByteStreamReader()
{
    m_source.terminate();
}

QCoro::Task<std::optional<QByteArray>> ByteStreamReader::next()
{
    auto self = shared_from_this();
    auto pending = m_source.next();
    co_return co_await pending;
}

QCoro::Task<QByteArray> ByteStreamReader::readAll(std::optional<std::size_t> maxBytes)
{
    auto self = shared_from_this();
    QByteArray result;
    for (;;) {
        auto pending = m_source.next();
        auto chunk = co_await pending;
        if (!chunk)
            co_return result;
        if (maxBytes && std::size_t(result.size() + chunk->size()) > *maxBytes) {
            m_source.terminate();
            throw StreamError(StreamError::Kind::lengthExceeded);
        }
        result += *chunk;
    }
}

void ByteStreamReader::readChunks(
    std::function<void(QByteArray)> onChunk, std::function<void(std::exception_ptr)> onCompletion)
{
    auto self = shared_from_this();
    detachedDiscarding([self, onChunk, onCompletion](CancelToken) {
        return runChunks<ByteStreamReader, QByteArray>(self, onChunk, onCompletion);
    });
}

void ByteStreamReader::readAll(CompletionHandler<QByteArray> completion)
{
    startWithCompletion<QByteArray>(
        [self = shared_from_this()] { return self->readAll(); }, std::move(completion));
}

void ByteStreamReader::writeToFile(
    QUrl directory, std::optional<std::string> name, CompletionHandler<QUrl> completion)
{
    startWithCompletion<QUrl>([self = shared_from_this(), directory = std::move(directory),
                                  name = std::move(name)] { return self->writeToFile(directory, name); },
        std::move(completion));
}

std::string ByteStreamReader::resolveFileName(const std::optional<std::string>& preferredName,
    const std::string& fallbackName, const std::string& mimeType)
{
    if (preferredName) {
        const auto dot = preferredName->find_last_of('.');
        if (dot != std::string::npos && dot + 1 < preferredName->size())
            return *preferredName;
    }
    const std::string base = preferredName ? *preferredName : fallbackName;
    return base + "." + FileInfo::preferredExtension(mimeType).value_or("bin");
}

QCoro::Task<QUrl> ByteStreamReader::writeToFile(QUrl directory, std::optional<std::string> name)
{
    auto self = shared_from_this();
    if (!directory.path().endsWith('/'))
        throw StreamError(StreamError::Kind::notDirectory);
    if (!directory.isLocalFile())
        throw AsyncFileStreamError(AsyncFileStreamError::Kind::notFileURL);
    // Names come from the sender: only the last component is taken, and one that names no file
    // in the folder (empty, ".", "..") gives "<stream id>.bin".
    const auto chosen = name ? name : m_info.name;
    std::string leaf;
    if (!chosen) {
        leaf = resolveFileName(std::nullopt, m_info.id, m_info.mimeType);
    } else if (const auto plain = safeLeafName(*chosen)) {
        leaf = resolveFileName(*plain, m_info.id, m_info.mimeType);
    } else {
        leaf = m_info.id + ".bin";
    }
    leaf = safeLeafName(leaf).value_or("stream.bin"); // a stream id is sender text too
    const QString path = QDir(directory.toLocalFile()).filePath(QString::fromStdString(leaf));
    // Never write through a link the folder holds (the open below also refuses one that appears).
    if (QFileInfo(path).isSymLink())
        throw AsyncFileStreamError(AsyncFileStreamError::Kind::openFailed, ELOOP);
    const QUrl fileUrl = QUrl::fromLocalFile(path);
    auto file = AsyncFileStream<WriteMode>::openNoFollow(fileUrl);
    try {
        for (;;) {
            auto pending = m_source.next();
            auto chunk = co_await pending;
            if (!chunk)
                break;
            auto writing = file.write(std::move(*chunk));
            co_await writing;
        }
    } catch (...) {
        file.close();
        throw;
    }
    file.close();
    co_return fileUrl;
}

// ---- Text ----

TextStreamReader::TextStreamReader(TextStreamInfo info, AsyncStream<QByteArray> source)
    : m_info(std::move(info))
    , m_source(std::move(source))
{
}

TextStreamReader::~TextStreamReader()
{
    m_source.terminate();
}

QCoro::Task<std::optional<std::string>> TextStreamReader::next()
{
    auto self = shared_from_this();
    if (m_failed)
        co_return std::nullopt;
    auto pending = m_source.next();
    auto chunk = co_await pending;
    if (!chunk)
        co_return std::nullopt;
    if (!isValidUtf8(*chunk)) {
        m_failed = true;
        m_source.terminate();
        throw StreamError(StreamError::Kind::decodeFailed);
    }
    co_return chunk->toStdString();
}

QCoro::Task<std::string> TextStreamReader::readAll(std::optional<std::size_t> maxBytes)
{
    auto self = shared_from_this();
    std::string result;
    for (;;) {
        auto pending = next();
        auto chunk = co_await pending;
        if (!chunk)
            co_return result;
        if (maxBytes && result.size() + chunk->size() > *maxBytes) {
            m_source.terminate();
            throw StreamError(StreamError::Kind::lengthExceeded);
        }
        result += *chunk;
    }
}

void TextStreamReader::readChunks(
    std::function<void(std::string)> onChunk, std::function<void(std::exception_ptr)> onCompletion)
{
    auto self = shared_from_this();
    detachedDiscarding([self, onChunk, onCompletion](CancelToken) {
        return runChunks<TextStreamReader, std::string>(self, onChunk, onCompletion);
    });
}

void TextStreamReader::readAll(CompletionHandler<std::string> completion)
{
    startWithCompletion<std::string>(
        [self = shared_from_this()] { return self->readAll(); }, std::move(completion));
}

} // namespace parlane
