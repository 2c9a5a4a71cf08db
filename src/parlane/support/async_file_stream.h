// AsyncFileStream: non-blocking sequential reading or writing of one local file.
#pragma once

#include <QByteArray>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace parlane {

struct ReadMode { };
struct WriteMode { };

/// Failures of AsyncFileStream, with the system error number where one exists.
class AsyncFileStreamError : public std::exception {
public:
    enum class Kind { openFailed, readFailed, writeFailed, notFileURL, closed };
    AsyncFileStreamError(Kind kind, int errorNumber = 0);
    Kind kind() const { return m_kind; }
    int errorNumber() const { return m_errno; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    Kind m_kind;
    int m_errno;
    std::string m_text;
};

namespace detail {
struct FileStreamCore;
QCoro::Task<QByteArray> fileStreamRead(std::shared_ptr<FileStreamCore> core, qint64 maxLength);
QCoro::Task<void> fileStreamWrite(std::shared_ptr<FileStreamCore> core, QByteArray data);
std::shared_ptr<FileStreamCore> fileStreamOpen(const QUrl& url, int flags);
void fileStreamClose(const std::shared_ptr<FileStreamCore>& core);
bool fileStreamIsClosed(const std::shared_ptr<FileStreamCore>& core);
int fileStreamReadFlags();
int fileStreamWriteFlags();
int fileStreamWriteNoFollowFlags();
} // namespace detail

/// One open file. The blocking I/O runs on the stream's own serial queue
/// ("AsyncFileStream"); waiters resume on their own thread. Use a stream from one
/// caller at a time. Copies share the stream; the last copy closes it.
template <typename Mode> class AsyncFileStream {
public:
    /// Opens for reading (read-only) or writing (write-only, create, truncate; mode
    /// 0666 less the umask). Throws notFileURL for a non-file location, or
    /// openFailed with errno.
    static AsyncFileStream open(const QUrl& url)
    {
        const int flags
            = std::is_same_v<Mode, ReadMode> ? detail::fileStreamReadFlags() : detail::fileStreamWriteFlags();
        return AsyncFileStream(detail::fileStreamOpen(url, flags));
    }

    /// As open() for writing, but a path that is a symbolic link fails (openFailed, ELOOP).
    static AsyncFileStream openNoFollow(const QUrl& url) requires std::is_same_v<Mode, WriteMode>
    {
        return AsyncFileStream(detail::fileStreamOpen(url, detail::fileStreamWriteNoFollowFlags()));
    }

    /// Up to `maxLength` bytes from the current position; empty at end of file.
    QCoro::Task<QByteArray> read(qint64 maxLength) requires std::is_same_v<Mode, ReadMode>
    {
        return detail::fileStreamRead(m_core, maxLength);
    }

    /// Writes all of `data` at the current position.
    QCoro::Task<void> write(QByteArray data) requires std::is_same_v<Mode, WriteMode>
    {
        return detail::fileStreamWrite(m_core, std::move(data));
    }

    /// Closes the stream; operations already started still complete. Idempotent.
    void close() { detail::fileStreamClose(m_core); }
    bool isClosed() const { return detail::fileStreamIsClosed(m_core); }

    /// Blocks of `chunkSize` bytes until end of file, which closes the stream.
    class Chunks {
    public:
        Chunks(AsyncFileStream stream, qint64 chunkSize)
            : m_stream(std::move(stream))
            , m_chunkSize(chunkSize)
        {
        }
        /// The next block, or nothing at the end.
        QCoro::Task<std::optional<QByteArray>> next()
        {
            auto pending = m_stream.read(m_chunkSize);
            QByteArray bytes = co_await pending;
            if (bytes.isEmpty()) {
                m_stream.close();
                co_return std::nullopt;
            }
            co_return bytes;
        }

    private:
        AsyncFileStream m_stream;
        qint64 m_chunkSize;
    };

    Chunks chunks(qint64 chunkSize = 4096) requires std::is_same_v<Mode, ReadMode>
    {
        return Chunks(*this, chunkSize);
    }

private:
    explicit AsyncFileStream(std::shared_ptr<detail::FileStreamCore> core)
        : m_core(std::move(core))
    {
    }
    std::shared_ptr<detail::FileStreamCore> m_core;
};

} // namespace parlane
