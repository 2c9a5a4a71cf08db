// Incoming stream readers: the chunks of one received stream, read one by one, all at once,
// through callbacks, or (bytes) straight into a file.
#pragma once

#include "parlane/datastream/stream_types.h"
#include "parlane/support/async_stream.h"
#include "parlane/support/completion_form.h"

#include <QByteArray>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

/// One received byte stream. One consumer at a time; releasing the reader ends its stream.
class ByteStreamReader : public std::enable_shared_from_this<ByteStreamReader> {
public:
    ByteStreamReader(ByteStreamInfo info, AsyncStream<QByteArray> source);
    ~ByteStreamReader();
    const ByteStreamInfo& info() const { return m_info; }
    /// The next chunk, nothing at the end, or the StreamError that ended the stream.
    QCoro::Task<std::optional<QByteArray>> next();
    /// Every remaining chunk joined; StreamError lengthExceeded past `maxBytes` when given.
    QCoro::Task<QByteArray> readAll(std::optional<std::size_t> maxBytes = std::nullopt);
    /// Calls `onChunk` per chunk and then `onCompletion` (null error at the normal end), from a
    /// task of its own that keeps the reader alive.
    void readChunks(
        std::function<void(QByteArray)> onChunk, std::function<void(std::exception_ptr)> onCompletion = {});
    /// Writes the stream into `directory` (a URL whose path ends in "/") as `name`, else the
    /// stream's name; never outside the folder and never through a link. Returns the file's URL.
    QCoro::Task<QUrl> writeToFile(QUrl directory, std::optional<std::string> name = std::nullopt);
    /// Completion-callback forms of readAll and writeToFile (a task of its own keeps the reader).
    void readAll(CompletionHandler<QByteArray> completion);
    void writeToFile(QUrl directory, std::optional<std::string> name, CompletionHandler<QUrl> completion);
    /// `preferredName` when it has an extension; else it (or `fallbackName`) plus the MIME
    /// type's extension, or ".bin".
    static std::string resolveFileName(const std::optional<std::string>& preferredName,
        const std::string& fallbackName, const std::string& mimeType);

private:
    ByteStreamInfo m_info;
    AsyncStream<QByteArray> m_source;
};

/// One received text stream; each chunk decodes on its own (StreamError decodeFailed otherwise).
class TextStreamReader : public std::enable_shared_from_this<TextStreamReader> {
public:
    TextStreamReader(TextStreamInfo info, AsyncStream<QByteArray> source);
    ~TextStreamReader();
    const TextStreamInfo& info() const { return m_info; }
    QCoro::Task<std::optional<std::string>> next();
    QCoro::Task<std::string> readAll(std::optional<std::size_t> maxBytes = std::nullopt);
    void readAll(CompletionHandler<std::string> completion);
    void readChunks(
        std::function<void(std::string)> onChunk, std::function<void(std::exception_ptr)> onCompletion = {});

private:
    TextStreamInfo m_info;
    AsyncStream<QByteArray> m_source;
    bool m_failed = false;
};

/// Whether `bytes` are well-formed UTF-8.
bool isValidUtf8(const QByteArray& bytes);

} // namespace parlane
