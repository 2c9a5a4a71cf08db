#include "platform/linux/device_node_watcher.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kovra::platform {

DeviceNodeWatcher::DeviceNodeWatcher(
    std::string folder, std::string prefix, std::function<void()> onChange, std::chrono::milliseconds settle)
    : prefix_(std::move(prefix))
    , onChange_(std::move(onChange))
    , settle_(settle)
{
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0)
        return;
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
    stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd_ < 0 || ::inotify_add_watch(inotifyFd_, folder.c_str(), mask) < 0) {
        ::close(inotifyFd_);
        inotifyFd_ = -1;
        if (stopFd_ >= 0)
            ::close(stopFd_);
        stopFd_ = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

DeviceNodeWatcher::~DeviceNodeWatcher()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (inotifyFd_ >= 0)
        ::close(inotifyFd_);
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

bool DeviceNodeWatcher::relevant(const char* buffer, long length) const
{
    bool found = false;
    for (long offset = 0; offset + long(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // An overflowed queue lost events: read the folder again to be sure.
        if ((event->mask & IN_Q_OVERFLOW)
            || (event->len > 0 && std::strncmp(event->name, prefix_.c_str(), prefix_.size()) == 0))
            found = true;
        offset += long(sizeof(inotify_event)) + long(event->len);
    }
    return found;
}

void DeviceNodeWatcher::run()
{
    alignas(inotify_event) char buffer[4096];
    bool pending = false;
    for (;;) {
        pollfd fds[2] = { { stopFd_, POLLIN, 0 }, { inotifyFd_, POLLIN, 0 } };
        const int ready = ::poll(fds, 2, pending ? int(settle_.count()) : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (ready == 0) { // quiet for the settle time: one notice for the burst
            pending = false;
            if (onChange_)
                onChange_();
            continue;
        }
        for (;;) {
            const long length = ::read(inotifyFd_, buffer, sizeof buffer);
            if (length <= 0)
                break;
            pending = relevant(buffer, length) || pending;
        }
    }
}

} // namespace kovra::platform
