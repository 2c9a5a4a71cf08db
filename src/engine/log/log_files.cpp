#include "engine/log/log_files.h"

#include "platform/paths.h"
#include "platform/system_log.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace kovra {

namespace {

std::string generation(const std::filesystem::path& path, int number, const char* suffix = "")
{
    return path.string() + "." + std::to_string(number) + suffix;
}

bool exists(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

bool sizeAbove(const std::filesystem::path& path, std::int64_t cap)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && static_cast<std::int64_t>(info.st_size) > cap;
}

// One worker thread for all background compression, made on first use and kept for the process.
class Compressor {
public:
    static Compressor& shared()
    {
        static auto* compressor = new Compressor; // never destroyed: no join at exit
        return *compressor;
    }

    void add(std::string path)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(path));
        }
        wake_.notify_one();
    }

private:
    Compressor()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "kovra.log.gzip");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            const std::string path = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            gzipFile(path);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
};

} // namespace

void appendToFile(std::string_view text, const std::filesystem::path& path, bool privateFile)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (privateFile ? O_NOFOLLOW | O_NONBLOCK : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == ENOENT && platform::Paths::ensurePrivateFolder(path.parent_path()))
        fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return;
    if (privateFile) {
        struct stat info { };
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
            || ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
            ::close(fd);
            return;
        }
    }
    platform::writeAll(fd, text);
    ::close(fd);
}

bool rotateLogIfNeeded(const std::filesystem::path& path, std::int64_t cap)
{
    if (!sizeAbove(path, cap))
        return false;
    return ::rename(path.c_str(), generation(path, 1).c_str()) == 0;
}

bool rotateLogKeepingHistory(const std::filesystem::path& path, std::int64_t cap, int keep,
    const std::function<void(const std::string&)>& compress)
{
    if (!sizeAbove(path, cap))
        return false;
    if (keep >= 2) {
        ::unlink(generation(path, keep, ".gz").c_str());
        ::unlink(generation(path, keep).c_str());
        for (int i = keep - 1; i >= 2; --i) {
            for (const char* suffix : { ".gz", "" }) {
                const std::string from = generation(path, i, suffix);
                if (exists(from))
                    ::rename(from.c_str(), generation(path, i + 1, suffix).c_str());
            }
        }
        const std::string first = generation(path, 1);
        const std::string second = generation(path, 2);
        if (exists(first) && ::rename(first.c_str(), second.c_str()) == 0 && compress)
            compress(second);
    }
    return ::rename(path.c_str(), generation(path, 1).c_str()) == 0;
}

bool gzipFile(const std::filesystem::path& path)
{
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source < 0)
        return false;
    struct stat before { };
    if (::fstat(source, &before) != 0 || !S_ISREG(before.st_mode)) {
        ::close(source);
        return false;
    }
    std::string temporary = path.string() + ".gz.XXXXXX";
    const int target = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (target < 0) {
        ::close(source);
        return false;
    }
    gzFile out = ::gzdopen(target, "wb");
    bool ok = out != nullptr;
    char buffer[65536];
    while (ok) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = ::gzwrite(out, buffer, static_cast<unsigned>(got)) == got;
    }
    if (out)
        ok = ::gzclose(out) == Z_OK && ok;
    else
        ::close(target);
    ::close(source);

    // Replace the plain file only while its name still means the file we read: a rotation may
    // have moved it on meanwhile, and that generation must then stay as it is.
    struct stat now { };
    ok = ok && ::stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev;
    const std::string compressed = path.string() + ".gz";
    if (ok && ::rename(temporary.c_str(), compressed.c_str()) == 0) {
        ::unlink(path.c_str());
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

void gzipInBackground(const std::string& path)
{
    Compressor::shared().add(path);
}

std::string logTimestamp(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

} // namespace kovra
