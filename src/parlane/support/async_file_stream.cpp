#include "parlane/support/async_file_stream.h"

#include "parlane/support/continuation.h"
#include "parlane/support/serial_queue.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace parlane {

AsyncFileStreamError::AsyncFileStreamError(Kind kind, int errorNumber)
    : m_kind(kind)
    , m_errno(errorNumber)
{
    static const char* const names[] = { "openFailed", "readFailed", "writeFailed", "notFileURL", "closed" };
    m_text = names[static_cast<int>(kind)];
    if (errorNumber != 0)
        m_text += "(" + std::to_string(errorNumber) + ")";
}

namespace detail {

struct FileStreamCore {
    SerialQueue queue { "AsyncFileStream" };
    int fileDescriptor = -1;
    std::mutex mutex;
    bool isClosed = false;

    ~FileStreamCore()
    {
        // Every queued operation holds the core, so nothing is pending here.
        if (fileDescriptor >= 0)
            ::close(fileDescriptor);
    }
};

int fileStreamReadFlags()
{
    return O_RDONLY | O_CLOEXEC;
}

int fileStreamWriteFlags()
{
    return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
}

int fileStreamWriteNoFollowFlags()
{
    return fileStreamWriteFlags() | O_NOFOLLOW;
}

std::shared_ptr<FileStreamCore> fileStreamOpen(const QUrl& url, int flags)
{
    if (!url.isLocalFile())
        throw AsyncFileStreamError(AsyncFileStreamError::Kind::notFileURL);
    const QByteArray path = url.toLocalFile().toLocal8Bit();
    const int fd = ::open(path.constData(), flags, 0666);
    if (fd < 0)
        throw AsyncFileStreamError(AsyncFileStreamError::Kind::openFailed, errno);
    auto core = std::make_shared<FileStreamCore>();
    core->fileDescriptor = fd;
    return core;
}

void fileStreamClose(const std::shared_ptr<FileStreamCore>& core)
{
    {
        std::lock_guard lock(core->mutex);
        if (core->isClosed)
            return;
        core->isClosed = true;
    }
    // Runs after the operations already queued.
    core->queue.async([core] {
        if (core->fileDescriptor >= 0) {
            ::close(core->fileDescriptor);
            core->fileDescriptor = -1;
        }
    });
}

bool fileStreamIsClosed(const std::shared_ptr<FileStreamCore>& core)
{
    std::lock_guard lock(core->mutex);
    return core->isClosed;
}

QCoro::Task<QByteArray> fileStreamRead(std::shared_ptr<FileStreamCore> core, qint64 maxLength)
{
    if (fileStreamIsClosed(core))
        throw AsyncFileStreamError(AsyncFileStreamError::Kind::closed);
    co_return co_await withContinuation<QByteArray>([&](Continuation<QByteArray> c) {
        core->queue.async([core, c, maxLength] {
            QByteArray buffer;
            buffer.resize(maxLength > 0 ? maxLength : 0);
            qint64 filled = 0;
            while (filled < maxLength) {
                const ssize_t n = ::read(core->fileDescriptor, buffer.data() + filled, maxLength - filled);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    c.resumeThrowing(std::make_exception_ptr(
                        AsyncFileStreamError(AsyncFileStreamError::Kind::readFailed, errno)));
                    return;
                }
                if (n == 0)
                    break;
                filled += n;
            }
            buffer.truncate(filled);
            c.resume(std::move(buffer));
        });
    });
}

QCoro::Task<void> fileStreamWrite(std::shared_ptr<FileStreamCore> core, QByteArray data)
{
    if (fileStreamIsClosed(core))
        throw AsyncFileStreamError(AsyncFileStreamError::Kind::closed);
    co_await withContinuation<void>([&](Continuation<void> c) {
        core->queue.async([core, c, data] {
            qint64 written = 0;
            while (written < data.size()) {
                const ssize_t n
                    = ::write(core->fileDescriptor, data.constData() + written, data.size() - written);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    c.resumeThrowing(std::make_exception_ptr(
                        AsyncFileStreamError(AsyncFileStreamError::Kind::writeFailed, errno)));
                    return;
                }
                written += n;
            }
            c.resume();
        });
    });
}

} // namespace detail
} // namespace parlane
